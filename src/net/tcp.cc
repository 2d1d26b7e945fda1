/*
 * Wraps nonblocking TCP sockets in connections, listeners and a dialler, all of which can be
 * bounded by deadlines, a context, and Close from another thread. Each blocking call tries its
 * syscall first; on EAGAIN it waits in PollUntil on the socket together with the object's closed
 * event, a per-direction wake eventfd and the context fd. Read and write deadlines live in atomics
 * as nanoseconds, and a setter wakes only a side that has a waiter. Close sets closed_ before
 * closing the holder, so blocked waits return ErrClosed.
 */
#include "net/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/address.h"
#include "net/resolve.h"

namespace quorvale::net {
namespace {

using base::Duration;
using base::Error;
using base::Fail;
using base::TimePoint;

// Nanoseconds since the clock's epoch, the form deadlines take in the atomics, where 0 means none.
int64_t ToNs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// nullopt means no limit, so the other argument wins; when both are set, the earlier one does.
std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Why a wait ended.
enum class WaitEnd { kReady, kTimeout, kClosed, kContext, kWake };

// Waits for `events` on `fd`, or for one of the wake-up fds, until `deadline`.
WaitEnd PollUntil(int fd, short events, int closed_fd, int wake_fd, int ctx_fd,
                  std::optional<TimePoint> deadline) {
  // ppoll ignores entries with a negative fd, so callers pass -1 for any wake-up source they lack.
  pollfd fds[4] = {
      {fd, events, 0}, {closed_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {ctx_fd, POLLIN, 0}};
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
      auto left = *deadline - base::Clock::now();
      if (left <= Duration::zero()) return WaitEnd::kTimeout;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // For 1.5 s left, ns is 1500000000, giving tv_sec 1 and tv_nsec 500000000.
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
    int r = ::ppoll(fds, 4, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitEnd::kReady;  // let the socket call report the problem
    }
    if (r == 0) continue;  // re-check the deadline against the clock
    // The order sets the priority when several fds are ready at once: closed, then context, then
    // the socket, then a wake-up.
    if (fds[1].revents) return WaitEnd::kClosed;
    if (fds[3].revents) return WaitEnd::kContext;
    if (fds[0].revents) return WaitEnd::kReady;
    if (fds[2].revents) return WaitEnd::kWake;
  }
}

Error DialError(const std::string& address, const Error& cause) {
  return base::Wrap("dial tcp " + address, cause);
}

base::Status SetIntOpt(int fd, int level, int name, int value) {
  // A negative fd reports ErrClosed before any system call.
  if (fd < 0) return Fail(base::ErrClosed);
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Fail(base::ErrnoError("setsockopt", errno));
  }
  return base::Ok();
}

// accept(2) errors that concern one connection or a passing shortage; the
// listening socket itself is fine.
bool TemporaryAcceptErrno(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // refused by firewall rules
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// `cause`'s text with ErrTemporaryAccept as the cause.
Error Temporary(const Error& cause) {
  return Error::WithCause(cause.message(), ErrTemporaryAccept);
}

size_t AddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Returns an empty string when the call fails, for example getpeername on a socket that is no
  // longer connected.
  return rc == 0 ? SockaddrString(ss) : "";
}

}  // namespace

// ---- TCPConn ----

base::Result<std::unique_ptr<TCPConn>> TCPConn::New(int fd) {
  // The constructor cannot report failures, so New checks the three events it created and refuses
  // the connection if any of them is unusable.
  auto conn = std::make_unique<TCPConn>(fd);
  if (auto st = conn->status(); !st) return Fail(st.error());
  return conn;
}

base::Status TCPConn::status() const {
  for (const base::Event* e : {&closed_, &read_.wake, &write_.wake}) {
    if (auto st = e->status(); !st) return st;
  }
  return base::Ok();
}

TCPConn::TCPConn(int fd) : holder_(fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // A failed F_GETFL leaves the mode unchanged; local_ and remote_ are read once here and reused
  // in every error text.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  local_ = SockName(fd, false);
  remote_ = SockName(fd, true);
}

TCPConn::~TCPConn() { holder_.Close(false); }

base::Error TCPConn::OpError(Dir dir, const base::Error& cause) const {
  // Builds "read tcp <local>-><remote>" or the write form as the prefix for cause.
  return base::Wrap(
      std::string(dir == Dir::kRead ? "read" : "write") + " tcp " + local_ + "->" + remote_, cause);
}

void TCPConn::SetSideDeadline(Dir dir, std::optional<TimePoint> deadline) {
  Side& s = side(dir);
  // A deadline is stored as at least 1 ns so it never collides with 0, the value that means none.
  s.deadline_ns.store(deadline ? std::max<int64_t>(1, ToNs(*deadline)) : 0);
  // Deadlines are renewed per message; only a thread already polling needs
  // the eventfd to see the change. A waiter that registers later reads the
  // new value itself (both sides are sequentially consistent).
  if (s.waiters.load() == 0) return;
  // wake_pending is set before the eventfd so that the waiter knows to reset it on its next turn.
  s.wake_pending.store(true);
  s.wake.Set();
}

void TCPConn::SetReadDeadline(std::optional<TimePoint> deadline) {
  SetSideDeadline(Dir::kRead, deadline);
}
void TCPConn::SetWriteDeadline(std::optional<TimePoint> deadline) {
  SetSideDeadline(Dir::kWrite, deadline);
}

bool TCPConn::DeadlinePassed(Dir dir) const {
  int64_t ns = side(dir).deadline_ns.load();
  // Checked before each syscall, so even data already waiting is not read once the deadline has
  // passed.
  return ns != 0 && ToNs(base::Clock::now()) >= ns;
}

base::Status TCPConn::WaitReady(Dir dir, short events) { return WaitReady(dir, events, nullptr); }

base::Status TCPConn::WaitReady(Dir dir, short events, const base::ContextPtr& ctx) {
  Side& s = side(dir);
  // Counting this thread as a waiter lets SetSideDeadline skip the eventfd when no one is polling;
  // Leave undoes the count on every return.
  s.waiters.fetch_add(1);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{s.waiters};
  for (;;) {
    // Consumes a pending wake before polling, so the eventfd does not stay readable and spin the
    // loop.
    if (s.wake_pending.exchange(false)) s.wake.Reset();
    // The deadline is reloaded on every turn, which is how a change made by SetSideDeadline takes
    // effect.
    int64_t ns = s.deadline_ns.load();
    std::optional<TimePoint> deadline;
    if (ns != 0) deadline = TimePoint(std::chrono::nanoseconds(ns));
    std::optional<TimePoint> ctx_deadline = ctx ? ctx->Deadline() : std::nullopt;
    if (holder_.closed()) return Fail(base::ErrClosed);
    if (ctx && ctx->Done()) return Fail(*ctx->Err());
    auto use = holder_.Acquire();
    if (!use) return Fail(base::ErrClosed);
    switch (PollUntil(use.fd(), events, closed_.fd(), s.wake.fd(), ctx ? ctx->fd() : -1,
                      Earliest(deadline, ctx_deadline))) {
      case WaitEnd::kReady:
        return base::Ok();
      case WaitEnd::kClosed:
        return Fail(base::ErrClosed);
      case WaitEnd::kContext:
        return Fail(*ctx->Err());
      case WaitEnd::kWake:
        continue;
      case WaitEnd::kTimeout:
        // Both limits share one poll, so the limit actually past decides the error, with the
        // connection deadline checked first; if neither has passed yet, the loop polls again.
        if (deadline && base::Clock::now() >= *deadline) return Fail(base::ErrTimeout);
        if (ctx_deadline && base::Clock::now() >= *ctx_deadline) {
          return Fail(base::ErrDeadlineExceeded);
        }
        continue;
    }
  }
}

base::Result<size_t> TCPConn::Read(base::Bytes buf) {
  auto use = holder_.Acquire();
  if (!use) return Fail(OpError(Dir::kRead, base::ErrClosed));
  // An empty buffer returns 0 at once instead of calling recv, whose 0 would read as end of
  // stream.
  if (buf.empty()) return 0;
  for (;;) {
    if (DeadlinePassed(Dir::kRead)) return Fail(OpError(Dir::kRead, base::ErrTimeout));
    ssize_t n = ::recv(use.fd(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // Zero bytes means end of stream, reported as plain ErrEOF unless this connection was closed
    // locally.
    if (n == 0) {
      if (holder_.closed()) return Fail(OpError(Dir::kRead, base::ErrClosed));
      return Fail(base::ErrEOF);
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Waits for readability, then retries the recv; the wait itself fails on the deadline or on
      // close.
      if (auto st = WaitReady(Dir::kRead, POLLIN); !st) {
        return Fail(OpError(Dir::kRead, st.error()));
      }
      continue;
    }
    // An error raised because Close ran in the meantime is reported as ErrClosed rather than as
    // the raw errno.
    if (holder_.closed()) return Fail(OpError(Dir::kRead, base::ErrClosed));
    return Fail(OpError(Dir::kRead, base::ErrnoError("read", err)));
  }
}

base::Result<size_t> TCPConn::Write(base::ConstBytes buf) {
  auto use = holder_.Acquire();
  if (!use) return Fail(OpError(Dir::kWrite, base::ErrClosed));
  size_t done = 0;
  // send may take only part of the buffer, so the loop continues from done until every byte is
  // out; a successful result therefore equals buf.size().
  while (done < buf.size()) {
    if (DeadlinePassed(Dir::kWrite)) return Fail(OpError(Dir::kWrite, base::ErrTimeout));
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    ssize_t n = ::send(use.fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto st = WaitReady(Dir::kWrite, POLLOUT); !st) {
        return Fail(OpError(Dir::kWrite, st.error()));
      }
      continue;
    }
    if (holder_.closed()) return Fail(OpError(Dir::kWrite, base::ErrClosed));
    return Fail(OpError(Dir::kWrite, base::ErrnoError("write", err)));
  }
  return done;
}

base::Status TCPConn::Close() {
  // Set before the descriptor is closed, so a thread blocked in WaitReady or Accept wakes with
  // kClosed.
  closed_.Set();
  if (!holder_.Close(true)) {
    return Fail(base::Wrap("close tcp " + local_ + "->" + remote_, base::ErrClosed));
  }
  return base::Ok();
}

base::Status TCPConn::CloseWrite() {
  auto use = holder_.Acquire();
  if (!use) return Fail(OpError(Dir::kWrite, base::ErrClosed));
  // Half-close: the peer sees end of stream, while reads on this side keep working.
  if (::shutdown(use.fd(), SHUT_WR) != 0) {
    return Fail(OpError(Dir::kWrite, base::ErrnoError("shutdown", errno)));
  }
  return base::Ok();
}

base::Status TCPConn::SetKeepAlive(bool on) {
  auto use = holder_.Acquire();
  return SetIntOpt(use.fd(), SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

base::Status TCPConn::SetKeepAlivePeriod(Duration period) {
  // Rounded up to whole seconds with a floor of 1: 1500 ms gives 2, and 0 gives 1.
  int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(period).count());
  if (secs < 1) secs = 1;
  auto use = holder_.Acquire();
  if (auto st = SetIntOpt(use.fd(), SOL_SOCKET, SO_KEEPALIVE, 1); !st) return st;
  // The same period serves both as the idle time before the first probe and as the interval
  // between probes.
  if (auto st = SetIntOpt(use.fd(), IPPROTO_TCP, TCP_KEEPIDLE, secs); !st) return st;
  return SetIntOpt(use.fd(), IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

base::Status TCPConn::SetNoDelay(bool on) {
  auto use = holder_.Acquire();
  return SetIntOpt(use.fd(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

base::Status TCPConn::SetReadBuffer(int bytes) {
  auto use = holder_.Acquire();
  return SetIntOpt(use.fd(), SOL_SOCKET, SO_RCVBUF, bytes);
}

base::Status TCPConn::SetWriteBuffer(int bytes) {
  auto use = holder_.Acquire();
  return SetIntOpt(use.fd(), SOL_SOCKET, SO_SNDBUF, bytes);
}

// ---- Dial ----

base::Result<std::unique_ptr<TCPConn>> DialTCP(const base::ContextPtr& ctx,
                                               const std::string& address,
                                               const DialOptions& options) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(DialError(address, hp.error()));
  std::optional<TimePoint> own;
  // The dial timeout and the context deadline are merged into one deadline, used for resolution
  // and for every connect.
  if (options.timeout) own = base::Clock::now() + *options.timeout;
  std::optional<TimePoint> ctx_deadline = ctx ? ctx->Deadline() : std::nullopt;
  std::optional<TimePoint> deadline = Earliest(own, ctx_deadline);
  // The context's own deadline reads as its error, the dial timeout as i/o timeout.
  auto expired = [&] {
    return ctx_deadline && ctx_deadline == deadline ? base::ErrDeadlineExceeded : base::ErrTimeout;
  };
  // An empty host such as ":80" dials loopback; a resolution timeout is renamed by expired().
  auto addrs = ResolveAddrs(ctx, hp->first.empty() ? "127.0.0.1" : hp->first, hp->second, deadline);
  if (!addrs) {
    return Fail(
        DialError(address, base::Is(addrs.error(), base::ErrTimeout) ? expired() : addrs.error()));
  }

  std::optional<Error> first_err;
  // Addresses are tried in order, IPv4 first, and only the first failure is kept for the final
  // error.
  for (const sockaddr_storage& sa : *addrs) {
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first_err) first_err = base::ErrnoError("socket", errno);
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), AddrLen(sa));
    int err = rc == 0 ? 0 : errno;
    // A nonblocking connect normally returns EINPROGRESS; writability then marks completion, and
    // SO_ERROR holds the outcome.
    if (err == EINPROGRESS) {
      // No close signal while dialling.
      switch (PollUntil(fd, POLLOUT, -1, -1, ctx ? ctx->fd() : -1, deadline)) {
        case WaitEnd::kReady: {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
        // Context cancellation or an expired deadline ends the whole dial, not just the attempt on
        // this address.
        case WaitEnd::kContext:
          ::close(fd);
          return Fail(DialError(address, *ctx->Err()));
        default:
          ::close(fd);
          return Fail(DialError(address, expired()));
      }
    }
    if (err != 0) {
      ::close(fd);
      if (!first_err) first_err = base::ErrnoError("connect", err);
      continue;
    }
    auto conn = TCPConn::New(fd);
    if (!conn) return Fail(DialError(address, conn.error()));
    // A failure to set keep-alive does not fail the dial.
    if (options.keep_alive) (void)(*conn)->SetKeepAlivePeriod(*options.keep_alive);
    return conn;
  }
  return Fail(DialError(address, *first_err));
}

// ---- Listen ----

base::Result<std::unique_ptr<TCPListener>> TCPListener::New(int fd, ListenOptions options) {
  auto listener = std::make_unique<TCPListener>(fd, options);
  // Only the closed event can fail to set up, so only it is checked.
  if (auto st = listener->closed_.status(); !st) return Fail(st.error());
  return listener;
}

TCPListener::TCPListener(int fd, ListenOptions options) : holder_(fd), options_(options) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    addr_ = SockaddrString(ss);
    // Read back from the socket, so a listener bound to port 0 reports the port the system chose.
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
}

TCPListener::~TCPListener() { holder_.Close(false); }

base::Result<std::unique_ptr<TCPConn>> TCPListener::Accept() { return Accept(nullptr); }

base::Result<std::unique_ptr<TCPConn>> TCPListener::Accept(const base::ContextPtr& ctx) {
  auto closed_err = [&] { return Fail(base::Wrap("accept tcp " + addr_, base::ErrClosed)); };
  auto use = holder_.Acquire();
  if (!use) return closed_err();
  for (;;) {
    if (holder_.closed()) return closed_err();
    int fd = ::accept4(use.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto conn = TCPConn::New(fd);
      // A connection that cannot be set up is marked temporary, since the listener itself is still
      // usable.
      if (!conn) return Fail(base::Wrap("accept tcp " + addr_, Temporary(conn.error())));
      if (options_.keep_alive) (void)(*conn)->SetKeepAlivePeriod(*options_.keep_alive);
      return conn;
    }
    int err = errno;
    // ECONNABORTED concerns a connection that went away before accept, so the loop simply tries
    // the next one.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (holder_.closed()) return closed_err();
      Error cause = base::ErrnoError("accept", err);
      if (TemporaryAcceptErrno(err)) cause = Temporary(cause);
      return Fail(base::Wrap("accept tcp " + addr_, cause));
    }
    // There is no deadline here: only a connection, Close or the context ends the wait.
    switch (PollUntil(use.fd(), POLLIN, closed_.fd(), -1, ctx ? ctx->fd() : -1, std::nullopt)) {
      case WaitEnd::kClosed:
        return closed_err();
      case WaitEnd::kContext:
        return Fail(*ctx->Err());
      default:
        continue;
    }
  }
}

base::Status TCPListener::Close() {
  closed_.Set();
  if (!holder_.Close(true)) return Fail(base::Wrap("close tcp " + addr_, base::ErrClosed));
  return base::Ok();
}

base::Result<std::unique_ptr<TCPListener>> ListenTCP(const std::string& address,
                                                     const ListenOptions& options) {
  auto fail = [&](const Error& cause) { return Fail(base::Wrap("listen tcp " + address, cause)); };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  AddrList candidates;
  if (hp->first.empty()) {
    // All interfaces: dual-stack where the system has IPv6, else IPv4.
    sockaddr_storage v6{}, v4{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&v4);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    auto port = LookupAddrs("0.0.0.0", hp->second, true, true);
    if (!port) return fail(port.error());
    in6->sin6_port = in4->sin_port = reinterpret_cast<sockaddr_in*>(&(*port)[0])->sin_port;
    candidates = {v6, v4};
  } else {
    auto addrs = LookupAddrs(hp->first, hp->second, false, true);
    if (!addrs) return fail(addrs.error());
    // Only the first address is bound, which is an IPv4 one when the name has both.
    candidates = {addrs->front()};
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const sockaddr_storage& sa = candidates[i];
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (i + 1 < candidates.size()) continue;  // no IPv6 here: try IPv4
      return fail(base::ErrnoError("socket", errno));
    }
    // Turning V6ONLY off lets the IPv6 socket accept IPv4 clients too, as mapped addresses;
    // failures of these options are ignored.
    if (sa.ss_family == AF_INET6) (void)SetIntOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (options.reuse_addr) (void)SetIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), AddrLen(sa)) != 0) {
      int err = errno;
      ::close(fd);
      // Only these two errors mean the family is unusable here and send the loop on to IPv4; any
      // other bind error fails at once.
      if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) {
        if (i + 1 < candidates.size()) continue;
      }
      return fail(base::ErrnoError("bind", err));
    }
    if (::listen(fd, options.backlog) != 0) {
      int err = errno;
      ::close(fd);
      return fail(base::ErrnoError("listen", err));
    }
    auto listener = TCPListener::New(fd, options);
    if (!listener) return fail(listener.error());
    return listener;
  }
  return fail(base::Error("no usable address"));
}

}  // namespace quorvale::net
