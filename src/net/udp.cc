/*
 * Wraps a non-blocking IPv4 datagram socket with multicast options, a per-datagram outgoing
 * interface, and per-datagram arrival data. Listen creates the socket, runs the caller's hook,
 * turns on packet-info and timestamp reporting, and binds; the State it builds holds the
 * descriptor, a closed event and the bound address used in every error text. Each operation first
 * takes a use of the descriptor from the holder and fails with ErrClosed when that is refused.
 * WriteToVia and ReadFrom retry on EINTR and, on EAGAIN, poll both the socket and the closed
 * event, so Close wakes a waiting call, which then reports ErrClosed.
 */
#include "net/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/event.h"
#include "base/format.h"
#include "net/address.h"
#include "net/fd_holder.h"

namespace quorvale::net {
namespace {

using base::Error;
using base::Fail;

// inet_pton returns 1 only for a dotted-quad IPv4 address, so names such as "localhost" fail here
// instead of being resolved.
base::Result<in_addr> ParseIPv4(const std::string& ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) {
    return Fail("invalid IPv4 address " + base::Quote(ip));
  }
  return a;
}

sockaddr_in SockaddrIn(in_addr ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = ip;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

std::string IPv4Text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The error carries the errno text, e.g. "setsockopt: no such device", which callers wrap with
// their operation.
base::Status SetOpt(int fd, int level, int name, const void* value, socklen_t len) {
  if (::setsockopt(fd, level, name, value, len) != 0) {
    return Fail(base::ErrnoError("setsockopt", errno));
  }
  return base::Ok();
}

base::Status SetIntOpt(int fd, int level, int name, int value) {
  return SetOpt(fd, level, name, &value, sizeof value);
}

// Waits until `fd` is ready for `events` or the socket is closed; true when
// ready (a poll failure counts as ready so that the call reports it).
bool WaitReady(int fd, short events, int closed_fd) {
  // The second entry watches the closed event's descriptor; a timeout of -1 waits without limit,
  // so only readiness, the event or a poll failure end the wait.
  pollfd fds[2] = {{fd, events, 0}, {closed_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;
    // A shutdown by Close shows as POLLHUP/POLLIN on the socket itself: the
    // caller's closed() check sorts that out.
    return fds[1].revents == 0;
  }
}

}  // namespace

std::string UdpAddress::String() const { return JoinHostPort(ip, port); }

struct UdpSocket::State {
  explicit State(int fd) : holder(fd) {}
  FdHolder holder;
  base::Event closed;  // set by Close; wakes every waiting call
  UdpAddress local;

  std::string Name() const { return "udp " + local.String(); }
  Error OpError(const std::string& op, const Error& cause) const {
    return base::Wrap(op + " " + Name(), cause);
  }
};

UdpSocket::UdpSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}

UdpSocket::~UdpSocket() { state_->holder.Close(false); }

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::ListenReuseAddr(const std::string& ip,
                                                                    int port) {
  // The option goes in the before-bind hook because SO_REUSEADDR only affects binds made after it
  // is set.
  return Listen(ip, port, [](int fd) { return SetIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1); });
}

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(const std::string& ip, int port,
                                                           const BeforeBind& before_bind) {
  auto fail = [&](const Error& cause) {
    return Fail(base::Wrap("listen udp " + JoinHostPort(ip, port), cause));
  };
  auto addr = ParseIPv4(ip);
  if (!addr) return fail(addr.error());
  // SOCK_NONBLOCK makes sendmsg and recvmsg return EAGAIN instead of blocking, so every wait goes
  // through WaitReady, where Close can break it; SOCK_CLOEXEC keeps the descriptor out of exec'd
  // programs.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::ErrnoError("socket", errno));
  auto state = std::make_unique<State>(fd);  // owns fd from here on
  // The closed event's own setup can fail, and ReadFrom and WriteToVia later poll its descriptor,
  // so a failed event fails the listen.
  if (auto st = state->closed.status(); !st) return fail(st.error());
  if (before_bind) {
    // The hook runs before the packet-info and timestamp options and before the bind, so whatever
    // it sets is in place when the address is taken.
    if (auto st = before_bind(fd); !st) return fail(st.error());
  }
  // The arrival interface, destination and time of every datagram.
  if (auto st = SetIntOpt(fd, IPPROTO_IP, IP_PKTINFO, 1); !st) return fail(st.error());
  if (auto st = SetIntOpt(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1); !st) return fail(st.error());
  sockaddr_in sa = SockaddrIn(*addr, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(base::ErrnoError("bind", errno));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // With port 0 the system picks the port at bind time; getsockname reads it back, so LocalAddr
  // and error texts show the real port rather than 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return fail(base::ErrnoError("getsockname", errno));
  }
  // local is written once here; Name and LocalAddr read it, and Close does not touch it, so both
  // still work after Close.
  state->local = UdpAddress{IPv4Text(bound.sin_addr), ntohs(bound.sin_port)};
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(state)));
}

base::Status UdpSocket::JoinGroup(const std::string& group, int interface_index) {
  // When the holder refuses a use, the socket is closed and the call fails with ErrClosed.
  auto use = state_->holder.Acquire();
  if (!use) return Fail(state_->OpError("join", base::ErrClosed));
  auto g = ParseIPv4(group);
  if (!g) return Fail(state_->OpError("join", g.error()));
  ip_mreqn req{};
  req.imr_multiaddr = *g;
  // imr_address stays zero, so the interface is chosen by index alone; index 0 leaves the choice
  // to the system.
  req.imr_ifindex = interface_index;
  if (auto st = SetOpt(use.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req); !st) {
    return Fail(state_->OpError("join " + group, st.error()));
  }
  return base::Ok();
}

base::Status UdpSocket::SetMulticastAll(bool on) {
  auto use = state_->holder.Acquire();
  if (!use) return Fail(state_->OpError("set", base::ErrClosed));
  if (auto st = SetIntOpt(use.fd(), IPPROTO_IP, IP_MULTICAST_ALL, on ? 1 : 0); !st) {
    return Fail(state_->OpError("set", st.error()));
  }
  return base::Ok();
}

base::Status UdpSocket::SetMulticastInterface(int interface_index) {
  auto use = state_->holder.Acquire();
  if (!use) return Fail(state_->OpError("set", base::ErrClosed));
  ip_mreqn req{};
  req.imr_ifindex = interface_index;
  if (auto st = SetOpt(use.fd(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req); !st) {
    return Fail(state_->OpError("set", st.error()));
  }
  return base::Ok();
}

base::Status UdpSocket::SetMulticastTTL(int ttl) {
  auto use = state_->holder.Acquire();
  if (!use) return Fail(state_->OpError("set", base::ErrClosed));
  if (auto st = SetIntOpt(use.fd(), IPPROTO_IP, IP_MULTICAST_TTL, ttl); !st) {
    return Fail(state_->OpError("set", st.error()));
  }
  return base::Ok();
}

base::Status UdpSocket::WriteTo(const void* data, size_t len, const UdpAddress& to) {
  return WriteToVia(data, len, to, 0);
}

base::Status UdpSocket::WriteToVia(const void* data, size_t len, const UdpAddress& to,
                                   int interface_index) {
  // Built before Acquire so that even the closed error names both endpoints.
  std::string op = "write " + state_->Name() + "->" + to.String();
  auto use = state_->holder.Acquire();
  if (!use) return Fail(base::Wrap(op, base::ErrClosed));
  auto ip = ParseIPv4(to.ip);
  if (!ip) return Fail(base::Wrap(op, ip.error()));
  sockaddr_in sa = SockaddrIn(*ip, to.port);
  iovec iov{const_cast<void*>(data), len};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The outgoing interface of this one datagram, multicast included.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  // Index 0 adds no control message, leaving the route and any IP_MULTICAST_IF setting to choose
  // the interface.
  if (interface_index != 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR is non-null here because msg_controllen already holds one in_pktinfo's space;
    // only ipi_ifindex is set, ipi_spec_dst stays zero.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = interface_index;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  for (;;) {
    // Checked on each pass, so a retry after a wait stops once Close has run.
    if (state_->holder.closed()) return Fail(base::Wrap(op, base::ErrClosed));
    if (::sendmsg(use.fd(), &msg, MSG_NOSIGNAL) >= 0) return base::Ok();
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!WaitReady(use.fd(), POLLOUT, state_->closed.fd())) {
        return Fail(base::Wrap(op, base::ErrClosed));
      }
      continue;
    }
    // A send failure seen after Close reports as ErrClosed rather than its errno text.
    if (state_->holder.closed()) return Fail(base::Wrap(op, base::ErrClosed));
    return Fail(base::Wrap(op, base::ErrnoError("sendmsg", err)));
  }
}

base::Result<UdpArrival> UdpSocket::ReadFrom(void* buf, size_t cap) {
  auto closed_err = [&] { return Fail(state_->OpError("read", base::ErrClosed)); };
  auto use = state_->holder.Acquire();
  if (!use) return closed_err();
  for (;;) {
    if (state_->holder.closed()) return closed_err();
    sockaddr_in from{};
    iovec iov{buf, cap};
    // Room for the two control messages Listen asked for: one in_pktinfo and one timespec.
    constexpr size_t kControl = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec));
    alignas(cmsghdr) char control[kControl] = {};
    // msg is rebuilt on each pass because recvmsg overwrites msg_namelen and msg_controllen.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With flags 0 a datagram longer than cap is cut to cap, and n counts only the bytes stored.
    ssize_t n = ::recvmsg(use.fd(), &msg, 0);
    if (n >= 0) {
      // A shutdown socket reads as an empty datagram from nowhere.
      if (state_->holder.closed()) return closed_err();
      UdpArrival a;
      a.from = UdpAddress{IPv4Text(from.sin_addr), ntohs(from.sin_port)};
      a.size = static_cast<size_t>(n);
      // Without a matching control message the fields keep their defaults: interface_index 0,
      // local_ip empty, received_at the epoch.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          a.interface_index = info.ipi_ifindex;
          a.local_ip = IPv4Text(info.ipi_addr);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          // For example tv_sec 5 and tv_nsec 250 give 5000000250 ns past the epoch, then cast to
          // the system clock's tick.
          a.received_at = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        }
      }
      return a;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!WaitReady(use.fd(), POLLIN, state_->closed.fd())) return closed_err();
      continue;
    }
    if (state_->holder.closed()) return closed_err();
    return Fail(state_->OpError("read", base::ErrnoError("recvmsg", err)));
  }
}

void UdpSocket::Close() {
  // The event is set before the holder closes, so a call polling in WaitReady wakes on it.
  state_->closed.Set();
  state_->holder.Close(true);
}

bool UdpSocket::closed() const { return state_->holder.closed(); }

UdpAddress UdpSocket::LocalAddr() const { return state_->local; }

int UdpSocket::NativeFd() const { return state_->holder.raw(); }

}  // namespace quorvale::net
