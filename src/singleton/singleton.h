// One running copy per user: an advisory exclusive lock on
// ~/.quorvale/instance.lock, which holds the holder's pid. The system drops
// the lock when its holder ends, however it ends, so a file left behind by a
// killed copy never blocks a new start.
#pragma once

#include <string>

#include "base/result.h"

namespace quorvale::singleton {

inline const base::Error ErrAlreadyRunning =
    base::Error::Sentinel("another Quorvale instance is already running, please close it first");

class InstanceLock {
 public:
  // `dir` is the directory that holds "instance.lock".
  explicit InstanceLock(std::string dir) : dir_(std::move(dir)) {}
  ~InstanceLock() { Unlock(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // ErrAlreadyRunning when another holder has the lock. A file that cannot
  // be opened is no error: the program then runs without the lock.
  base::Status Lock();
  void Unlock();
  bool Held() const { return fd_ >= 0; }

 private:
  std::string dir_;
  int fd_ = -1;
};

// The process-wide lock in ~/.quorvale (no home directory: no lock, no error).
base::Status Lock();
void Unlock();

}  // namespace quorvale::singleton
