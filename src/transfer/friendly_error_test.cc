/*
 * Checks FriendlyError against a table of error texts, notifyPeerDisconnect on an in-memory pipe
 * whose write deadline can be read back, and notifyPeerAndDrain over a real loopback TCP
 * connection, where unread bytes at close make the kernel reset the connection. The drain tests
 * run a peer thread that keeps sending while the failing side notifies, then observe what that
 * peer reads afterwards and how long the drain took.
 */
#include "transfer/friendly_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "net/tcp.h"
#include "protocol/messages.h"
#include "transfer/sender_test_util.h"

namespace quorvale::transfer {
namespace {

using base::Error;

TEST(FriendlyError, Table) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::string want;
  };
  // Several texts match more than one rule and pin the order: cancel beats unconfirmed, EOF beats
  // reset, and the "(check: " advice beats deadline exceeded.
  const Case cases[] = {
      {"no error", std::nullopt, ""},
      {"cancel kept as is", Error("sender cancelled"), "sender cancelled"},
      {"cancel wins over unconfirmed",
       Error("transfer unconfirmed: all 3 files sent but no ack from receiver: peer error: "
             "receiver cancelled"),
       "transfer unconfirmed: all 3 files sent but no ack from receiver: peer error: receiver "
       "cancelled"},
      {"unconfirmed", Error("transfer unconfirmed: total timeout 1m0s reached (heartbeats=0)"),
       "transfer unconfirmed (files sent, no confirmation from receiver)"},
      {"wrapped end of stream", Error::WithCause("read manifest ack", base::ErrEOF),
       "peer disconnected"},
      {"unexpected EOF text", base::Wrap("read file", base::ErrUnexpectedEOF), "peer disconnected"},
      {"EOF wins over reset", Error("EOF after connection reset"), "peer disconnected"},
      {"reset", base::Wrap("send file a: write", base::ErrConnReset),
       "connection reset by peer (peer may have exited)"},
      {"broken pipe", base::Wrap("write", base::ErrBrokenPipe),
       "connection lost (peer may have exited)"},
      {"i/o timeout", base::Wrap("read msg type", base::ErrTimeout),
       "connection timed out (network may be down)"},
      {"deadline exceeded", Error("context deadline exceeded"),
       "connection timed out (network may be down)"},
      {"no way to the sender keeps its advice",
       Error("connect: connection failed: search sender: context deadline exceeded (check: 1. "
             "sender is running with correct code 2. both on same network or relay available)"),
       "connect: connection failed: search sender: context deadline exceeded (check: 1. sender is "
       "running with correct code 2. both on same network or relay available)"},
      {"closed", base::Wrap("send manifest", base::ErrClosed), "connection closed"},
      {"refused", base::Wrap("dial", base::ErrConnRefused), "connection refused"},
      {"anything else", Error("checksum mismatch: expected 00000001, got 00000002"),
       "checksum mismatch: expected 00000001, got 00000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FriendlyError(c.err), c.want);
  }
}

TEST(NotifyPeerDisconnect, WritesErrorMessageWithShortDeadline) {
  auto [ours, peer] = testing::PipeConn::Pair();
  auto before = base::Clock::now();
  notifyPeerDisconnect(ours.get(), "sender error: peer disconnected");
  ASSERT_TRUE(ours->WriteDeadline().has_value());
  // The deadline must lie between the clock before the call and after it, each plus the timeout.
  EXPECT_GE(*ours->WriteDeadline(), before + kNotifyPeerTimeout);
  EXPECT_LE(*ours->WriteDeadline(), base::Clock::now() + kNotifyPeerTimeout);
  auto type = protocol::ReadMessageType(*peer);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, protocol::kMsgError);
  auto msg = protocol::ReadError(*peer);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "sender error: peer disconnected");

  // A closed or missing connection is not an error for the caller.
  ASSERT_TRUE(ours->Close());
  notifyPeerDisconnect(ours.get(), "sender cancelled");
  notifyPeerDisconnect(nullptr, "sender cancelled");
}

// Both ends of a TCP connection on loopback.
std::pair<std::unique_ptr<net::TCPConn>, std::unique_ptr<net::TCPConn>> TCPPair() {
  // Port 0 lets the system pick a free port; on any failure an empty pair comes back and the
  // callers' ASSERT stops the test.
  auto listener = net::ListenTCP("127.0.0.1:0");
  if (!listener) return {};
  auto dialed = net::DialTCP(base::Background(), (*listener)->Addr());
  auto accepted = (*listener)->Accept();
  if (!dialed || !accepted) return {};
  // The accepted end becomes the failing side and the dialed end the peer.
  return {std::move(*accepted), std::move(*dialed)};
}

// The failing side stops reading while its peer is still sending. Closing
// with those bytes unread would reset the connection: the peer's writes
// would fail and the message would be lost. With the drain the peer writes
// on, ends its side, and then reads the message.
TEST(NotifyPeerAndDrain, TheReasonReachesAPeerThatIsStillSending) {
  auto [failing, peer] = TCPPair();
  ASSERT_TRUE(failing && peer);
  // Bounds every blocking call of the peer so a broken drain fails the test instead of hanging it.
  peer->SetDeadline(base::Clock::now() + std::chrono::seconds(20));
  base::Status writes;
  std::optional<std::string> reason;
  std::optional<base::Error> then;
  std::thread sending([&, &peer = peer] {
    std::vector<uint8_t> chunk(64 * 1024, 'x');
    // 128 chunks of 64 KiB, 8 MiB in all, exceed what socket buffers hold, so these writes succeed
    // only if the failing side keeps reading.
    for (int i = 0; i < 128 && writes; ++i) writes = base::WriteAll(*peer, chunk);
    (void)peer->CloseWrite();
    std::vector<uint8_t> skip(64 * 1024);
    reason = testing::ReadClosingError(*peer);
    auto more = peer->Read(skip);
    // After the message the next read must be a clean end of stream, not a reset.
    if (!more) then = more.error();
  });
  std::vector<uint8_t> first(1000);
  // The failing side reads a little, then stops while the peer is still sending.
  ASSERT_TRUE(base::ReadFull(*failing, first));
  notifyPeerAndDrain(*failing, "receiver error: no space left on device",
                     {.notify = std::chrono::seconds(2), .drain = std::chrono::seconds(10)});
  (void)failing->Close();
  sending.join();
  EXPECT_TRUE(writes) << writes.error().message();
  EXPECT_EQ(reason, "receiver error: no space left on device");
  ASSERT_TRUE(then);
  EXPECT_TRUE(then->Is(base::ErrEOF)) << then->message();
}

// A peer that never ends its side holds the close back only as long as the
// drain allows; a connection already closed ends it at once.
TEST(NotifyPeerAndDrain, BoundedByTheDrainTime) {
  auto [failing, peer] = TCPPair();
  ASSERT_TRUE(failing && peer);
  peer->SetDeadline(base::Clock::now() + std::chrono::seconds(20));
  std::atomic<bool> stop{false};
  std::thread sending([&, &peer = peer] {
    std::vector<uint8_t> chunk(64 * 1024, 'x');
    // This peer never ends its side, so only the drain deadline can stop the drain loop.
    while (!stop && base::WriteAll(*peer, chunk)) {
    }
  });
  const auto start = base::Clock::now();
  std::mutex write_mu;
  notifyPeerAndDrain(*failing, "sender cancelled",
                     {.notify = std::chrono::seconds(2), .drain = std::chrono::milliseconds(300)},
                     &write_mu);
  const auto took = base::Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The write mutex must be free again once the call returns.
  EXPECT_TRUE(write_mu.try_lock());  // released again
  write_mu.unlock();
  stop = true;
  (void)failing->Close();
  sending.join();

  const auto again = base::Clock::now();
  // The write fails on the closed connection, so the function returns before draining, well under
  // a second.
  notifyPeerAndDrain(*failing, "sender cancelled");
  EXPECT_LT(base::Clock::now() - again, std::chrono::seconds(1));
}

}  // namespace
}  // namespace quorvale::transfer
