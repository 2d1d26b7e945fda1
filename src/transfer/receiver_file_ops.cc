/*
 * Thin wrappers over the *at system calls, each resolving a name against the directory descriptor
 * in a FilePlace, plus a descriptor owner and a size probe. Failures are reported with the full
 * path, since the calls themselves see only a name.
 */
#include "transfer/receiver_file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvale::transfer {

FilePlace FilePlace::WithSuffix(std::string_view suffix) const {
  return FilePlace{dir, name + std::string(suffix), path + std::string(suffix)};
}

FilePlace PlaceAt(const std::string& path) { return FilePlace{AT_FDCWD, path, path}; }

base::Error PathError(std::string_view op, const std::string& path, int errnum) {
  // O_NOFOLLOW makes openat fail with ELOOP when the last name is a symbolic link, so that case
  // gets its own wording instead of the raw errno text.
  if (errnum == ELOOP) {
    return base::Error(std::string(op) + " " + path +
                       ": a symbolic link inside the output directory, not followed");
  }
  return base::ErrnoError(std::string(op) + " " + path, errnum);
}

base::Result<int> FileOps::Open(const FilePlace& place, int flags, mode_t mode) {
  int fd;
  // Interrupted opens are retried; any other failure is returned at once.
  do {
    fd = ::openat(place.dir, place.name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(PathError("open", place.path, errno));
  return fd;
}

base::Status FileOps::Remove(const FilePlace& place) {
  if (::unlinkat(place.dir, place.name.c_str(), 0) == 0) return base::Ok();
  int err = errno;
  // Like unlink-or-rmdir: an empty directory in the way goes too.
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(place.dir, place.name.c_str(), AT_REMOVEDIR) == 0) return base::Ok();
    // ENOTDIR means the entry was no directory after all, so the first error is the one reported.
    if (errno != ENOTDIR) err = errno;
  }
  return base::Fail(base::ErrnoError("remove " + place.path, err));
}

base::Status FileOps::Rename(const FilePlace& from, const FilePlace& to) {
  if (::renameat(from.dir, from.name.c_str(), to.dir, to.name.c_str()) == 0) return base::Ok();
  return base::Fail(base::ErrnoError("rename " + from.path + " " + to.path, errno));
}

FileOps& SystemFileOps() {
  // One shared instance, made on first use.
  static FileOps ops;
  return ops;
}

base::Status UniqueFd::Close() {
  // An empty owner closes without error, so Close may be called again after it has run.
  if (fd_ < 0) return base::Ok();
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(base::ErrnoError("close", errno));
  return base::Ok();
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace quorvale::transfer
