// Test helpers for the sender: a connection over one end of a socketpair with
// the deadline and close behaviour of a real socket, so a scripted peer can
// sit on the other end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/io.h"
#include "net/conn.h"
#include "protocol/messages.h"

namespace quorvale::transfer::testing {

class PipeConn : public net::Conn {
 public:
  // The socket is non-blocking, so Read and Write wait in poll, where a deadline change or a Close
  // can wake them.
  explicit PipeConn(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  ~PipeConn() override { ::close(fd_); }

  // Two connected ends.
  static std::pair<std::unique_ptr<PipeConn>, std::unique_ptr<PipeConn>> Pair() {
    int fds[2];
    // A test cannot go on without a pair, so failure aborts.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return {std::make_unique<PipeConn>(fds[0]), std::make_unique<PipeConn>(fds[1])};
  }

  // Each round checks for a Close first; a zero-byte recv is the peer's end of stream, and EAGAIN
  // waits for input under the read deadline.
  base::Result<size_t> Read(base::Bytes buf) override {
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::ErrEOF);
      if (errno != EAGAIN && errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
      if (auto st = Wait(POLLIN, true); !st) return base::Fail(st.error());
    }
  }

  // Loops over partial sends until all of buf is out, so a call counts as one write however many
  // sends it took.
  base::Result<size_t> Write(base::ConstBytes buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_) return base::Fail(base::ErrClosed);
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would kill the test.
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) return base::Fail(base::ErrnoError("write", errno));
      if (auto st = Wait(POLLOUT, false); !st) return base::Fail(st.error());
    }
    // Counted only after every byte is sent; a failing call is not counted.
    writes_++;
    return done;
  }

  base::Status Close() override {
    // exchange lets only the first Close shut the socket; any later call returns ErrClosed.
    if (closed_.exchange(true)) return base::Fail(base::ErrClosed);
    ::shutdown(fd_, SHUT_RDWR);
    // Wakes every Read or Write waiting in poll, so they return ErrClosed at once.
    closed_event_.Set();
    return base::Ok();
  }
  // Half close: the peer reads end of stream while this end can still read.
  base::Status CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return base::Ok();
  }
  void SetReadDeadline(std::optional<base::TimePoint> d) override {
    {
      std::lock_guard lock(mu_);
      read_deadline_ = d;
    }
    // Set after the lock is released; a waiting Read wakes and works out its timeout again from
    // the new deadline.
    read_changed_.Set();
  }
  void SetWriteDeadline(std::optional<base::TimePoint> d) override {
    {
      std::lock_guard lock(mu_);
      write_deadline_ = d;
    }
    write_changed_.Set();
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  int NativeFd() const override { return fd_; }

  bool closed() const { return closed_; }
  // Number of successful Write calls.
  int writes() const { return writes_; }
  std::optional<base::TimePoint> WriteDeadline() {
    std::lock_guard lock(mu_);
    return write_deadline_;
  }
  std::optional<base::TimePoint> ReadDeadline() {
    std::lock_guard lock(mu_);
    return read_deadline_;
  }

 private:
  // Waits for `events`; a deadline changed meanwhile takes effect at once.
  base::Status Wait(short events, bool read) {
    base::Event& changed = read ? read_changed_ : write_changed_;
    for (;;) {
      // Reset comes before the deadline is read, so a change made after this point sets the event
      // again and wakes poll; the other order could lose it.
      changed.Reset();
      std::optional<base::TimePoint> deadline = read ? ReadDeadline() : WriteDeadline();
      int ms = -1;
      if (deadline) {
        // Rounded up, so 0.3 ms left polls for 1 ms instead of 0; only a deadline already reached
        // fails.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
        if (left.count() <= 0)
          return base::Fail(base::Error::WithCause("i/o timeout", base::ErrTimeout));
        ms = static_cast<int>(left.count());
      }
      pollfd p[3] = {{fd_, events, 0}, {closed_event_.fd(), POLLIN, 0}, {changed.fd(), POLLIN, 0}};
      int n = ::poll(p, 3, ms);
      // EINTR falls through and the loop works out the remaining time again.
      if (n < 0 && errno != EINTR) return base::Fail(base::ErrnoError("poll", errno));
      // Checked after every wake, whatever poll returned.
      if (closed_) return base::Fail(base::ErrClosed);
      // Otherwise a timeout or deadline change loops; a poll that ran out returns 0, and the next
      // round finds no time left and fails.
      if (n > 0 && p[0].revents != 0) return base::Ok();
    }
  }

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int> writes_{0};
  base::Event closed_event_;
  // Set when a deadline changes, so that a waiting Read or Write sees it.
  base::Event read_changed_, write_changed_;
  std::mutex mu_;
  std::optional<base::TimePoint> read_deadline_, write_deadline_;
};

// What a scripted receiver read from the sender after the acknowledgement.
struct ReceivedFile {
  protocol::FileStart start;
  std::string data;
  // Number of FileData messages, which shows how the sender split the content.
  int data_messages = 0;
  // Taken from FileEnd, for the tests to compare with Crc of the expected content.
  uint32_t checksum = 0;
};
struct Received {
  std::vector<ReceivedFile> files;
  std::optional<protocol::TransferComplete> complete;
  std::optional<std::string> error;    // an ErrorMsg from the sender
  std::optional<base::Error> failure;  // the stream broke or made no sense
};

// Reads file messages up to TransferComplete, an ErrorMsg or a failure.
inline Received ReadFiles(net::Conn& conn) {
  Received got;
  for (;;) {
    auto type = protocol::ReadMessageType(conn);
    if (!type) {
      got.failure = type.error();
      return got;
    }
    switch (*type) {
      case protocol::kMsgFileStart: {
        auto fs = protocol::ReadFileStart(conn);
        // The comma expression records the failure and returns what was read so far.
        if (!fs) return got.failure = fs.error(), got;
        got.files.push_back({*fs, "", 0, 0});
        break;
      }
      case protocol::kMsgFileData: {
        auto len = protocol::ReadFileDataLength(conn);
        if (!len) return got.failure = len.error(), got;
        std::string data(*len, '\0');
        auto st = base::ReadFull(conn, {reinterpret_cast<uint8_t*>(data.data()), data.size()});
        if (!st) return got.failure = st.error(), got;
        // Checked after the body is read, so the failure reports the order, not a broken stream.
        if (got.files.empty()) return got.failure = base::Error("data before FileStart"), got;
        got.files.back().data += data;
        got.files.back().data_messages++;
        break;
      }
      case protocol::kMsgFileEnd: {
        auto end = protocol::ReadFileEnd(conn);
        if (!end) return got.failure = end.error(), got;
        if (got.files.empty()) return got.failure = base::Error("FileEnd before FileStart"), got;
        got.files.back().checksum = end->Checksum;
        break;
      }
      case protocol::kMsgTransferComplete: {
        auto tc = protocol::ReadTransferComplete(conn);
        if (!tc) return got.failure = tc.error(), got;
        got.complete = *tc;
        return got;
      }
      case protocol::kMsgError: {
        auto msg = protocol::ReadError(conn);
        if (!msg) return got.failure = msg.error(), got;
        got.error = *msg;
        return got;
      }
      default:
        got.failure = base::Error("unexpected type " + std::to_string(*type));
        return got;
    }
  }
}

// Reads what the sender says last before it closes: an ErrorMsg text, or
// nothing when the stream just ends.
inline std::optional<std::string> ReadClosingError(net::Conn& conn) {
  // A failed read and any other message type alike count as nothing said.
  auto type = protocol::ReadMessageType(conn);
  if (!type || *type != protocol::kMsgError) return std::nullopt;
  auto msg = protocol::ReadError(conn);
  if (!msg) return std::nullopt;
  return *msg;
}

}  // namespace quorvale::transfer::testing
