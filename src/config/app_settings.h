// The values one run of the program shares between its commands and user
// interfaces: the version text, the loaded configuration and the flags. The
// text menu changes outputDir, senderAddr and relayServer between flows.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace quorvale::config {

struct AppSettings {
  std::string appVersion = "dev";
  Config cfg;
  std::string outputDir = ".";  // receive --output
  std::string senderAddr;       // receive --addr
  std::string relayServer;      // --relay: "" = config or pool, "none" = no relay
  bool useTUI = true;           // root --tui

  // The relays of one transfer with this code: none when --relay is "none",
  // else the flag's server, the configured list or the pool's answer.
  std::vector<std::string> TransferRelays(const std::string& code) const {
    if (relayServer == "none") return {};
    return cfg.RelayAddrs(relayServer, code);
  }
};

}  // namespace quorvale::config
