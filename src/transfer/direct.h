// The direct TCP+TLS link: the sender's listener on port 23000 and the
// receiver's dialler.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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

// A TLS connection with its handshake done and the peer's identity (all
// zero when the peer presented no certificate).
struct DirectConn {
  std::unique_ptr<net::TLSConn> conn;
  protocol::DeviceID peer_id;
};

class DirectListener {
 public:
  struct Options {
    int port = kDefaultDirectPort;  // falls back to a system port when taken
    base::Duration handshake_timeout = kDirectHandshakeTimeout;
  };

  ~DirectListener();  // closes and waits for the accept pump
  DirectListener(const DirectListener&) = delete;
  DirectListener& operator=(const DirectListener&) = delete;

  int Port() const { return port_; }
  const protocol::DeviceID& DeviceID() const { return device_id_; }

  // The next connection, its TLS handshake completed (bounded by the
  // handshake timeout, not by `ctx`). After Close: ErrClosed at once.
  base::Result<DirectConn> Accept(const base::ContextPtr& ctx);
  // Stops listening; only the first call has an effect and returns the
  // socket's close error.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<DirectListener>> NewDirectListener(const crypto::Certificate&,
                                                                         DirectListener::Options);
  struct AcceptResult {
    std::unique_ptr<net::TLSConn> conn;  // handshake not yet run
    std::optional<base::Error> err;
  };
  DirectListener() = default;
  void Pump();

  std::unique_ptr<net::TCPListener> listener_;
  crypto::TLSConfig tls_;
  crypto::Certificate cert_;
  protocol::DeviceID device_id_;
  int port_ = 0;
  base::Duration handshake_timeout_{};
  base::BoundedQueue<AcceptResult> accept_ch_{1};
  // Raised once by Close; a context so that every wait can include it.
  base::ContextPtr closed_;
  base::CancelFunc raise_closed_;
  std::once_flag close_once_;
  std::jthread pump_;
};

base::Result<std::unique_ptr<DirectListener>> NewDirectListener(
    const crypto::Certificate& cert, DirectListener::Options options = {});

// The address DirectConnect dials: without "tcp://", with ":23000" added
// when it names no port.
std::string NormalizeDirectAddress(std::string_view address);

// Dials `address` and runs the TLS client handshake, both within `timeout`
// and ended early by `ctx`. Errors read "dial: <cause>".
base::Result<DirectConn> DirectConnect(const base::ContextPtr& ctx, std::string_view address,
                                       const crypto::Certificate& cert,
                                       base::Duration timeout = kDirectDialTimeout);

}  // namespace quorvale::transfer
