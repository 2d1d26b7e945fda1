// The sender's race: direct port first, relays after the head start or at
// once when the direct path failed, first connection wins.
#include "transfer/unified_listener.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/tcp.h"
#include "transfer/conn_info.h"
#include "transfer/unified_listener_test_util.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The code serves both as the listener's pairing code and as the source of the relay room name.
constexpr const char* kCode = "482913";

class UnifiedListenerTest : public ::testing::Test {
 protected:
  // relayDelay is the head start the direct path gets before relays are contacted, and pairWait
  // bounds how long a relay attempt waits for its peer.
  std::unique_ptr<UnifiedListener> Make(std::vector<std::string> relays,
                                        base::Duration relayDelay = 300ms,
                                        base::Duration pairWait = 5s) {
    UnifiedListenerConfig c;
    c.Cert = senderCert;
    c.RelayAddrs = std::move(relays);
    c.Code = kCode;
    c.OnStatus = rec.StatusSink();
    c.OnLog = rec.LogSink();
    c.Options.directPort = 0;
    c.Options.relayDelay = relayDelay;
    c.Options.relayHandshakeTimeout = 2s;
    c.Options.relayTimings = ShortRelayTimings(pairWait);
    auto l = NewUnifiedListener(std::move(c));
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(*l) : nullptr;
  }
  // Runs Accept on a thread of its own.
  std::future<base::Result<std::shared_ptr<UnifiedConn>>> AcceptAsync(
      UnifiedListener& l, base::ContextPtr ctx = base::Background()) {
    // Captures the listener by reference, so the listener must outlive the future.
    return std::async(std::launch::async, [&l, ctx] { return l.Accept(ctx); });
  }
  base::Result<DirectConn> DialDirect(UnifiedListener& l) {
    return DirectConnect(base::Background(), "127.0.0.1:" + std::to_string(l.Port()), receiverCert,
                         2s);
  }
  // A loopback address where nothing listens.
  static std::string DeadAddress() {
    // Takes a free loopback port and closes it again, so dialing the address is refused as long as
    // nothing else claims the port.
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    std::string addr = (*l)->Addr();
    (void)(*l)->Close();
    return addr;
  }

  crypto::Certificate senderCert = MakeCert("sender");
  crypto::Certificate receiverCert = MakeCert("receiver");
  Recorder rec;
};

// If the direct connection arrives within the 500 ms head start, the relay is never contacted,
// even after the head start has passed.
TEST_F(UnifiedListenerTest, DirectConnectionWithinTheHeadStartContactsNoRelay) {
  // A bare port stands for the relay: any attempt would show as a connection.
  auto fakeRelay = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fakeRelay);
  auto l = Make({(*fakeRelay)->Addr()}, 500ms);
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  auto receiver = DialDirect(*l);
  ASSERT_TRUE(receiver) << receiver.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  // With no discovery service attached, a direct connection is labelled "direct" and not "LAN".
  EXPECT_EQ((*conn)->Type, "direct") << "no discovery service: direct, not LAN";
  EXPECT_EQ((*conn)->PeerID.String(), protocol::DeviceIDFromCert(receiverCert)->String());
  // PeerAddr is the receiver's own end of the TCP connection.
  EXPECT_EQ((*conn)->PeerAddr, receiver->conn->LocalAddr());
  ExpectBytesFlow(*receiver->conn, **conn, "hello");

  // Past the head start nothing happens either: the race is over.
  std::this_thread::sleep_for(700ms);
  // A 50 ms accept on the bare port fails when no relay attempt dialled it.
  auto [probe, cancel] = base::WithTimeout(base::Background(), 50ms);
  EXPECT_FALSE((*fakeRelay)->Accept(probe)) << "a relay was contacted";
  EXPECT_EQ(rec.PhaseCount("relay"), 0) << rec.Dump();
  EXPECT_EQ(rec.LineCount("━━━━━ 开始等待连接 (LAN 优先, relay 延迟 500ms) ━━━━━"), 1);
  EXPECT_EQ(rec.LineCount("📡 中继服务器已配置: [" + (*fakeRelay)->Addr() + "] (LAN 就绪则不启动)"),
            1);
  // No "not ready" line appears because the direct path won before the head start ended.
  EXPECT_EQ(rec.LineCount("未就绪"), 0);
}

// Nothing happens until the 300 ms head start is over. Then the relay registers, pairs with a
// receiver in the same room, and each step is reported once, in order.
TEST_F(UnifiedListenerTest, RelaysStartAtTheHeadStartAndReportTheirPhasesInOrder) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto l = Make({relay->Addr()}, 300ms);
  ASSERT_TRUE(l);
  auto start = base::Clock::now();
  auto accepted = AcceptAsync(*l);
  ASSERT_TRUE(rec.WaitForPhase("relay_registered")) << rec.Dump();
  // Registration never comes before the head start has elapsed.
  EXPECT_GE(base::Clock::now() - start, 300ms);
  EXPECT_TRUE(rec.WaitForLine("  [Accept] direct 300ms 未就绪, 启动 relay 兜底"));

  auto receiver = ReceiveViaRelay(relay->Addr(), kCode, receiverCert);
  ASSERT_TRUE(receiver) << receiver.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  // The type is "LAN-relay" because the relay sits on a private address; the expected PeerID is
  // the empty ID.
  EXPECT_EQ((*conn)->Type, "LAN-relay") << "127.0.0.1 is a private relay address";
  EXPECT_TRUE(isPrivateAddr(relay->Addr()));
  EXPECT_EQ((*conn)->PeerAddr, relay->Addr());
  EXPECT_EQ((*conn)->PeerID, protocol::DeviceID{});
  ExpectBytesFlow(**receiver, **conn, "over the relay");
  ExpectBytesFlow(**conn, **receiver, "and back");

  EXPECT_EQ(rec.Phases(), (std::vector<std::string>{"relay", "relay_registered", "relay_paired"}));
  for (const auto& st : rec.Statuses()) EXPECT_EQ(st.Address, relay->Addr());
  const std::string tag = "[中继 " + relay->Addr() + "] ";
  // Each relay step is logged once under the relay's tag. The room line shows only the first eight
  // characters of the room name.
  for (const std::string& line : {tag + "加入房间 " + relay::RoomName(kCode).substr(0, 8) + "...",
                                  tag + "配对码已注册, 等待对端", tag + "对端已找到, 开始握手",
                                  tag + "已配对, 开始 TLS 握手", tag + "✅ TLS 加密已建立"}) {
    EXPECT_EQ(rec.LineCount(line), 1) << line << "\n" << rec.Dump();
  }
}

// With a 30 s head start, only the failure of the direct path can start the relays this soon.
TEST_F(UnifiedListenerTest, FailedDirectPathStartsTheRelaysAtOnce) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto l = Make({relay->Addr()}, 30s);
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  std::this_thread::sleep_for(50ms);
  // The test peer closes the direct listener, which makes the direct attempt fail.
  UnifiedListenerTestPeer::CloseDirectListener(*l);
  ASSERT_TRUE(rec.WaitForPhase("relay_registered")) << "long before the head start ends";
  EXPECT_EQ(rec.LineCount("  [Accept] direct 路径失败, 立即启动 relay 兜底"), 1);
  auto receiver = ReceiveViaRelay(relay->Addr(), kCode, receiverCert);
  ASSERT_TRUE(receiver) << receiver.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Type, "LAN-relay");
}

// When no relay is configured, a direct failure is the race's only result. Accept returns it with
// the "direct accept: " prefix and logs no relay configuration line.
TEST_F(UnifiedListenerTest, FailedDirectPathWithoutRelaysEndsTheRace) {
  auto l = Make({});
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  std::this_thread::sleep_for(50ms);
  UnifiedListenerTestPeer::CloseDirectListener(*l);
  ASSERT_EQ(accepted.wait_for(2s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message().starts_with("direct accept: ")) << conn.error().message();
  EXPECT_EQ(rec.LineCount("中继服务器已配置"), 0);
}

// One relay fails at the dial and the other refuses the room with an error frame. Both failures
// are reported, the race stays open, and a later direct connection still wins.
TEST_F(UnifiedListenerTest, FailingRelaysLeaveTheDirectPathWaiting) {
  const std::string dead = DeadAddress();
  relayserver::ServerOptions full;
  full.max_rooms = 0;  // refuses every room with an "error:" frame
  auto refusing = StartRelay(full);
  ASSERT_TRUE(refusing);
  auto l = Make({dead, refusing->Addr()}, 20ms);
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  // Waits for both relay_fail statuses, one per relay.
  ASSERT_TRUE(rec.WaitForPhase("relay_fail", 2)) << rec.Dump();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout) << "direct still pending";

  for (const auto& st : rec.Statuses()) {
    if (st.Phase != "relay_fail") continue;
    SCOPED_TRACE(st.Address);
    if (st.Address == refusing->Addr()) {
      EXPECT_EQ(st.Error, "relay error: too many rooms");
    } else {
      EXPECT_EQ(st.Address, dead);
      EXPECT_TRUE(st.Error.starts_with("dial relay " + dead + ": ")) << st.Error;
    }
  }
  EXPECT_EQ(rec.LineCount("[中继 " + refusing->Addr() + "] 连接失败: relay error: too many rooms"),
            1);

  auto receiver = DialDirect(*l);
  ASSERT_TRUE(receiver) << receiver.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Type, "direct");
}

// With no head start and a 200 ms pair wait, the unpaired relay attempt reports relay_timeout
// carrying the pair-wait error. Close then ends the Accept, which the direct path still held open.
TEST_F(UnifiedListenerTest, PairWaitTimeoutIsReportedAsSuch) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto l = Make({relay->Addr()}, 0ms, 200ms);
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  ASSERT_TRUE(rec.WaitForPhase("relay_timeout")) << rec.Dump();
  auto st = rec.Statuses().back();
  EXPECT_EQ(st.Error, relay::ErrPairWaitTimeout.message());
  (void)l->Close();
  ASSERT_EQ(accepted.wait_for(2s), std::future_status::ready);
}

// Cancelling the caller's context ends Accept within a second with ErrCanceled. The relay attempt
// leaves the room and all attempt threads end, without any failure phase or log line.
TEST_F(UnifiedListenerTest, CancellationEndsTheRaceQuietly) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto l = Make({relay->Addr()}, 0ms);
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto accepted = AcceptAsync(*l, ctx);
  ASSERT_TRUE(rec.WaitForPhase("relay_registered")) << rec.Dump();
  auto cancelledAt = base::Clock::now();
  cancel();
  ASSERT_EQ(accepted.wait_for(2s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrCanceled)) << conn.error().message();
  EXPECT_LT(base::Clock::now() - cancelledAt, 1s);
  // The relay connection goes, and the relay attempt says nothing about it.
  EXPECT_TRUE(Eventually([&] { return relay->Stats().waiting == 0; }));
  EXPECT_TRUE(Eventually([&] { return l->RunningAttempts() == 0; }));
  // The phases stop at registration; cancellation adds neither a phase nor a "connection failed"
  // line.
  EXPECT_EQ(rec.Phases(), (std::vector<std::string>{"relay", "relay_registered"}));
  EXPECT_EQ(rec.LineCount("连接失败"), 0);
}

// Counting descriptors before and after the listener's scope shows that the losing relay attempt
// and the closed connections leave nothing open.
TEST_F(UnifiedListenerTest, FirstConnectionWinsAndTheOthersAreCancelled) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const int fdsBefore = OpenFds();
  {
    auto l = Make({relay->Addr()}, 0ms);
    ASSERT_TRUE(l);
    auto accepted = AcceptAsync(*l);
    // The relay attempt is already waiting in the room before the direct dial, so the race has a
    // real loser.
    ASSERT_TRUE(Eventually([&] { return relay->Stats().waiting == 1; }));
    auto receiver = DialDirect(*l);
    ASSERT_TRUE(receiver) << receiver.error().message();
    auto conn = accepted.get();
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->Type, "direct");
    // The losing relay attempt leaves the room and its thread ends.
    EXPECT_TRUE(Eventually([&] { return relay->Stats().waiting == 0; }));
    EXPECT_TRUE(Eventually([&] { return l->RunningAttempts() == 0; }));
    EXPECT_EQ(rec.PhaseCount("relay_fail"), 0);
    // No relay session was ever paired.
    EXPECT_EQ(relay->Stats().sessions, 0u);
    (void)(*conn)->Close();
    (void)receiver->conn->Close();
  }
  EXPECT_EQ(OpenFds(), fdsBefore) << "descriptors left behind";
}

// A relay pairing whose TLS handshake finishes only after the direct path has won is completed and
// then closed by the sender.
TEST_F(UnifiedListenerTest, ConnectionCompletedAfterTheRaceIsClosed) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto l = Make({relay->Addr()}, 0ms);
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  ASSERT_TRUE(Eventually([&] { return relay->Stats().waiting == 1; }));
  // A receiver pairs through the relay but holds back its TLS handshake.
  auto paired = relay::Client(ShortRelayTimings())
                    .Connect(base::Background(), relay->Addr(), relay::RoomName(kCode), "");
  ASSERT_TRUE(paired) << paired.error().message();
  ASSERT_TRUE(rec.WaitForLine("已配对, 开始 TLS 握手"));
  // Meanwhile the direct path wins.
  auto direct = DialDirect(*l);
  ASSERT_TRUE(direct) << direct.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Type, "direct");

  // The handshake over the relay still completes, and the late connection
  // is closed by the sender.
  auto tls = crypto::NewTLSConfig(receiverCert);
  ASSERT_TRUE(tls);
  (*paired)->SetDeadline(base::Clock::now() + 2s);
  auto late = net::TLSClient(*tls, std::move(*paired));
  ASSERT_TRUE(late) << late.error().message();
  ASSERT_TRUE(rec.WaitForLine("✅ TLS 加密已建立"));
  uint8_t b;
  (*late)->SetReadDeadline(base::Clock::now() + 2s);
  // A read error other than a timeout means the sender closed the late connection; a timeout would
  // mean it was left open.
  auto r = (*late)->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(base::ErrTimeout)) << "the late connection was left open";
}

// RetryRelay fails both before Accept and after Accept has returned, and in neither case does it
// contact a relay.
TEST_F(UnifiedListenerTest, RetryRelayOutsideARace) {
  auto l = Make({});
  ASSERT_TRUE(l);
  auto st = l->RetryRelay("127.0.0.1:1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "RetryRelay: no active session");

  auto accepted = AcceptAsync(*l);
  auto receiver = DialDirect(*l);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(accepted.get());
  st = l->RetryRelay("127.0.0.1:1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "RetryRelay: no active session");
  EXPECT_EQ(rec.PhaseCount("relay"), 0);
}

// With no configured relays, only the direct attempt runs, and a retry adds a relay attempt to the
// running race.
TEST_F(UnifiedListenerTest, RetryRelayJoinsTheRunningRace) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto l = Make({});  // no relays configured: only the retry contacts one
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  // The single running attempt is the direct one.
  ASSERT_TRUE(Eventually([&] { return l->RunningAttempts() == 1; }));
  ASSERT_TRUE(l->RetryRelay(relay->Addr()));
  ASSERT_TRUE(rec.WaitForPhase("relay_registered")) << rec.Dump();
  auto receiver = ReceiveViaRelay(relay->Addr(), kCode, receiverCert);
  ASSERT_TRUE(receiver) << receiver.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Type, "LAN-relay");
}

// A retry of a relay whose attempt still waits in the room replaces that
// attempt: the old connection leaves the room before the new one joins, so
// the two never meet each other there.
TEST_F(UnifiedListenerTest, RetriedRelayNeverWaitsTwiceInOneRoom) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto l = Make({relay->Addr()}, 0ms);
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  ASSERT_TRUE(rec.WaitForPhase("relay_registered")) << rec.Dump();
  ASSERT_EQ(relay->Stats().waiting, 1u);

  for (int retry = 1; retry <= 3; ++retry) {
    SCOPED_TRACE(retry);
    // Each retry replaces the waiting attempt, so registrations grow by one per retry while the
    // room still holds only one waiter.
    ASSERT_TRUE(l->RetryRelay(relay->Addr()));
    ASSERT_TRUE(rec.WaitForPhase("relay_registered", retry + 1)) << rec.Dump();
    auto stats = relay->Stats();
    EXPECT_EQ(stats.waiting, 1u);
    EXPECT_EQ(stats.sessions, 0u) << "two sender connections were paired with each other";
  }
  // The replaced attempts say nothing; the race still waits.
  EXPECT_EQ(rec.PhaseCount("relay_fail"), 0) << rec.Dump();
  // The race is still open after the retries.
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout);

  auto receiver = ReceiveViaRelay(relay->Addr(), kCode, receiverCert);
  ASSERT_TRUE(receiver) << receiver.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  ExpectBytesFlow(**receiver, **conn, "one room, one sender");
  // Exactly one relay session forms, the one between the receiver and the last attempt.
  EXPECT_EQ(relay->Stats().sessions, 1u);
  EXPECT_EQ(rec.PhaseCount("relay_paired"), 1);
}

// Close ends a running race with ErrCanceled; after that, Accept fails at once with ErrClosed and
// the relay attempt leaves its room.
TEST_F(UnifiedListenerTest, CloseEndsARunningRace) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto l = Make({relay->Addr()}, 0ms);
  ASSERT_TRUE(l);
  auto accepted = AcceptAsync(*l);
  ASSERT_TRUE(rec.WaitForPhase("relay_registered"));
  ASSERT_TRUE(l->Close());
  ASSERT_EQ(accepted.wait_for(1s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrCanceled)) << conn.error().message();
  auto again = l->Accept(base::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrClosed)) << again.error().message();
  EXPECT_TRUE(Eventually([&] { return relay->Stats().waiting == 0; }));
}

}  // namespace
}  // namespace quorvale::transfer
