// Small file-system helpers shared by the packages that keep files under the
// user's home directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace quorvale::base {

// Creates `path` and any missing parents with `mode` (subject to the umask).
// An existing directory is success; an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace quorvale::base
