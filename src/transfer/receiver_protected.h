// Files of the program itself that a receive must never overwrite: its
// executable and the configuration files beside it.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

namespace quorvale::transfer {

using ProtectedFiles = std::unordered_set<std::string>;

// The running program's executable, or nothing when it cannot be found.
std::optional<std::string> executablePath();

// Lower-cased absolute paths of `executable`, and of "config.json" and
// "config.json.sample" in its directory; empty without an executable.
ProtectedFiles buildProtectedFiles(const std::optional<std::string>& executable);

// Whether the absolute path `path` is in `set` (compared lower-cased).
bool isProtectedFile(const ProtectedFiles& set, const std::string& path);

}  // namespace quorvale::transfer
