// The direct TCP+TLS link: the sender's listener on port 23000 and the
// receiver's dialler.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/certificate.h"
#include "crypto/tls_config.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "protocol/device_id.h"

namespace quorvale::transfer {

inline constexpr int kDefaultDirectPort = 23000;
inline constexpr base::Duration kDirectHandshakeTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDirectDialTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDirectKeepAlive = std::chrono::seconds(5);
inline constexpr int kDirectMaxHandshakes = 16;
inline constexpr base::Duration kDirectAcceptBackoffMin = std::chrono::milliseconds(5);
inline constexpr base::Duration kDirectAcceptBackoffMax = std::chrono::seconds(1);

// A TLS connection with its handshake done and the peer's identity (all
// zero when the peer presented no certificate).
struct DirectConn {
  std::unique_ptr<net::TLSConn> conn;
  protocol::DeviceID peer_id;
};

// The sender's direct endpoint. One pump thread accepts TCP connections and
// gives each its own thread for the TLS handshake, so a client that never
// finishes its handshake holds up nobody else. At most `max_handshakes`
// connections are in hand at once (in their handshake or waiting for room in
// the queue); further clients wait in the system's backlog until one leaves.
// Handshaken connections go through a queue with room for one; a failed
// handshake is logged and dropped, and Accept waits for the next connection.
class DirectListener {
 public:
  struct Options {
    using LogFunc = std::function<void(const std::string&)>;
    int port = kDefaultDirectPort;  // falls back to a system port when taken
    base::Duration handshake_timeout = kDirectHandshakeTimeout;
    int max_handshakes = kDirectMaxHandshakes;
    // Pause after an accept failure that leaves the listener usable (no
    // descriptors, no memory, a connection that failed on its way in):
    // the first, doubled after each further failure up to the second; a
    // success starts over.
    base::Duration accept_backoff_min = kDirectAcceptBackoffMin;
    base::Duration accept_backoff_max = kDirectAcceptBackoffMax;
    // Diagnostic lines (accept failures, failed handshakes), called from the
    // listener's threads; they go to the debug log as well.
    LogFunc log;
  };

  ~DirectListener();  // closes and waits for the pump and the handshakes
  DirectListener(const DirectListener&) = delete;
  DirectListener& operator=(const DirectListener&) = delete;

  int Port() const { return port_; }
  const protocol::DeviceID& DeviceID() const { return device_id_; }

  // The next connection, its TLS handshake completed. Ends with the
  // context's error when `ctx` ends first; after Close: ErrClosed at once.
  // An error of the listening socket itself is returned once, after which
  // no more connections come.
  base::Result<DirectConn> Accept(const base::ContextPtr& ctx);
  // Stops listening and ends the handshakes under way; only the first call
  // has an effect and returns the socket's close error.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<DirectListener>> NewDirectListener(const crypto::Certificate&,
                                                                         DirectListener::Options);
  // Exactly one of the two is set.
  struct AcceptResult {
    std::optional<DirectConn> conn;
    std::optional<base::Error> err;
  };
  DirectListener() = default;
  void Pump();
  // Waits until fewer than max_handshakes connections are in hand; false
  // once closed.
  bool WaitForHandshakeSlot();
  // Starts the handshake thread; fails when no thread can be had.
  base::Status StartHandshake(std::unique_ptr<net::TCPConn> tcp);
  // Runs on the handshake thread: handshake, then into the queue.
  void HandshakeAndQueue(std::unique_ptr<net::TCPConn>&& tcp);
  void HandshakeEnded();
  void Log(const std::string& line) const;

  std::unique_ptr<net::TCPListener> listener_;
  crypto::TLSConfig tls_;
  crypto::Certificate cert_;
  protocol::DeviceID device_id_;
  int port_ = 0;
  Options options_;
  base::BoundedQueue<AcceptResult> accept_ch_{1};
  // Raised once by Close; a context so that every wait can include it.
  base::ContextPtr closed_;
  base::CancelFunc raise_closed_;
  std::once_flag close_once_;
  std::mutex mu_;
  std::condition_variable handshake_ended_;
  int handshakes_ = 0;  // threads running HandshakeAndQueue (under mu_)
  std::jthread pump_;
};

base::Result<std::unique_ptr<DirectListener>> NewDirectListener(
    const crypto::Certificate& cert, DirectListener::Options options = {});

// The identity of a handshaken peer: its first certificate's, or all zero
// when it sent none.
protocol::DeviceID PeerDeviceID(const net::TLSConn& conn);

// The address DirectConnect dials: without "tcp://", with ":23000" added
// when it names no port.
std::string NormalizeDirectAddress(std::string_view address);

// The two halves of DirectConnect: the TCP connection to `address`, and the
// TLS client handshake over it, which must end by `deadline`.
base::Result<std::unique_ptr<net::TCPConn>> DirectDial(const base::ContextPtr& ctx,
                                                       std::string_view address,
                                                       base::Duration timeout);
base::Result<DirectConn> DirectHandshake(const base::ContextPtr& ctx,
                                         std::unique_ptr<net::TCPConn> tcp,
                                         const crypto::Certificate& cert, base::TimePoint deadline);

// Dials `address` and runs the TLS client handshake, both within `timeout`
// and ended early by `ctx`. Errors read "dial: <cause>".
base::Result<DirectConn> DirectConnect(const base::ContextPtr& ctx, std::string_view address,
                                       const crypto::Certificate& cert,
                                       base::Duration timeout = kDirectDialTimeout);

}  // namespace quorvale::transfer
