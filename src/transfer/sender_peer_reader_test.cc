// The sender reads the receiver's messages while it sends: a receiver that
// acknowledges every message never blocks it, a receiver's error ends it at
// once with the receiver's reason, and whatever the reading stopped at is
// answered by the final wait as before.
#include "transfer/sender_peer_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "transfer/sender_test_fixture.h"

namespace quorvale::transfer {
namespace {

using std::chrono::milliseconds;
using testing::Ack;
using testing::Crc;
using testing::PipeConn;
using testing::RandomBytes;
using testing::SenderTest;

base::Status WriteByte(net::Conn& c, uint8_t b) { return base::WriteAll(c, {&b, 1}); }

// A stop that comes while a message is half read waits for its end, so the
// stream stays in step for the final wait.
TEST(ReceiverMessageReader, FinishWaitsForAMessageAlreadyBegun) {
  auto [ours, peer] = PipeConn::Pair();
  ReceiverMessageReader reader(*ours, std::chrono::seconds(10));
  const uint8_t head[] = {protocol::kMsgChunkAck, 0, 0, 0};
  ASSERT_TRUE(base::WriteAll(*peer, head));
  // The body's deadline shows that the reader is inside the message.
  for (int i = 0; i < 10000; ++i) {
    auto d = ours->ReadDeadline();
    if (d && *d > base::Clock::now() + std::chrono::seconds(5)) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  auto finished = std::async(std::launch::async, [&reader] { return reader.Finish(); });
  EXPECT_EQ(finished.wait_for(milliseconds(50)), std::future_status::timeout);
  const uint8_t rest[] = {0, 0, 0, 0, 9, protocol::kMsgTransferAck};
  ASSERT_TRUE(base::WriteAll(*peer, rest));
  auto left = finished.get();
  EXPECT_FALSE(left.error);
  if (!left.type) {
    ours->SetReadDeadline(base::Clock::now() + std::chrono::seconds(5));
    left.type = protocol::ReadMessageType(*ours).value_or(0);
  }
  EXPECT_EQ(*left.type, protocol::kMsgTransferAck);
}

// A connected TCP pair on loopback whose buffers are small from the start:
// shrinking them after the connection exists would leave a window already
// offered larger than the buffer, and the kernel would drop and resend.
std::pair<int, int> SmallBufferTCPFds(int bytes) {
  auto small = [bytes](int fd) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return fd;
  };
  int l = small(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(l, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  int c = small(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
  int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);  // inherits the listener's sizes
  if (a < 0) std::abort();
  close(l);
  return {a, c};
}

// Both ends of a TLS connection over such a pair.
std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> SmallBufferTLSPair(int bytes) {
  auto [a, c] = SmallBufferTCPFds(bytes);
  auto cert = net::testing::MakeTestCert();
  auto server = std::async(std::launch::async, [&, a = a]() -> std::unique_ptr<net::Conn> {
    auto tls =
        net::TLSServer(net::testing::MakeTestContext(&cert), std::make_unique<net::TCPConn>(a));
    return tls ? std::move(*tls) : nullptr;
  });
  auto client =
      net::TLSClient(net::testing::MakeTestContext(nullptr), std::make_unique<net::TCPConn>(c));
  std::unique_ptr<net::Conn> ours = server.get();
  if (!client) return {};
  return {std::move(ours), std::move(*client)};
}

std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> SmallBufferSocketPair(int bytes) {
  auto [a, b] = PipeConn::Pair();
  for (int fd : {a->NativeFd(), b->NativeFd()}) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return {std::move(a), std::move(b)};
}

// A receiver that writes a chunk acknowledgement and a heartbeat after every
// FileData and reads on only when they are written, as the real one does
// with its write lock. If the sender did not read them until the end, both
// directions' buffers would fill and each side would wait on the other until
// the write limit.
TEST_F(SenderTest, ReceiverAcknowledgingEveryMessageNeverBlocksTheSender) {
  const std::string content = RandomBytes(8 << 20, 5);
  Write("d/big", content);
  struct Case {
    const char* name;
    std::function<std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>>()> pair;
  };
  const Case cases[] = {
      {"socketpair", [] { return SmallBufferSocketPair(4096); }},
      {"TLS over loopback", [] { return SmallBufferTLSPair(4096); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderOptions options = Fast();
    options.chunk_size = 2048;  // many messages, each acknowledged
    options.write_timeout = std::chrono::seconds(20);
    auto* sender = MakeSender({Path("d")}, options);
    ASSERT_TRUE(sender);
    auto [ours, peer] = c.pair();
    ASSERT_TRUE(ours && peer);
    peer->SetDeadline(base::Clock::now() + std::chrono::seconds(20));
    StartOn(*sender, std::move(ours));

    auto m = protocol::ReadManifest(*peer);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(protocol::WriteManifestAckV2(*peer, Ack(1)));
    std::string got;
    int64_t acks = 0;
    uint32_t checksum = 0;
    std::vector<uint8_t> buf;
    for (bool done = false; !done;) {
      auto type = protocol::ReadMessageType(*peer);
      ASSERT_TRUE(type) << type.error().message();
      switch (*type) {
        case protocol::kMsgFileStart:
          ASSERT_TRUE(protocol::ReadFileStart(*peer));
          break;
        case protocol::kMsgFileData: {
          auto len = protocol::ReadFileDataLength(*peer);
          ASSERT_TRUE(len);
          buf.resize(*len);
          ASSERT_TRUE(base::ReadFull(*peer, buf));
          got.append(buf.begin(), buf.end());
          ASSERT_TRUE(protocol::WriteChunkAck(*peer, static_cast<int64_t>(got.size())));
          ASSERT_TRUE(WriteByte(*peer, protocol::kMsgHeartbeat));
          acks++;
          break;
        }
        case protocol::kMsgFileEnd: {
          auto end = protocol::ReadFileEnd(*peer);
          ASSERT_TRUE(end);
          checksum = end->Checksum;
          break;
        }
        case protocol::kMsgTransferComplete:
          ASSERT_TRUE(protocol::ReadTransferComplete(*peer));
          ASSERT_TRUE(protocol::WriteTransferAck(*peer, 1, static_cast<int64_t>(got.size())));
          done = true;
          break;
        default:
          FAIL() << "unexpected type " << int(*type);
      }
    }
    auto result = Result();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(acks, static_cast<int64_t>(content.size() / 2048));
    EXPECT_TRUE(got == content);
    EXPECT_EQ(checksum, Crc(content));
  }
}

// The receiver gives up in the middle of a large file. Whether it still
// reads what arrives or not, the sender ends with the receiver's reason; when
// it stops reading, at once instead of waiting on a full buffer until its
// write limit.
TEST_F(SenderTest, ReceiverErrorEndsTheSendAtOnce) {
  Write("d/big", RandomBytes(32 << 20, 6));
  for (bool receiver_reads_on : {false, true}) {
    SCOPED_TRACE(receiver_reads_on ? "receiver reads on" : "receiver stops reading");
    SenderOptions options = Fast();
    options.write_timeout = std::chrono::seconds(25);
    auto* sender = MakeSender({Path("d")}, options);
    ASSERT_TRUE(sender);
    auto peer = Start(*sender);
    ASSERT_TRUE(protocol::ReadManifest(*peer));
    ASSERT_TRUE(protocol::WriteManifestAckV2(*peer, Ack(1)));
    ASSERT_TRUE(WaitForLog("  [传输] 发送文件 1/1: d/big (32.00 MB)"));
    ASSERT_TRUE(protocol::WriteError(*peer, "receiver error: no space left on device"));
    std::jthread drain;
    if (receiver_reads_on) {
      drain = std::jthread([&peer] {
        std::vector<uint8_t> sink(1 << 16);
        while (peer->Read(sink)) {
        }
      });
    }
    auto result = Result();
    ASSERT_FALSE(result);
    if (receiver_reads_on) {
      // Without a full buffer to wait on, a sender whose reading thread is
      // not scheduled in time may finish the file first; the reason still
      // comes through, from the final wait.
      EXPECT_TRUE(
          result.error().message().ends_with("peer error: receiver error: no space left on device"))
          << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(),
                "send file d/big: peer error: receiver error: no space left on device");
    }
    peer->Close();
  }
}

}  // namespace
}  // namespace quorvale::transfer
