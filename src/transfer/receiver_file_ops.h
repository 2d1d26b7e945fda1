// The file-system calls the receiver makes to place files, behind an
// interface so that tests can make single calls fail the way full disks,
// locked files and odd file systems do. Every call works on a name inside an
// open directory and never follows a symbolic link at that name.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quorvale::transfer {

// Where a file is: a name in an open directory, and its full path for
// messages (and for tests that pick calls by path).
struct FilePlace {
  int dir = AT_FDCWD;
  std::string name;
  std::string path;

  // The place of `name + suffix` in the same directory.
  FilePlace WithSuffix(std::string_view suffix) const;
};

// A place by its path alone (relative to the working directory).
FilePlace PlaceAt(const std::string& path);

class FileOps {
 public:
  virtual ~FileOps() = default;
  // openat(2) with O_NOFOLLOW; the descriptor is the caller's. Errors read
  // "open <path>: ...".
  virtual base::Result<int> Open(const FilePlace& place, int flags, mode_t mode);
  // A file, a link, or an empty directory. Errors read "remove <path>: ...".
  virtual base::Status Remove(const FilePlace& place);
  // renameat(2); a link at `to` is replaced, never followed. Errors read
  // "rename <from> <to>: ...".
  virtual base::Status Rename(const FilePlace& from, const FilePlace& to);
};

// The real file system.
FileOps& SystemFileOps();

// "<op> <path>: ..." for a failed call on `path`; a link met where the call
// does not follow one is named as such.
base::Error PathError(std::string_view op, const std::string& path, int errnum);

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports what close(2) said (delayed write errors).
  base::Status Close();
  void Reset();
  // Hands the descriptor over to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Size of the file at `path` (following links), or nothing when it cannot be
// read.
std::optional<int64_t> FileSize(const std::string& path);

}  // namespace quorvale::transfer
