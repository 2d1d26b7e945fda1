/*
 * Builds the set of the running program's own files (its executable, plus config.json and
 * config.json.sample in the same directory) as lower-cased paths. executablePath reads the
 * /proc/self/exe link, buildProtectedFiles turns that path into the set, and isProtectedFile
 * checks a path against it without regard to letter case.
 */
#include "transfer/receiver_protected.h"

#include <unistd.h>

#include <climits>

namespace quorvale::transfer {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::optional<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  // A link that fills the whole buffer may have been cut short, since readlink does not report the
  // full length, so it is rejected like an error or an empty result.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

ProtectedFiles buildProtectedFiles(const std::optional<std::string>& executable) {
  ProtectedFiles set;
  if (!executable || executable->empty()) return set;
  const std::string& exe = *executable;
  const size_t slash = exe.rfind('/');
  // Example: "/usr/bin/tool" gives "/usr/bin" and prefix "/usr/bin/"; "/tool" gives "/" and prefix
  // "/", with no doubled slash; a bare "tool" gives prefix "./".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : exe.substr(0, slash);
  const std::string prefix = dir == "/" ? dir : dir + "/";
  set.insert(Lower(exe));
  set.insert(Lower(prefix + "config.json"));
  set.insert(Lower(prefix + "config.json.sample"));
  return set;
}

bool isProtectedFile(const ProtectedFiles& set, const std::string& path) {
  return set.count(Lower(path)) > 0;
}

}  // namespace quorvale::transfer
