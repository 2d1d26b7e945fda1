// Clients of a relay on 127.0.0.1 that come from chosen source addresses: the
// whole 127.0.0.0/8 is loopback on Linux, so 127.0.0.2, 127.0.0.3, ... stand
// for distinct machines in tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "net/tcp.h"

namespace quorvale::relaytest {

// Connects to 127.0.0.1:`port` from `source` (an address in 127.0.0.0/8).
inline base::Result<std::unique_ptr<net::TCPConn>> DialFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to = from;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
    ::close(fd);
    return base::Fail(base::Errorf("bad source address %q", source));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("bind", err));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("connect", err));
  }
  return std::make_unique<net::TCPConn>(fd);
}

}  // namespace quorvale::relaytest
