// The program's command table: the root (full-screen interface or text
// menu), send, receive, version and completion, with their flags bound to
// the run's settings.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "app/cli.h"
#include "config/app_settings.h"

namespace quorvale::app {

// `out` receives what the commands print themselves (version, a missing
// send path, completion scripts); the flows print on standard output.
std::unique_ptr<Command> NewRootCommand(config::AppSettings& settings, std::ostream& out);

// The action of "send": refuses a path that does not exist (status 1),
// else runs doSend; its outcome does not change the status.
int runSend(config::AppSettings& settings, const std::string& path, std::ostream& out);
// The action of "receive": the code goes to doReceive unvalidated.
int runReceive(config::AppSettings& settings, const std::string& code);

}  // namespace quorvale::app
