// TCP streams and listeners on non-blocking sockets. Every wait is a poll on
// the socket together with the connection's close event (and a context where
// one is given), so Close from another thread ends a blocked call at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/event.h"
#include "base/result.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/fd_holder.h"

namespace quorvale::net {

// The cause of an Accept error that concerns one connection or a passing
// shortage (descriptors, memory, buffers, a network hiccup): the listening
// socket is fine and a later Accept may succeed.
inline const base::Error ErrTemporaryAccept = base::Error::Sentinel("temporary accept failure");

class TCPConn : public Conn {
 public:
  // Takes ownership of a connected socket and makes it non-blocking. Fails,
  // closing the socket, when the connection's wake-up events cannot be made
  // (no descriptors left).
  static base::Result<std::unique_ptr<TCPConn>> New(int fd);
  // As New, without the check: status() tells whether it is usable.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  base::Result<size_t> Read(base::Bytes buf) override;
  base::Result<size_t> Write(base::ConstBytes buf) override;
  base::Status Close() override;
  base::Status CloseWrite() override;
  void SetReadDeadline(std::optional<base::TimePoint> deadline) override;
  void SetWriteDeadline(std::optional<base::TimePoint> deadline) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int NativeFd() const override { return holder_.raw(); }

  // Socket options; a refused setting is returned as an error.
  base::Status SetKeepAlive(bool on);
  // Keep-alive on, first probe after `period` idle and then every `period`.
  base::Status SetKeepAlivePeriod(base::Duration period);
  base::Status SetNoDelay(bool on);
  base::Status SetReadBuffer(int bytes);
  base::Status SetWriteBuffer(int bytes);

  bool IsClosed() const { return holder_.closed(); }
  // Ok, or why the connection's wake-up events could not be made.
  base::Status status() const;

  // For stream layers on top (TLS): waits until the socket is readable
  // (events POLLIN) or writable (POLLOUT), bounded by the deadline of `dir`
  // and ended by Close. Returns the bare cause (ErrTimeout, ErrClosed, the
  // context's error); wrap it with OpError.
  enum class Dir { kRead, kWrite };
  base::Status WaitReady(Dir dir, short events);
  // The same wait, additionally ended by `ctx` and bounded by its deadline.
  base::Status WaitReady(Dir dir, short events, const base::ContextPtr& ctx);
  // True when the read or write deadline has passed.
  bool DeadlinePassed(Dir dir) const;
  // "read tcp local->remote: <cause>" (or "write ...").
  base::Error OpError(Dir dir, const base::Error& cause) const;

  FdHolder& holder() { return holder_; }

 private:
  struct Side {
    std::atomic<int64_t> deadline_ns{0};  // steady-clock ns; 0 = none
    std::atomic<bool> wake_pending{false};
    std::atomic<int> waiters{0};  // threads inside WaitReady on this side
    base::Event wake;             // set when the deadline changes under a waiter
  };
  Side& side(Dir dir) { return dir == Dir::kRead ? read_ : write_; }
  const Side& side(Dir dir) const { return dir == Dir::kRead ? read_ : write_; }
  void SetSideDeadline(Dir dir, std::optional<base::TimePoint> deadline);

  FdHolder holder_;
  base::Event closed_;
  Side read_;
  Side write_;
  std::string local_;
  std::string remote_;
};

struct DialOptions {
  // Limit for the whole dial (resolution and connect); none: only the context.
  std::optional<base::Duration> timeout;
  // Keep-alive period set on the new connection; none: keep-alive left off.
  std::optional<base::Duration> keep_alive;
};

// Dials "host:port". Errors read "dial tcp <address>: <cause>" with the
// cause's sentinel kept (ErrConnRefused, ErrTimeout, ErrCanceled, ...).
base::Result<std::unique_ptr<TCPConn>> DialTCP(const base::ContextPtr& ctx,
                                               const std::string& address,
                                               const DialOptions& options = {});

struct ListenOptions {
  bool reuse_addr = true;
  // Keep-alive period set on every accepted connection; none: left off.
  std::optional<base::Duration> keep_alive;
  int backlog = 128;
};

class TCPListener {
 public:
  // Takes ownership of a listening socket; fails, closing it, when the close
  // event cannot be made.
  static base::Result<std::unique_ptr<TCPListener>> New(int fd, ListenOptions options);
  TCPListener(int fd, ListenOptions options);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // The next connection. ErrClosed (wrapped as "accept tcp <addr>: ...")
  // once Close ran, also for a call blocked at that time. Errors that leave
  // the listener usable (no descriptors, a connection that failed on its
  // way in, ...) carry ErrTemporaryAccept.
  base::Result<std::unique_ptr<TCPConn>> Accept();
  // As Accept, also ended by `ctx` (its error is returned).
  base::Result<std::unique_ptr<TCPConn>> Accept(const base::ContextPtr& ctx);
  // Stops listening; safe from any thread. A second call returns ErrClosed.
  base::Status Close();

  int Port() const { return port_; }
  std::string Addr() const { return addr_; }

 private:
  FdHolder holder_;
  base::Event closed_;
  ListenOptions options_;
  int port_ = 0;
  std::string addr_;
};

// Listens on "host:port"; an empty host (":23000") means all interfaces
// (IPv6 and IPv4 where the system allows, else IPv4), port 0 a free port.
// Errors read "listen tcp <address>: <cause>".
base::Result<std::unique_ptr<TCPListener>> ListenTCP(const std::string& address,
                                                     const ListenOptions& options = {});

}  // namespace quorvale::net
