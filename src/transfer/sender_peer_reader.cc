#include "transfer/sender_peer_reader.h"

#include "base/format.h"
#include "protocol/messages.h"
#include "protocol/wire_io.h"

namespace quorvale::transfer {

ReceiverMessageReader::ReceiverMessageReader(net::Conn& conn, base::Duration body_timeout)
    : conn_(conn), body_timeout_(body_timeout), thread_([this] { Run(); }) {}

ReceiverMessageReader::~ReceiverMessageReader() { Abort(); }

base::Error ReceiverMessageReader::PeerError() const {
  return left_.error.value_or(base::Error("peer error"));
}

ReceiverMessageReader::Leftover ReceiverMessageReader::Finish() {
  Stop(true);
  return left_;
}

void ReceiverMessageReader::Abort() { Stop(false); }

void ReceiverMessageReader::Stop(bool at_boundary) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (!at_boundary) aborted_ = true;
    // A body already begun keeps its own deadline unless the stream is given
    // up on; a wait for the next type byte ends now.
    if (aborted_ || !in_body_) conn_.SetReadDeadline(base::Clock::now());
  }
  thread_.join();
}

bool ReceiverMessageReader::StopRequested() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void ReceiverMessageReader::Run() {
  // Marks the body of a message, which is read to its end even when a stop
  // between messages is asked for meanwhile.
  auto body = [this](bool inside) {
    std::lock_guard lock(mu_);
    in_body_ = inside;
    if (inside && !aborted_) conn_.SetReadDeadline(base::Clock::now() + body_timeout_);
  };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // A receiver may stay silent for as long as the files take.
      conn_.SetReadDeadline(std::nullopt);
    }
    auto type = protocol::ReadMessageType(conn_);
    if (!type) {
      // After a stop the failure is the stop's own deadline: nothing was read.
      if (!StopRequested()) left_.error = base::Errorf("read msg type: %w", type.error());
      return;
    }
    switch (*type) {
      case protocol::kMsgHeartbeat:
        break;
      case protocol::kMsgChunkAck: {
        body(true);
        auto bytes = protocol::ReadI64(conn_);
        body(false);
        if (!bytes) {
          left_.error = base::Errorf("drain ChunkAck: %w", bytes.error());
          return;
        }
        break;
      }
      case protocol::kMsgError: {
        body(true);
        auto msg = protocol::ReadError(conn_);
        body(false);
        left_.error = msg ? base::Errorf("peer error: %s", *msg)
                          : base::Errorf("peer error (failed to read details): %w", msg.error());
        peer_failed_.store(true, std::memory_order_release);
        // The receiver has given up: a write waiting for it to read ends now.
        conn_.SetWriteDeadline(base::Clock::now());
        return;
      }
      default:
        left_.type = *type;
        return;
    }
  }
}

}  // namespace quorvale::transfer
