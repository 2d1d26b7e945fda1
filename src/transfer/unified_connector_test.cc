// The receiver's connector on loopback: the given address, the parallel
// dial, the timing of the two failure messages and the invitation hook. The
// discovery service is an offline stand-in that is never started; relays
// are in connector_relay_test.cc, a real search in connector_netns_test.cc.
#include "transfer/unified_connector.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/io.h"
#include "discovery/test_support.h"
#include "net/tcp.h"
#include "transfer/connector_test_util.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using base::Background;
using testutil::DeadPort;
using testutil::DirectSender;
using Steady = std::chrono::steady_clock;

// The pairing code every connector in these tests is built with; the invitation test checks an
// invite's LocalCode against it, so "654321" is the mismatch and kCode the match.
constexpr const char* kCode = "123456";

// The fixture is built with kCode and supplies the status recorder statuses_, the log recorder
// log_ and the discovery service offline_ that the tests read.
class ConnectorTest : public testutil::ConnectorFixture {
 protected:
  ConnectorTest() : ConnectorFixture(kCode) {}
  // Builds a connector that will dial directAddr ("" for none); tune, when given, adjusts the
  // ConnectorOptions first, and the second fixture argument is always left empty here.
  std::shared_ptr<UnifiedConnector> Make(const std::string& directAddr,
                                         const std::function<void(ConnectorOptions&)>& tune = {}) {
    return ConnectorFixture::Make(directAddr, {}, tune);
  }
};

// Accepts TCP connections (the system does, through its backlog) but never
// speaks TLS: a dial to it hangs until its context ends.
struct MuteServer {
  std::unique_ptr<net::TCPListener> listener;
  MuteServer() {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    if (l) listener = std::move(*l);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(listener->Port()); }
};

// A default-constructed Cert is enough to make device-ID derivation fail, so construction is
// refused with the "get device ID: " prefix.
TEST_F(ConnectorTest, AnUnusableCertificateIsRefused) {
  UnifiedConnectorConfig config;
  config.Code = kCode;
  auto c = NewUnifiedConnector(std::move(config));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("get device ID: ")) << c.error().message();
}

TEST_F(ConnectorTest, GivenAddressForms) {
  DirectSender sender;
  const std::string port = std::to_string(sender.Port());
  // The context is cancelled before any case runs, so a case with live == false fails at its dial
  // at once and only its error text and dialled address are checked.
  auto [cancelled, cancel] = base::WithCancel(Background());
  cancel();
  struct Case {
    std::string given;
    bool live;  // false: dialled with an ended context, which fails at once
    std::string want;
    std::string wantErr;  // prefix; empty: connects
    std::string dialled;  // where the failed dial went, when it got that far
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true, "tcp://127.0.0.1:" + port, "", ""},
      {"tcp://127.0.0.1:" + port, true, "tcp://127.0.0.1:" + port, "", ""},
      {"[::1]:" + port, true, "tcp://[::1]:" + port, "", ""},
      {"127.0.0.1", false, "tcp://127.0.0.1:23000",
       "direct connect to tcp://127.0.0.1:23000: dial: ", "127.0.0.1:23000"},
      // The prefix without a port: the text stays as given, the dial adds
      // the port.
      {"tcp://127.0.0.1", false, "tcp://127.0.0.1",
       "direct connect to tcp://127.0.0.1: dial: ", "127.0.0.1:23000"},
      {"[::1]", false, "tcp://[::1]", "direct connect to tcp://[::1]: dial: ", "[::1]:23000"},
      // Without brackets the address cannot be split: it never reaches the
      // network.
      {"::1", true, "tcp://::1", "direct connect to tcp://::1: dial: ", ""},
      {"::1:" + port, true, "tcp://::1:" + port, "direct connect to tcp://::1:" + port + ": ", ""},
      {"", true, "", "no direct address specified", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto connector = Make(c.given);
    // Statuses are counted before each dial so that exactly one new "direct" status, with index
    // and total 0, can be required per case.
    const size_t before = statuses_.All().size();
    auto conn = connector->ConnectByDirectAddr(c.live ? Background() : cancelled);
    auto reported = statuses_.All();
    // Only the empty address has an empty want: it fails before any status is reported.
    if (!c.want.empty()) {
      ASSERT_EQ(reported.size(), before + 1);
      EXPECT_EQ(reported.back().Phase, "direct");
      EXPECT_EQ(reported.back().Address, c.want);
      EXPECT_EQ(reported.back().Index, 0);
      EXPECT_EQ(reported.back().Total, 0);
    }
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().message().starts_with(c.wantErr)) << conn.error().message();
      // The error must name the host:port actually dialled, which shows the default port was
      // added.
      if (!c.dialled.empty()) {
        EXPECT_NE(conn.error().message().find(c.dialled), std::string::npos)
            << conn.error().message();
      }
      continue;
    }
    // A failure on a bracketed IPv6 address is accepted when the error names [::1].
    if (!conn && c.given.starts_with("[::1]")) {
      // No IPv6 loopback here.
      EXPECT_NE(conn.error().message().find("[::1]"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->PeerAddr, c.want);
    EXPECT_EQ((*conn)->Type, "LAN");  // loopback counts as private
    EXPECT_EQ((*conn)->PeerID, sender.ID());
  }
}

// The mute server holds the direct dial until directAddrLimit (300ms); the local search must start
// only after that, so its first log line appears between 290ms and 800ms.
TEST_F(ConnectorTest, AGivenAddressThatHangsCostsAtMostItsLimit) {
  MuteServer mute;
  auto connector = Make(mute.Addr(), [](ConnectorOptions& o) {
    o.directAddrLimit = 300ms;
    o.localLimit = 100ms;
    o.relayDelay = 1s;
  });
  const auto start = Steady::now();
  // Connect runs on its own thread so the time of the third log line can be measured while it is
  // still running.
  auto done = std::async(std::launch::async, [&] { return connector->Connect(Background()); });
  ASSERT_TRUE(log_.WaitFor("搜索局域网...")) << "the local network was never tried";
  const auto took = Steady::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 800ms);
  auto result = done.get();
  ASSERT_FALSE(result);

  auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  // Log order is the attempt at the given address, its failure with the wrapped dial error, then
  // the start of the local search.
  EXPECT_EQ(lines[0], "尝试直连指定地址: " + mute.Addr());
  EXPECT_TRUE(lines[1].starts_with("直连失败: direct connect to tcp://" + mute.Addr() + ": dial: "))
      << lines[1];
  EXPECT_EQ(lines[2], "搜索局域网...");
}

// With a sender answering at the given address, Connect returns that connection and the log holds
// only the attempt and its success, so no local search is started.
TEST_F(ConnectorTest, AGivenAddressThatAnswersIsTakenAtOnce) {
  DirectSender sender;
  auto connector = Make(sender.Addr());
  auto conn = connector->Connect(Background());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->PeerAddr, "tcp://" + sender.Addr());
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"尝试直连指定地址: " + sender.Addr(), "直连成功"}));
}

// Three found addresses, one hanging, one refused, one live: the live one must win well within the
// 5s limit, which it could not if the dials ran one after another behind the mute server.
TEST_F(ConnectorTest, FoundAddressesAreDialledInParallel) {
  DirectSender sender;
  MuteServer mute;
  const std::string dead = "tcp://127.0.0.1:" + std::to_string(DeadPort());
  const std::string live = "tcp://" + sender.Addr();
  auto connector = Make("");
  const std::vector<std::string> addresses = {"tcp://" + mute.Addr(), dead, live};
  const auto start = Steady::now();
  auto conn = connector->tryDirectConnectWithTimeout(Background(), addresses, 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  // The hanging first address did not hold up the others.
  EXPECT_LT(Steady::now() - start, 1500ms);
  EXPECT_EQ((*conn)->Type, "LAN");
  EXPECT_EQ((*conn)->PeerAddr, live);
  EXPECT_EQ((*conn)->PeerID, sender.ID());

  // Each parallel dial reports one "direct" status with its 1-based position and a total of 3;
  // they are sorted because parallel dials may report in any order.
  auto dials = statuses_.Phase("direct");
  ASSERT_EQ(dials.size(), 3u);
  std::sort(dials.begin(), dials.end(), [](auto& a, auto& b) { return a.Index < b.Index; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dials[i].Index, i + 1);
    EXPECT_EQ(dials[i].Total, 3);
    EXPECT_EQ(dials[i].Address, addresses[i]);
  }
}

// A sender reachable at two addresses: the sender must take the very
// connection the receiver keeps, so only one of them may complete a
// handshake. With both handshaking at once the sender could queue the other.
TEST_F(ConnectorTest, TwoAddressesOfOneSenderGiveItOneConnection) {
  // Five rounds, since a second handshake would only sometimes reach the sender first.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    DirectSender sender;
    const std::string port = std::to_string(sender.Port());
    auto connector = Make("");
    // Both addresses use the sender's one port, so either dial can reach the same sender.
    auto conn = connector->tryDirectConnectWithTimeout(
        Background(), {"tcp://127.0.0.1:" + port, "tcp://127.0.0.2:" + port}, 5s);
    ASSERT_TRUE(conn) << conn.error().message();

    // The sender accepts the connection that completed its handshake; a "ping" written on the
    // receiver's kept connection and read here proves the two are the same connection.
    auto accepted = sender.listener->Accept(Background());
    ASSERT_TRUE(accepted) << accepted.error().message();
    const char ping[] = "ping";
    ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>(ping), 4}));
    uint8_t got[4] = {};
    // The read deadline makes a mismatched connection fail the test after 2s instead of blocking.
    accepted->conn->SetReadDeadline(base::Clock::now() + 2s);
    ASSERT_TRUE(base::ReadFull(*accepted->conn, got));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "ping");

    // A second Accept must run out its 300ms: no other handshaken connection is queued at the
    // sender.
    auto [ctx, cancel] = base::WithTimeout(Background(), 300ms);
    auto second = sender.listener->Accept(ctx);
    EXPECT_FALSE(second) << "a second handshaken connection reached the sender";
  }
}

TEST_F(ConnectorTest, ParallelDialFailures) {
  MuteServer mute;
  const std::string dead1 = "127.0.0.1:" + std::to_string(DeadPort());
  const std::string dead2 = "127.0.0.1:" + std::to_string(DeadPort());
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    base::Duration limit;
    std::string wantPart;
  };
  // Worked cases: an empty list fails at once, two refused ports fail with "connection refused",
  // and the mute server runs out its 200ms limit with "context deadline exceeded".
  const Case cases[] = {
      {"none", {}, 1s, "no addresses to connect"},
      {"all refused", {dead1, dead2}, 1s, "connection refused"},
      {"limit", {mute.Addr()}, 200ms, "context deadline exceeded"},
  };
  auto connector = Make("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Steady::now();
    auto conn = connector->tryDirectConnectWithTimeout(Background(), c.addresses, c.limit);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find(c.wantPart), std::string::npos) << conn.error().message();
    // Every failure must come within 500ms of its limit.
    EXPECT_LT(Steady::now() - start, c.limit + 500ms);
  }
}

TEST_F(ConnectorTest, TheFailureMessageFollowsTheHeadStart) {
  struct Case {
    const char* name;
    base::Duration searchLimit, relayDelay;
    std::string want;
    base::Duration atLeast, below;
  };
  // The search ends at searchLimit; at 100ms, before a 1s relay delay, the generic message is
  // returned, while at 300ms, past a 50ms delay, the message carries the search's error.
  const Case cases[] = {
      {"local network failed within the head start", 100ms, 1s,
       "unable to connect (check: 1. sender is running 2. both on same network 3. firewall not "
       "blocking)",
       90ms, 800ms},
      {"local network failed after the head start", 300ms, 50ms,
       "connection failed: search sender: context deadline exceeded (check: 1. sender is running "
       "with correct "
       "code 2. both on same network or relay available)",
       290ms, 900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log recorder is shared across cases, so it is emptied before each one.
    log_.Clear();
    // The search ends first: the local network's error is the search's.
    auto connector = Make("", [&](ConnectorOptions& o) {
      o.localLimit = 5s;
      o.searchLimit = c.searchLimit;
      o.relayDelay = c.relayDelay;
    });
    const auto start = Steady::now();
    auto conn = connector->Connect(Background());
    const auto took = Steady::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.want);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    // Both cases log the search's deadline error, and with no relay configured no relay line may
    // appear.
    EXPECT_TRUE(log_.Has("局域网发现失败: search sender: context deadline exceeded"));
    EXPECT_FALSE(log_.Has("中继")) << "no relay is configured";
  }
}

// Limits of 5s keep the search running, so only the caller's cancellation can end Connect within
// 500ms, and its error must be the context's own.
TEST_F(ConnectorTest, CancellingTheCallerEndsTheWaitWithItsError) {
  auto connector = Make("", [](ConnectorOptions& o) {
    o.localLimit = 5s;
    o.searchLimit = 5s;
  });
  auto [ctx, cancel] = base::WithCancel(Background());
  // ctx is captured by value so the thread keeps its own reference to the context.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return connector->Connect(ctx); });
  // Cancelling only after the search has started tests the wait, not the setup.
  ASSERT_TRUE(log_.WaitFor("开始搜索发送方 (主动搜索 + 等待邀请)..."));
  const auto start = Steady::now();
  cancel();
  auto conn = done.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "context canceled");
  EXPECT_LT(Steady::now() - start, 500ms);
}

TEST_F(ConnectorTest, TheSearchFailsWithTheLastError) {
  // With searchLimit 150ms and nothing to find, ConnectByLocalDiscovery returns the search's
  // deadline error wrapped as "search sender".
  auto connector = Make("", [](ConnectorOptions& o) { o.searchLimit = 150ms; });
  auto conn = connector->ConnectByLocalDiscovery(Background());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "search sender: context deadline exceeded");
}

// The invitation hook, driven the way the discovery service calls it.
TEST_F(ConnectorTest, OnlyAnInvitationWithTheCodeIsFollowed) {
  DirectSender sender;
  // A hook installed before the connector counts its calls, to show that the connector puts it
  // back afterwards.
  std::atomic<int> earlierHook{0};
  offline_.service->SetInviteReceivedCallback(
      [&](const discovery::MulticastMessage&) { ++earlierHook; });
  auto connector = Make("", [](ConnectorOptions& o) {
    o.localLimit = 5s;
    o.searchLimit = 5s;
  });
  auto done = std::async(std::launch::async,
                         [&] { return connector->ConnectByLocalDiscovery(Background()); });
  // The connector's own hook is in place once the search has logged its start, so it is read only
  // then.
  ASSERT_TRUE(log_.WaitFor("开始搜索发送方 (主动搜索 + 等待邀请)..."));
  auto hook = offline_.service->GetInviteReceivedCallback();
  ASSERT_TRUE(hook);

  // An invite for "654321" is logged as a code mismatch and ignored; the search must still be
  // running 200ms later.
  discovery::MulticastMessage invite;
  invite.Alias = "laptop";
  invite.Type = "invite";
  invite.LocalCode = "654321";
  invite.Addresses = {"tcp://" + sender.Addr()};
  hook(invite);
  ASSERT_TRUE(log_.WaitFor("  [invite] 配对码不匹配, 忽略 (期望=123456, 收到=654321)"));
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the search goes on";

  // The same invite with the right code makes the search dial its one address and return that
  // connection.
  invite.LocalCode = kCode;
  hook(invite);
  hook(invite);  // finds the slot taken: dropped without waiting
  auto conn = done.get();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->PeerAddr, "tcp://" + sender.Addr());
  EXPECT_EQ((*conn)->Type, "LAN");
  EXPECT_TRUE(log_.Has("  [invite] 收到发送端邀请: laptop (地址: [tcp://" + sender.Addr() + "])"));
  EXPECT_TRUE(log_.Has("通过invite发现发送方, 尝试连接 1 个地址..."));

  // The hook in place before is back.
  offline_.service->GetInviteReceivedCallback()(invite);
  // A count of 1 means the three invites passed to the connector's hook never reached the earlier
  // hook; only the direct call afterwards did.
  EXPECT_EQ(earlierHook.load(), 1);
}

}  // namespace
}  // namespace quorvale::transfer
