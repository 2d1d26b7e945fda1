// The file-system calls the receiver makes to place files, behind an
// interface so that tests can make single calls fail the way full disks,
// locked files and odd file systems do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace quorvale::transfer {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // open(2); the descriptor is the caller's. Errors read "open <path>: ...".
  virtual base::Result<int> Open(const std::string& path, int flags, mode_t mode);
  // A file, or an empty directory. Errors read "remove <path>: ...".
  virtual base::Status Remove(const std::string& path);
  // Errors read "rename <from> <to>: ...".
  virtual base::Status Rename(const std::string& from, const std::string& to);
};

// The real file system.
FileOps& SystemFileOps();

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

 private:
  int fd_ = -1;
};

// Size of the file at `path` (following links), or nothing when it cannot be
// read.
std::optional<int64_t> FileSize(const std::string& path);

}  // namespace quorvale::transfer
