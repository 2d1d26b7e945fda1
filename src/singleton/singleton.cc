#include "singleton/singleton.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>

#include "base/fs.h"
#include "base/home.h"

namespace quorvale::singleton {

base::Status InstanceLock::Lock() {
  if (fd_ >= 0) return base::Ok();
  (void)base::MkdirAll(dir_, 0755);
  const std::string path = dir_ + "/instance.lock";
  // Not truncated here: the file still names the running holder. Close on
  // exec, so that a child process never keeps the lock alive.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Ok();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return base::Fail(ErrAlreadyRunning);
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  fd_ = fd;
  return base::Ok();
}

void InstanceLock::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

namespace {

std::unique_ptr<InstanceLock>& ProcessLock() {
  static std::unique_ptr<InstanceLock> lock;
  return lock;
}

}  // namespace

base::Status Lock() {
  auto home = base::HomeDir();
  if (!home) return base::Ok();
  auto& lock = ProcessLock();
  // A lock not held follows the current home directory.
  if (!lock || !lock->Held()) lock = std::make_unique<InstanceLock>(*home + "/.quorvale");
  return lock->Lock();
}

void Unlock() {
  if (auto& lock = ProcessLock()) lock->Unlock();
}

}  // namespace quorvale::singleton
