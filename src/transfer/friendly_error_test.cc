#include "transfer/friendly_error.h"

#include <gtest/gtest.h>

#include "base/format.h"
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

}  // namespace
}  // namespace quorvale::transfer
