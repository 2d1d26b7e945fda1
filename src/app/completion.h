// Shell completion scripts generated from the command table: sub-commands,
// their flags, flag values (directories for --output) and arguments (files
// for send).
#pragma once

#include <string>

#include "app/cli.h"

namespace quorvale::app {

std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);

// The "completion" command; `root` must be the command it is added to.
std::unique_ptr<Command> NewCompletionCommand(std::ostream& out);

}  // namespace quorvale::app
