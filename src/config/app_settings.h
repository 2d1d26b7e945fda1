// The values one run of the program shares between its commands and user
// interfaces: the version text, the loaded configuration and the flags. The
// text menu changes outputDir, senderAddr and relayServer between flows.
#pragma once

#include <string>

#include "config/config.h"

namespace quorvale::config {

struct AppSettings {
  std::string appVersion = "dev";
  Config cfg;
  std::string outputDir = ".";  // receive --output
  std::string senderAddr;       // receive --addr
  std::string relayServer;      // --relay: "" = config or pool, "none" = no relay
  bool useTUI = true;           // root --tui
};

}  // namespace quorvale::config
