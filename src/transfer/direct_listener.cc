// The direct listener: an accept pump, one thread per TLS handshake, and a
// one-slot queue of handshaken connections for Accept.
#include <system_error>

#include "base/format.h"
#include "base/wait.h"
#include "debug/broadcast.h"
#include "transfer/direct.h"

namespace quorvale::transfer {

base::Result<std::unique_ptr<DirectListener>> NewDirectListener(const crypto::Certificate& cert,
                                                                DirectListener::Options options) {
  auto id = protocol::DeviceIDFromCert(cert);
  if (!id) return base::Fail(id.error());
  auto tls = crypto::NewTLSConfig(cert);
  if (!tls) return base::Fail(tls.error());

  auto fail = [](const base::Error& cause) { return base::Fail(base::Wrap("listen", cause)); };
  auto dl = std::unique_ptr<DirectListener>(new DirectListener());
  // Both need a descriptor, and none may be left.
  if (auto st = dl->accept_ch_.status(); !st) return fail(st.error());
  std::tie(dl->closed_, dl->raise_closed_) = base::WithCancel(base::Background());
  if (auto err = dl->closed_->Err()) return fail(*err);

  net::ListenOptions lo{.reuse_addr = true, .keep_alive = kDirectKeepAlive};
  auto listener = net::ListenTCP(":" + std::to_string(options.port), lo);
  if (!listener) {
    // The port is taken (or refused): any free port will do.
    listener = net::ListenTCP(":0", lo);
    if (!listener) return fail(listener.error());
  }
  dl->listener_ = std::move(*listener);
  dl->tls_ = std::move(*tls);
  dl->cert_ = cert;
  dl->device_id_ = *id;
  dl->port_ = dl->listener_->Port();
  dl->options_ = std::move(options);
  if (dl->options_.max_handshakes < 1) dl->options_.max_handshakes = 1;
  try {
    dl->pump_ = std::jthread([l = dl.get()] { l->Pump(); });
  } catch (const std::system_error& e) {
    return fail(base::ErrnoError("start accept thread", e.code().value()));
  }
  return dl;
}

DirectListener::~DirectListener() {
  (void)Close();
  if (pump_.joinable()) pump_.join();
  // Close ended the handshakes under way; their threads are leaving.
  std::unique_lock lock(mu_);
  handshake_ended_.wait(lock, [&] { return handshakes_ == 0; });
}

void DirectListener::Log(const std::string& line) const {
  debug::Log(line);
  if (options_.log) options_.log(line);
}

void DirectListener::Pump() {
  base::Duration backoff = base::Duration::zero();
  // After a failure that leaves the listener usable: a pause that grows
  // while failures repeat, so that a full descriptor table (which leaves the
  // pending connection readable) is not polled in a tight loop.
  auto pause = [&](const std::string& what) {
    backoff = backoff == base::Duration::zero()
                  ? options_.accept_backoff_min
                  : std::min(2 * backoff, options_.accept_backoff_max);
    Log(base::Format("[直连] %s, %v 后重试", what, backoff));
    return !closed_->WaitFor(backoff);
  };
  for (;;) {
    if (!WaitForHandshakeSlot()) return;
    auto tcp = listener_->Accept();
    if (closed_->Done()) return;  // a connection in hand is closed with it
    if (!tcp) {
      if (!base::Is(tcp.error(), net::ErrTemporaryAccept)) {
        // The listening socket itself failed: hand the error over and end.
        AcceptResult failure;
        failure.err = tcp.error();
        (void)accept_ch_.Push(std::move(failure), closed_);
        return;
      }
      if (!pause(base::Format("接受连接失败: %v", tcp.error()))) return;
      continue;
    }
    if (auto st = StartHandshake(std::move(*tcp)); !st) {
      if (!pause(base::Format("无法开始 TLS 握手: %v", st.error()))) return;
      continue;
    }
    backoff = base::Duration::zero();
  }
}

bool DirectListener::WaitForHandshakeSlot() {
  auto free_or_closed = [&] { return handshakes_ < options_.max_handshakes || closed_->Done(); };
  {
    std::lock_guard lock(mu_);
    if (free_or_closed()) return !closed_->Done();
  }
  Log(base::Format("[直连] %d 个连接正在握手或等待接收, 新连接在系统队列中等待",
                   options_.max_handshakes));
  std::unique_lock lock(mu_);
  handshake_ended_.wait(lock, free_or_closed);
  return !closed_->Done();
}

base::Status DirectListener::StartHandshake(std::unique_ptr<net::TCPConn> tcp) {
  {
    std::lock_guard lock(mu_);
    ++handshakes_;
  }
  try {
    std::thread([this, tcp = std::move(tcp)]() mutable {
      HandshakeAndQueue(std::move(tcp));
      HandshakeEnded();  // the thread's last use of the listener
    }).detach();
  } catch (const std::system_error& e) {
    // The connection went with the thread's callable.
    HandshakeEnded();
    return base::Fail(base::ErrnoError("start thread", e.code().value()));
  }
  return base::Ok();
}

void DirectListener::HandshakeEnded() {
  std::lock_guard lock(mu_);
  --handshakes_;
  handshake_ended_.notify_all();
}

void DirectListener::HandshakeAndQueue(std::unique_ptr<net::TCPConn>&& accepted) {
  std::unique_ptr<net::TCPConn> tcp = std::move(accepted);
  const std::string peer = tcp->RemoteAddr();
  auto failed = [&](const base::Error& err) {
    if (closed_->Done()) return;  // Close cut it: nothing to report
    Log(base::Format("[直连] 丢弃来自 %s 的连接: %v", peer, base::Wrap("TLS handshake", err)));
  };
  auto tls = net::TLSConn::New(tls_, std::move(tcp), net::TLSRole::kServer);
  if (!tls) return failed(tls.error());
  std::unique_ptr<net::TLSConn> conn = std::move(*tls);
  // Bounded by its own deadline, and ended by Close.
  conn->SetDeadline(base::Clock::now() + options_.handshake_timeout);
  if (auto st = conn->Handshake(closed_); !st) {
    (void)conn->Close();
    return failed(st.error());
  }
  conn->SetDeadline(std::nullopt);
  AcceptResult ready;
  ready.conn.emplace();
  ready.conn->peer_id = PeerDeviceID(*conn);
  ready.conn->conn = std::move(conn);
  // Waits for room; refused once closed, which drops and closes the connection.
  (void)accept_ch_.Push(std::move(ready), closed_);
}

base::Result<DirectConn> DirectListener::Accept(const base::ContextPtr& caller) {
  const base::ContextPtr& ctx = caller ? caller : base::Background();
  for (;;) {
    if (closed_->Done()) return base::Fail(base::ErrClosed);
    if (auto item = accept_ch_.TryPop()) {
      if (item->err) return base::Fail(*item->err);
      return std::move(*item->conn);
    }
    if (ctx->Done()) return base::Fail(*ctx->Err());
    base::WaitFirst({closed_->fd(), accept_ch_.fd(), ctx->fd()}, std::nullopt);
  }
}

base::Status DirectListener::Close() {
  base::Status result;
  std::call_once(close_once_, [&] {
    if (raise_closed_) raise_closed_();  // ends the handshakes under way
    {
      std::lock_guard lock(mu_);  // a pump waiting for a slot sees it
    }
    handshake_ended_.notify_all();
    accept_ch_.Close();  // a handshake that ends now finds no room
    if (listener_) result = listener_->Close();
    while (auto item = accept_ch_.TryPop()) {
      if (item->conn) (void)item->conn->conn->Close();
    }
  });
  return result;
}

}  // namespace quorvale::transfer
