// The actions behind the commands. Each lives in its own file so that the
// flows can replace their placeholder one by one.
#pragma once

#include <string>

#include "config/app_settings.h"

namespace quorvale::app {

// The plain send flow; true when the transfer completed.
bool doSend(config::AppSettings& settings, const std::string& path);
// The plain receive flow; true when the transfer completed.
bool doReceive(config::AppSettings& settings, const std::string& code);
// The full-screen interface (the bare program name); the exit status: 1 when
// the loop could not run.
int runTUI(config::AppSettings& settings);
// The numbered text menu (--tui=false).
void runInteractiveMenu(config::AppSettings& settings);

}  // namespace quorvale::app
