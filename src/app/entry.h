// The program's start and stop: lock, configuration, debug log, command.
#pragma once

#include <string>
#include <vector>

namespace quorvale::app {

struct EntryOptions {
  std::string buildVersion;  // empty shows as "dev"
  bool debugMode = false;    // the build's debug setting
};

// Runs the command line `args` (without the program name); the exit status.
int Main(const std::vector<std::string>& args, const EntryOptions& options);

}  // namespace quorvale::app
