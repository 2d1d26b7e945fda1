/*
 * Implements the receiver's side of the direct link: it normalizes the address, dials TCP, runs
 * the TLS client handshake and reads the peer's identity. DirectConnect runs DirectDial and then
 * DirectHandshake under one deadline, and every error comes back as "dial: <cause>".
 */
#include "transfer/direct.h"

#include "net/address.h"

namespace quorvale::transfer {
namespace {

constexpr std::string_view kTCPPrefix = "tcp://";

}  // namespace

protocol::DeviceID PeerDeviceID(const net::TLSConn& conn) {
  std::vector<uint8_t> der = conn.PeerCertificateDER();
  // A peer that sent no certificate gets the all-zero DeviceID.
  if (der.empty()) return protocol::DeviceID();
  return protocol::DeviceID::FromDER(der);
}

std::string NormalizeDirectAddress(std::string_view address) {
  if (address.starts_with(kTCPPrefix)) address.remove_prefix(kTCPPrefix.size());
  if (net::SplitHostPort(address)) return std::string(address);
  // Appended as it is: "[v6]" gets its port, a bare IPv6 address stays
  // undiallable (it must be written in brackets).
  return std::string(address) + ":" + std::to_string(kDefaultDirectPort);
}

base::Result<std::unique_ptr<net::TCPConn>> DirectDial(const base::ContextPtr& ctx,
                                                       std::string_view address,
                                                       base::Duration timeout) {
  auto tcp = net::DialTCP(ctx, NormalizeDirectAddress(address),
                          {.timeout = timeout, .keep_alive = kDirectKeepAlive});
  if (!tcp) return base::Fail(base::Wrap("dial", tcp.error()));
  return std::move(*tcp);
}

base::Result<DirectConn> DirectHandshake(const base::ContextPtr& ctx,
                                         std::unique_ptr<net::TCPConn> tcp,
                                         const crypto::Certificate& cert,
                                         base::TimePoint deadline) {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Wrap("dial", cause)); };
  auto tls = crypto::NewTLSConfig(cert);
  if (!tls) return fail(tls.error());
  // Set on the TCP connection before TLS wraps it, so the handshake's reads and writes stop at the
  // deadline. It is cleared after success, so later traffic has no limit.
  tcp->SetDeadline(deadline);
  auto conn = net::TLSClient(*tls, std::move(tcp), ctx);
  if (!conn) return fail(conn.error());
  (*conn)->SetDeadline(std::nullopt);
  DirectConn out;
  out.peer_id = PeerDeviceID(**conn);
  out.conn = std::move(*conn);
  return out;
}

base::Result<DirectConn> DirectConnect(const base::ContextPtr& ctx, std::string_view address,
                                       const crypto::Certificate& cert, base::Duration timeout) {
  // One limit for the TCP connect and the handshake together.
  base::TimePoint deadline = base::Clock::now() + timeout;
  // The deadline was taken before the dial, so the handshake gets only what remains. With a 150ms
  // timeout and a 40ms dial, the handshake has 110ms.
  auto tcp = DirectDial(ctx, address, timeout);
  // DirectDial already added "dial:", so the error is passed on as it is.
  if (!tcp) return base::Fail(tcp.error());
  return DirectHandshake(ctx, std::move(*tcp), cert, deadline);
}

}  // namespace quorvale::transfer
