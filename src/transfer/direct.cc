#include "transfer/direct.h"

#include "net/address.h"

namespace quorvale::transfer {
namespace {

constexpr std::string_view kTCPPrefix = "tcp://";

protocol::DeviceID PeerID(const net::TLSConn& conn) {
  std::vector<uint8_t> der = conn.PeerCertificateDER();
  if (der.empty()) return protocol::DeviceID();
  return protocol::DeviceID::FromDER(der);
}

}  // namespace

base::Result<std::unique_ptr<DirectListener>> NewDirectListener(const crypto::Certificate& cert,
                                                                DirectListener::Options options) {
  auto id = protocol::DeviceIDFromCert(cert);
  if (!id) return base::Fail(id.error());
  auto tls = crypto::NewTLSConfig(cert);
  if (!tls) return base::Fail(tls.error());

  net::ListenOptions lo{.reuse_addr = true, .keep_alive = kDirectKeepAlive};
  auto listener = net::ListenTCP(":" + std::to_string(options.port), lo);
  if (!listener) {
    // The port is taken (or refused): any free port will do.
    listener = net::ListenTCP(":0", lo);
    if (!listener) return base::Fail(base::Wrap("listen", listener.error()));
  }

  auto dl = std::unique_ptr<DirectListener>(new DirectListener());
  dl->listener_ = std::move(*listener);
  dl->tls_ = std::move(*tls);
  dl->cert_ = cert;
  dl->device_id_ = *id;
  dl->port_ = dl->listener_->Port();
  dl->handshake_timeout_ = options.handshake_timeout;
  std::tie(dl->closed_, dl->raise_closed_) = base::WithCancel(base::Background());
  dl->pump_ = std::jthread([l = dl.get()] { l->Pump(); });
  return dl;
}

DirectListener::~DirectListener() {
  (void)Close();
  if (pump_.joinable()) pump_.join();
}

void DirectListener::Pump() {
  for (;;) {
    auto tcp = listener_->Accept();
    if (closed_->Done()) return;  // a connection in hand is closed with it
    AcceptResult result;
    if (tcp) {
      auto tls = net::TLSConn::New(tls_, std::move(*tcp), net::TLSRole::kServer);
      if (tls) {
        result.conn = std::move(*tls);
      } else {
        result.err = tls.error();
      }
    } else {
      result.err = tcp.error();
    }
    bool failed = result.err.has_value();
    // Waits for room; a refused push (closed) drops and closes the connection.
    if (!accept_ch_.Push(std::move(result), closed_)) return;
    if (failed) return;
  }
}

base::Result<DirectConn> DirectListener::Accept(const base::ContextPtr& caller) {
  const base::ContextPtr& ctx = caller ? caller : base::Background();
  std::optional<AcceptResult> item;
  for (;;) {
    if (closed_->Done()) return base::Fail(base::ErrClosed);
    if ((item = accept_ch_.TryPop())) break;
    if (ctx->Done()) return base::Fail(*ctx->Err());
    base::WaitFirst({closed_->fd(), accept_ch_.fd(), ctx->fd()}, std::nullopt);
  }
  if (item->err) return base::Fail(*item->err);

  // Bounded by the deadline only: a caller's cancel does not cut a handshake
  // that is under way.
  std::unique_ptr<net::TLSConn> conn = std::move(item->conn);
  conn->SetDeadline(base::Clock::now() + handshake_timeout_);
  if (auto st = conn->Handshake(); !st) {
    (void)conn->Close();
    return base::Fail(base::Wrap("TLS handshake", st.error()));
  }
  conn->SetDeadline(std::nullopt);
  DirectConn out;
  out.peer_id = PeerID(*conn);
  out.conn = std::move(conn);
  return out;
}

base::Status DirectListener::Close() {
  base::Status result;
  std::call_once(close_once_, [&] {
    raise_closed_();
    result = listener_->Close();
    if (auto item = accept_ch_.TryPop(); item && item->conn) (void)item->conn->Close();
  });
  return result;
}

std::string NormalizeDirectAddress(std::string_view address) {
  if (address.starts_with(kTCPPrefix)) address.remove_prefix(kTCPPrefix.size());
  if (net::SplitHostPort(address)) return std::string(address);
  return net::JoinHostPort(address, kDefaultDirectPort);
}

base::Result<DirectConn> DirectConnect(const base::ContextPtr& ctx, std::string_view address,
                                       const crypto::Certificate& cert, base::Duration timeout) {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Wrap("dial", cause)); };
  std::string addr = NormalizeDirectAddress(address);
  auto tls = crypto::NewTLSConfig(cert);
  if (!tls) return fail(tls.error());

  // One limit for the TCP connect and the handshake together.
  base::TimePoint deadline = base::Clock::now() + timeout;
  auto tcp = net::DialTCP(ctx, addr, {.timeout = timeout, .keep_alive = kDirectKeepAlive});
  if (!tcp) return fail(tcp.error());
  (*tcp)->SetDeadline(deadline);
  auto conn = net::TLSClient(*tls, std::move(*tcp), ctx);
  if (!conn) return fail(conn.error());
  (*conn)->SetDeadline(std::nullopt);
  DirectConn out;
  out.peer_id = PeerID(**conn);
  out.conn = std::move(*conn);
  return out;
}

}  // namespace quorvale::transfer
