// The user's home directory: $HOME, else the password database entry.
#pragma once

#include <string>

#include "base/result.h"

namespace quorvale::base {

Result<std::string> HomeDir();

}  // namespace quorvale::base
