// A byte-stream connection (TCP or TLS over TCP) with deadlines. Every
// blocking call honours the read or write deadline and ends at once when the
// connection is closed from another thread.
#pragma once

#include <optional>
#include <string>

#include "base/io.h"
#include "base/time.h"

namespace quorvale::net {

class Conn : public base::ReadWriter {
 public:
  // Read: at least one byte, ErrEOF at the end, ErrTimeout after the read
  // deadline, ErrClosed once Close ran (also for a read blocked at that time).
  // Write: all bytes, or an error (ErrTimeout, ErrBrokenPipe, ...).

  // Ends the connection; safe from any thread, idempotent. A second call
  // returns ErrClosed.
  virtual base::Status Close() = 0;
  // Half-close: no more writes, the peer reads the end of the stream.
  virtual base::Status CloseWrite() = 0;

  // Absolute deadlines; nothing clears them.
  virtual void SetReadDeadline(std::optional<base::TimePoint> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<base::TimePoint> deadline) = 0;
  void SetDeadline(std::optional<base::TimePoint> deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  // "ip:port" of each end ("[v6]:port" for IPv6).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // The underlying socket, for socket options (no-delay, buffer sizes, ...).
  virtual int NativeFd() const = 0;
};

}  // namespace quorvale::net
