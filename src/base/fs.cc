/*
 * Creates a directory path by calling mkdir on each prefix that ends before a slash, shortest
 * first, with EEXIST accepted. It then confirms that the full path is a directory.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace quorvale::base {

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(ErrnoError("mkdir", ENOENT));
  if (IsDir(path)) return Ok();
  // Create each component in turn, from the top down.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    // Prefixes that end in '/', which come from doubled slashes, are skipped.
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(ErrnoError("mkdir " + part, errno));
    if (pos == std::string::npos) break;
  }
  if (!IsDir(path)) return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  return Ok();
}

}  // namespace quorvale::base
