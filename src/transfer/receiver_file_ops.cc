#include "transfer/receiver_file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvale::transfer {

base::Result<int> FileOps::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return fd;
}

base::Status FileOps::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return base::Ok();
  int err = errno;
  // Like unlink-or-rmdir: an empty directory in the way goes too.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return base::Ok();
    if (errno != ENOTDIR) err = errno;
  }
  return base::Fail(base::ErrnoError("remove " + path, err));
}

base::Status FileOps::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return base::Ok();
  return base::Fail(base::ErrnoError("rename " + from + " " + to, errno));
}

FileOps& SystemFileOps() {
  static FileOps ops;
  return ops;
}

base::Status UniqueFd::Close() {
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
