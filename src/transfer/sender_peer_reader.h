// Reads what the receiver sends while the sender streams files: heartbeats
// and chunk acknowledgements are consumed as they come, so a receiver that
// acknowledges a lot never fills its sending direction and blocks while the
// sender blocks on it in turn. An ErrorMsg is kept and cuts the sender's
// current write, so the sender ends at once with the receiver's reason.
// Anything else (the final acknowledgement, an unknown type, a broken
// stream) ends the reading and is left to the final wait, which answers it
// as it answers every message there.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"

namespace quorvale::transfer {

class ReceiverMessageReader {
 public:
  // What the final wait takes over before it reads on.
  struct Leftover {
    std::optional<uint8_t> type;       // a type byte whose body is still unread
    std::optional<base::Error> error;  // the final wait's error, as it would word it
  };

  // Starts reading at once. `body_timeout` bounds the body of a message
  // after its type byte; the wait for a type byte has no deadline.
  ReceiverMessageReader(net::Conn& conn, base::Duration body_timeout);
  ~ReceiverMessageReader();
  ReceiverMessageReader(const ReceiverMessageReader&) = delete;
  ReceiverMessageReader& operator=(const ReceiverMessageReader&) = delete;

  // True once the receiver sent an ErrorMsg; cheap enough to ask per chunk.
  bool PeerFailed() const { return peer_failed_.load(std::memory_order_acquire); }
  // "peer error: %s" (or the failure to read its details); only when PeerFailed.
  base::Error PeerError() const;

  // Stops between two messages and says what is left for the final wait.
  Leftover Finish();
  // Stops at once, also inside a message: the stream is given up on.
  void Abort();

 private:
  void Run();
  // Ends the thread; with `at_boundary` a message already begun is read to
  // its end first.
  void Stop(bool at_boundary);
  // Under mu_: a stop that was asked for ends reading here.
  bool StopRequested();

  net::Conn& conn_;
  const base::Duration body_timeout_;
  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
  bool in_body_ = false;   // guarded by mu_
  bool aborted_ = false;   // guarded by mu_
  // Written by the thread only; read by others after PeerFailed or the join.
  Leftover left_;
  std::atomic<bool> peer_failed_{false};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace quorvale::transfer
