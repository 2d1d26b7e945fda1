/*
 * Finds the local source IP for a destination by resolving it, connecting a datagram socket to the
 * first address and reading the socket's own name back.
 */
#include "net/source_addr.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/format.h"
#include "net/address.h"
#include "net/resolve.h"

namespace quorvale::net {

base::Result<std::string> UDPSourceAddr(const std::string& hostport, base::Duration timeout) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Wrap("dial udp " + hostport, cause));
  };
  auto hp = SplitHostPort(hostport);
  if (!hp) return fail(hp.error());
  // Only the resolution is handed the timeout; with IPv4 ordered first, front() is an IPv4 address
  // whenever one exists.
  auto addrs = ResolveAddrs(nullptr, hp->first, hp->second, base::Clock::now() + timeout);
  if (!addrs) return fail(addrs.error());
  const sockaddr_storage& to = addrs->front();
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::ErrnoError("socket", errno));
  // The length must match the family, or connect rejects the address.
  socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(base::ErrnoError("connect", err));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  // errno is saved before close can change it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(base::ErrnoError("getsockname", err));
  return IPString(local);
}

}  // namespace quorvale::net
