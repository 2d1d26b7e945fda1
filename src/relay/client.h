// Client side of the relay protocol: join a room on a relay and wait until a
// second client joins it. The paired TCP stream then carries the peer's bytes
// unchanged; the caller runs TLS over it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/time.h"
#include "net/tcp.h"

namespace quorvale::relay {

using namespace std::chrono_literals;

inline constexpr base::Duration kPairWaitLimit = 180s;

// Returned when nobody joined the room in time; compare with base::Is.
inline const base::Error ErrPairWaitTimeout =
    base::Error::Sentinel(base::Format("relay pair wait timeout after %s", kPairWaitLimit));

// Texts of the relay events passed to the event callback.
inline constexpr const char* kEventRegistered = "registered";
inline constexpr const char* kEventPaired = "paired";

using EventCallback = std::function<void(const std::string& event)>;

struct ClientTimings {
  base::Duration dial_timeout = 10s;
  base::Duration keep_alive = 15s;
  // Each control frame must be written, and each answer read, within this.
  base::Duration frame_timeout = 10s;
  // How long the client waits for its peer after registering.
  base::Duration pair_wait = kPairWaitLimit;
  // One read of the pair wait; the limit is checked between reads.
  base::Duration read_window = 15s;
  int socket_buffer = 1 << 20;
};

class Client {
 public:
  explicit Client(ClientTimings timings = {}) : timings_(timings) {}

  // Dials `relay_addr`, joins `room` (giving `password` when the relay asks
  // for one) and waits for the pair. On success the stream has no deadlines
  // and belongs to the caller; on failure the connection is closed.
  // `on_event` (may be empty) gets "registered" and "paired" on this thread.
  base::Result<std::unique_ptr<net::TCPConn>> ConnectWithEvents(
      const base::ContextPtr& ctx, const std::string& relay_addr, const std::string& room,
      const std::string& password, const EventCallback& on_event) const;

  base::Result<std::unique_ptr<net::TCPConn>> Connect(const base::ContextPtr& ctx,
                                                      const std::string& relay_addr,
                                                      const std::string& room,
                                                      const std::string& password) const {
    return ConnectWithEvents(ctx, relay_addr, room, password, nullptr);
  }

 private:
  base::Result<std::unique_ptr<net::TCPConn>> waitForPair(const base::ContextPtr& ctx,
                                                          std::unique_ptr<net::TCPConn> conn,
                                                          const EventCallback& on_event) const;

  ClientTimings timings_;
};

// The same with the standard timings.
base::Result<std::unique_ptr<net::TCPConn>> ConnectWithEvents(const base::ContextPtr& ctx,
                                                              const std::string& relay_addr,
                                                              const std::string& room,
                                                              const std::string& password,
                                                              const EventCallback& on_event);
base::Result<std::unique_ptr<net::TCPConn>> Connect(const base::ContextPtr& ctx,
                                                    const std::string& relay_addr,
                                                    const std::string& room,
                                                    const std::string& password);

}  // namespace quorvale::relay
