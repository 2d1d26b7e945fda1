// Making a sender's relative path safe to create under the output directory.
#pragma once

#include <string>
#include <string_view>

namespace quorvale::transfer {

// Replaces the characters that other systems forbid in file names
// (< > : " | ? *) with "_".
std::string sanitizeWindowsPath(std::string_view path);

// A relative "/"-separated path with no empty, "." or ".." segments, control
// characters removed, edges trimmed and reserved device names defused. The
// result never starts with "/" and may be empty.
std::string sanitizePath(std::string_view path);

}  // namespace quorvale::transfer
