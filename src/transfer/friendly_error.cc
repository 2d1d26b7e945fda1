#include "transfer/friendly_error.h"

#include <vector>

#include "protocol/messages.h"

namespace quorvale::transfer {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string FriendlyError(const std::optional<base::Error>& err) {
  if (!err) return "";
  const std::string& text = err->message();
  // Order matters: the first matching row wins.
  if (Contains(text, "sender cancelled") || Contains(text, "receiver cancelled")) return text;
  // A receiver that found no way to the sender says what to check; the
  // cause inside (often a deadline) must not replace that advice.
  if (Contains(text, "(check: ")) return text;
  if (Contains(text, "transfer unconfirmed")) {
    return "transfer unconfirmed (files sent, no confirmation from receiver)";
  }
  if (err->Is(base::ErrEOF) || Contains(text, "EOF")) return "peer disconnected";
  if (Contains(text, "connection reset")) return "connection reset by peer (peer may have exited)";
  if (Contains(text, "broken pipe")) return "connection lost (peer may have exited)";
  if (Contains(text, "i/o timeout") || Contains(text, "deadline exceeded")) {
    return "connection timed out (network may be down)";
  }
  if (Contains(text, "use of closed")) return "connection closed";
  if (Contains(text, "connection refused")) return "connection refused";
  return text;
}

bool notifyPeerDisconnect(net::Conn* conn, std::string_view reason, base::Duration timeout) {
  if (conn == nullptr) return false;
  conn->SetWriteDeadline(base::Clock::now() + timeout);
  return protocol::WriteError(*conn, reason).has_value();
}

void notifyPeerAndDrain(net::Conn& conn, std::string_view reason, const PeerCloseTimings& timings,
                        std::mutex* write_mu) {
  {
    std::unique_lock<std::mutex> lock;
    if (write_mu != nullptr) lock = std::unique_lock(*write_mu);
    if (!notifyPeerDisconnect(&conn, reason, timings.notify)) return;
    // The peer reads the end of the stream after the message: a peer that
    // is still sending learns there is nobody left to read it.
    conn.SetWriteDeadline(base::Clock::now() + timings.notify);
    (void)conn.CloseWrite();
  }
  conn.SetReadDeadline(base::Clock::now() + timings.drain);
  std::vector<uint8_t> sink(64 * 1024);
  while (conn.Read(sink)) {
  }
}

}  // namespace quorvale::transfer
