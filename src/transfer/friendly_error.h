// Short user texts for transfer errors, and the last word to a peer before a
// connection is dropped. Used by both the sender and the receiver.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"

namespace quorvale::transfer {

// How long a closing ErrorMsg may take to go out.
inline constexpr base::Duration kNotifyPeerTimeout = std::chrono::seconds(2);

// "" for no error; otherwise a short text for the user (see the table in
// friendly_error.cc). Unknown errors keep their own text.
std::string FriendlyError(const std::optional<base::Error>& err);

// Writes an ErrorMsg carrying `reason` with a short write deadline. Best
// effort: says only whether the message was written; a null connection does
// nothing.
bool notifyPeerDisconnect(net::Conn* conn, std::string_view reason,
                          base::Duration timeout = kNotifyPeerTimeout);

// How a failing side takes leave of its peer.
struct PeerCloseTimings {
  // For the ErrorMsg and for ending the sending direction.
  base::Duration notify = kNotifyPeerTimeout;
  // Longest wait for the peer to end its side while what it sends is dropped.
  base::Duration drain = std::chrono::seconds(2);
};

// The last word before the caller closes `conn`: the ErrorMsg (written while
// holding `write_mu` when given), then the end of our sending direction, then
// everything that still arrives is read and dropped until the peer ends its
// side or `timings.drain` has passed. Closing a socket with unread bytes makes
// the kernel reset the connection, and the reset would destroy the message on
// its way and fail the peer's writes before it reads it.
void notifyPeerAndDrain(net::Conn& conn, std::string_view reason,
                        const PeerCloseTimings& timings = {}, std::mutex* write_mu = nullptr);

}  // namespace quorvale::transfer
