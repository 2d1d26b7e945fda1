/*
 * Implements FdHolder's deferred close. Acquire counts a user under the mutex, and Close marks the
 * holder closed and shuts the socket down. Whichever of Close or the last Release sees zero users
 * closes the fd and sets it to -1, so the number is closed at most once.
 */
#include "net/fd_holder.h"

#include <sys/socket.h>
#include <unistd.h>

namespace quorvale::net {

FdHolder::~FdHolder() {
  if (fd_ >= 0) ::close(fd_);
}

FdHolder::Use FdHolder::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return Use(nullptr, -1);
  ++users_;
  return Use(this, fd_);
}

void FdHolder::Release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool FdHolder::Close(bool shutdown) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  raw_ = -1;
  if (fd_ < 0) return true;
  if (shutdown) ::shutdown(fd_, SHUT_RDWR);
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

bool FdHolder::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FdHolder::raw() const {
  std::lock_guard lock(mu_);
  return raw_;
}

}  // namespace quorvale::net
