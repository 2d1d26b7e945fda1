#include "base/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace quorvale::base {

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) std::abort();  // out of descriptors: nothing sensible can go on
}

Event::~Event() { close(fd_); }

void Event::Set() {
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

void Event::Reset() {
  uint64_t value;
  (void)!read(fd_, &value, sizeof value);
}

bool Event::IsSet() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace quorvale::base
