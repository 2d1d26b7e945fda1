/*
 * Wraps a non-blocking eventfd as a settable, pollable flag. If eventfd fails, the errno is kept
 * for status() and the atomic flag alone carries the state. Also provides one process-wide
 * descriptor that is always readable.
 */
#include "base/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorvale::base {

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // errno is saved at once, before any later call can overwrite it.
  if (fd_ < 0) errno_ = errno;
}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

// Each Set adds 1 to the eventfd counter; Reset's single 8-byte read clears the whole counter, so
// any number of Sets is undone by one Reset.
void Event::Set() {
  flag_.store(true);
  if (fd_ < 0) return;
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

void Event::Reset() {
  flag_.store(false);
  if (fd_ < 0) return;
  uint64_t value;
  (void)!read(fd_, &value, sizeof value);
}

bool Event::IsSet() const {
  if (fd_ < 0) return flag_.load();
  pollfd p{fd_, POLLIN, 0};
  // With a descriptor, the answer comes from a zero-timeout poll, not from flag_.
  return poll(&p, 1, 0) > 0;
}

Status Event::status() const {
  if (fd_ >= 0) return Ok();
  return Fail(ErrnoError("eventfd", errno_));
}

int AlwaysReadyFd() {
  // Starting the counter at 1 and never reading it keeps the fd readable for good.
  static const int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

namespace {
// Made at load time, while descriptors are surely available.
[[maybe_unused]] const int kMadeAtLoad = AlwaysReadyFd();
}  // namespace

}  // namespace quorvale::base
