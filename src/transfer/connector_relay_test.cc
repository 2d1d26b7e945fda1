// The connector's relay path against the relay server run in this process
// on 127.0.0.1; the sender's end is played with the relay client and a TLS
// server over the paired stream.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/io.h"
#include "crypto/tls_config.h"
#include "discovery/test_support.h"
#include "net/tls.h"
#include "relay/client.h"
#include "relay/room.h"
#include "server.h"
#include "transfer/connector_test_util.h"
#include "transfer/unified_connector.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using base::Background;
using testutil::DeadPort;
using testutil::MakeCert;
using Steady = std::chrono::steady_clock;

// The pairing code both sides share: the fixture is built with it, and each RelaySender joins the
// room that relay::RoomName derives from it.
constexpr const char* kCode = "424242";

// Port 0 lets the system choose a free port, which Addr() reads back. On failure the test is
// marked failed and null is returned, so each caller must ASSERT on the result before using it.
std::unique_ptr<relayserver::Server> StartRelay() {
  relayserver::ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.workers = 1;
  auto s = relayserver::Server::Start(std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// The sender's side over a relay: joins the room of `code` and, unless told
// not to, runs the TLS server over the pair and echoes one line.
struct RelaySender {
  // kEcho runs the TLS server and echoes five bytes. kCloseAfterPairing closes the paired stream
  // at once, so the connector's TLS client handshake fails.
  enum class Mode { kEcho, kCloseAfterPairing };
  // The sender's outcome. get() waits for the task, and a future from std::async also blocks in
  // its destructor, so a test never leaves the task running.
  std::future<base::Status> done;

  // Everything is captured by copy because the task outlives the constructor. Background() means
  // only the relay's own limits end the pairing wait.
  RelaySender(const std::string& relayAddr, const std::string& code, Mode mode) {
    done = std::async(std::launch::async, [=]() -> base::Status {
      auto paired =
          relay::ConnectWithEvents(Background(), relayAddr, relay::RoomName(code), "", nullptr);
      if (!paired) return base::Fail(paired.error());
      if (mode == Mode::kCloseAfterPairing) return (*paired)->Close();
      auto tls = crypto::NewTLSConfig(MakeCert("sender"));
      if (!tls) return base::Fail(tls.error());
      (*paired)->SetDeadline(base::Clock::now() + 5s);
      auto conn = net::TLSServer(*tls, std::move(*paired));
      if (!conn) return base::Fail(conn.error());
      // Five bytes match the "hello" the test writes. ReadFull waits for all of them before they
      // are written back.
      uint8_t buf[5];
      if (auto st = base::ReadFull(**conn, buf); !st) return st;
      return base::WriteAll(**conn, buf);
    });
  }
};

// Every connector here gets an empty first argument to the fixture's Make, plus the given relay
// list and option tuning.
class RelayConnectorTest : public testutil::ConnectorFixture {
 protected:
  RelayConnectorTest() : ConnectorFixture(kCode) {}
  std::shared_ptr<UnifiedConnector> Make(std::vector<std::string> relays,
                                         const std::function<void(ConnectorOptions&)>& tune = {}) {
    return ConnectorFixture::Make("", std::move(relays), tune);
  }
};

TEST_F(RelayConnectorTest, ConnectsThroughARelayAsTheTLSClient) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string addr = relay->Addr();
  RelaySender sender(addr, kCode, RelaySender::Mode::kEcho);
  // The local network fails at once here, so the relay starts at once.
  auto connector = Make({"127.0.0.1:" + std::to_string(DeadPort()), addr},
                        [](ConnectorOptions& o) { o.localLimit = 50ms; });
  auto conn = connector->Connect(Background());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Type, "LAN-relay");
  EXPECT_EQ((*conn)->PeerAddr, addr);
  // The relay path passes an empty protocol::DeviceID() as the peer ID; no ID is learned over a
  // relay.
  EXPECT_EQ((*conn)->PeerID, protocol::DeviceID());
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(base::WriteAll(**conn, hello));
  uint8_t back[5] = {};
  ASSERT_TRUE(base::ReadFull(**conn, back));
  EXPECT_EQ(std::string(back, back + 5), "hello");
  ASSERT_TRUE(sender.done.get());

  // The address filter drops statuses of the dead first relay, leaving only the live relay's
  // sequence.
  std::vector<std::string> phases;
  for (auto& st : statuses_.All())
    if (st.Address == addr) phases.push_back(st.Phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"relay", "relay_registered", "relay_paired"}));
  // The log names only the first eight characters of the room.
  const std::string room = relay::RoomName(kCode).substr(0, 8);
  for (const std::string& line : std::vector<std::string>{
           "局域网未连上，同时尝试中继...", "中继 " + addr + ": 加入房间 " + room + "...",
           "中继 " + addr + ": 配对码已注册, 等待对端", "中继 " + addr + ": 对端已找到, 开始握手",
           "中继已配对 (" + addr + ")，开始 TLS 握手...", "TLS 加密已建立 (" + addr + ")"}) {
    EXPECT_TRUE(log_.Has(line)) << line;
  }
}

// Both relays refuse at once. localLimit of 50ms ends the local path quickly, so the 2s relayDelay
// head start must not be waited out.
TEST_F(RelayConnectorTest, RelaysAloneDecideOnceTheLocalNetworkFailed) {
  const std::string dead1 = "127.0.0.1:" + std::to_string(DeadPort());
  const std::string dead2 = "127.0.0.1:" + std::to_string(DeadPort());
  auto connector = Make({dead1, dead2}, [](ConnectorOptions& o) {
    o.localLimit = 50ms;
    o.relayDelay = 2s;
  });
  const auto start = Steady::now();
  auto conn = connector->Connect(Background());
  ASSERT_FALSE(conn);
  // Every relay failed: no wait for the head start to run out.
  EXPECT_LT(Steady::now() - start, 1s);
  EXPECT_TRUE(conn.error().message().starts_with("connection failed: connect to relay: "))
      << conn.error().message();
  EXPECT_TRUE(conn.error().message().ends_with(
      " (check: 1. sender is running with correct code 2. both on same network or relay "
      "available)"));
  // Each attempt reports its own relay_fail, because the caller's context has not ended when it
  // fails.
  auto failed = statuses_.Phase("relay_fail");
  ASSERT_EQ(failed.size(), 2u);
  for (auto& st : failed) {
    EXPECT_TRUE(st.Address == dead1 || st.Address == dead2) << st.Address;
    EXPECT_NE(st.Error.find("connection refused"), std::string::npos) << st.Error;
  }
}

// Pair wait 200ms under a 5s attempt limit: the client returns ErrPairWaitTimeout, giving
// relay_timeout. Pair wait 5s over a 200ms limit: the attempt context ends while the caller's does
// not, giving relay_fail with the pairing-timeout text.
TEST_F(RelayConnectorTest, AnUnansweredRoomReportsWhyItEnded) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string addr = relay->Addr();
  struct Case {
    const char* name;
    base::Duration pairWait, attemptLimit;
    std::string phase, text;
  };
  const Case cases[] = {
      {"pair wait over", 200ms, 5s, "relay_timeout", "paired wait timeout (check code or retry)"},
      {"attempt limit over", 5s, 200ms, "relay_fail", "relay pairing timeout, check code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connector = Make({addr}, [&](ConnectorOptions& o) {
      o.relayTimings.pair_wait = c.pairWait;
      o.relayAttemptLimit = c.attemptLimit;
    });
    // statuses_ keeps growing across both cases, so only entries added after this count are
    // compared.
    const size_t before = statuses_.All().size();
    auto conn = connector->connectByOneRelay(Background(), addr);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message().starts_with("connect to relay: ")) << conn.error().message();
    auto all = statuses_.All();
    std::vector<std::string> phases;
    for (size_t i = before; i < all.size(); ++i) phases.push_back(all[i].Phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"relay", "relay_registered", c.phase}));
    EXPECT_EQ(all.back().Error, c.text);  // no route hint on loopback
    EXPECT_EQ(all.back().Address, addr);
  }
  // An empty relay list fails before any attempt starts or any status is reported.
  auto connector = Make({});
  auto none = connector->connectByAnyRelay(Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no relay addresses configured");
}

// The cancel comes after registration. ended(ctx) is then true in connectByOneRelay, so neither
// relay_fail nor relay_timeout may be reported.
TEST_F(RelayConnectorTest, CancellingEndsTheRoomsAndTheyReportNothing) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto connector = Make({relay->Addr()}, [](ConnectorOptions& o) {
    o.localLimit = 5s;
    o.searchLimit = 5s;
    o.relayDelay = 50ms;
  });
  auto [ctx, cancel] = base::WithCancel(Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return connector->Connect(ctx); });
  ASSERT_TRUE(statuses_.WaitFor("relay_registered"));
  cancel();
  auto conn = done.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "context canceled");
  connector.reset();  // waits for every attempt
  EXPECT_TRUE(statuses_.Phase("relay_fail").empty());
  EXPECT_TRUE(statuses_.Phase("relay_timeout").empty());
  EXPECT_FALSE(log_.Has("局域网发现失败")) << "the local network reports nothing either";
}

// The sender closes right after pairing, so connectByOneRelay gets past pairing and fails in
// TLSClient instead.
TEST_F(RelayConnectorTest, AFailedHandshakeOverTheRelayIsReported) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string addr = relay->Addr();
  RelaySender sender(addr, kCode, RelaySender::Mode::kCloseAfterPairing);
  auto connector = Make({addr});
  auto conn = connector->connectByOneRelay(Background(), addr);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message().starts_with("relay TLS handshake: "))
      << conn.error().message();
  EXPECT_TRUE(log_.Has("TLS 握手失败 (" + addr + "): "));
  // In this mode the sender's outcome is the Close() status, which should succeed.
  EXPECT_TRUE(sender.done.get());
}

}  // namespace
}  // namespace quorvale::transfer
