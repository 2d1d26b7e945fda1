// Short user texts for transfer errors, and the last word to a peer before a
// connection is dropped. Used by both the sender and the receiver.
#pragma once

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
// effort: failures are ignored, and a null connection does nothing.
void notifyPeerDisconnect(net::Conn* conn, std::string_view reason,
                          base::Duration timeout = kNotifyPeerTimeout);

}  // namespace quorvale::transfer
