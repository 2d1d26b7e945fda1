// The state of one race of UnifiedListener::Accept, shared with its attempt
// threads (which may outlive it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/queue.h"
#include "transfer/unified_listener.h"

namespace quorvale::transfer {

// One result of an attempt: a connection or an error.
struct UnifiedListener::AttemptResult {
  std::shared_ptr<UnifiedConn> conn;
  std::optional<base::Error> err;
};

struct UnifiedListener::Session {
  Session(const base::ContextPtr& parent, size_t capacity) : results(capacity) {
    std::tie(ctx, cancel) = base::WithCancel(parent);
  }
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::BoundedQueue<AttemptResult> results;
  // Attempts whose result the race still waits for.
  std::atomic<int> pending{1};
  // The latest relay attempt per relay address (under sessMu_).
  std::map<std::string, std::shared_ptr<RelayAttempt>> relays;
};

// One relay attempt. A retry of the same relay replaces it: the old attempt
// is cancelled and then neither reports nor delivers anything; the new one
// takes over its place in the race once the old relay connection is closed.
struct UnifiedListener::RelayAttempt {
  std::string addr;
  // Ends the pair wait (a child of the session).
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  // Ends the TLS handshake too (a child of the listener's close signal: the
  // end of the race alone leaves a handshake under way to finish).
  base::ContextPtr handshakeCtx;
  base::CancelFunc cancelHandshake;
  // The attempt this one replaces; its connection is closed before this
  // one dials.
  std::shared_ptr<RelayAttempt> predecessor;

  // Marks the attempt's result as its own to report; false when it was
  // replaced.
  bool Claim() {
    std::lock_guard lock(mu);
    if (replaced) return false;
    finished = true;
    return true;
  }
  // Replaces the attempt unless it already has its result; true when it
  // did (the new attempt then takes over its place in the race).
  bool Replace() {
    {
      std::lock_guard lock(mu);
      if (finished) return false;
      replaced = true;
    }
    cancel();
    cancelHandshake();
    return true;
  }
  void MarkEnded() {
    std::lock_guard lock(mu);
    ended = true;
    endedCv.notify_all();
  }
  void WaitEnded() {
    std::unique_lock lock(mu);
    endedCv.wait(lock, [this] { return ended; });
  }

  std::mutex mu;
  std::condition_variable endedCv;
  bool finished = false;  // has its result (under mu)
  bool replaced = false;  // a retry took its place (under mu)
  bool ended = false;     // its thread is done, connection closed (under mu)
};

}  // namespace quorvale::transfer
