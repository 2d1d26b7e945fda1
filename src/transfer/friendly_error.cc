#include "transfer/friendly_error.h"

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

void notifyPeerDisconnect(net::Conn* conn, std::string_view reason, base::Duration timeout) {
  if (conn == nullptr) return;
  conn->SetWriteDeadline(base::Clock::now() + timeout);
  (void)protocol::WriteError(*conn, reason);
}

}  // namespace quorvale::transfer
