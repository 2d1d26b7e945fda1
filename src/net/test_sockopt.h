// Tests only: reading socket options back.
#pragma once

#include <sys/socket.h>

namespace quorvale::net::testing {

// An integer socket option; -1 when it cannot be read.
inline int IntSockOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

}  // namespace quorvale::net::testing
