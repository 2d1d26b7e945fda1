// SimpleReceiver::ConnectWithOptions end to end on loopback: a real sender
// behind its direct endpoint or behind the relay server run in this
// process; the receiver finds it, reports "done" and receives the files.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crypto/tls_config.h"
#include "discovery/test_support.h"
#include "net/tls.h"
#include "relay/client.h"
#include "relay/room.h"
#include "server.h"
#include "transfer/connector_test_util.h"
#include "transfer/receiver.h"
#include "transfer/receiver_test_util.h"
#include "transfer/sender.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using base::Background;
using discovery::testing::LogSink;
using testutil::DirectSender;
using testutil::FastConnector;
using testutil::MakeCert;
using testutil::OfflineDiscovery;
using testutil::ReadFileText;
using testutil::StatusLog;
using testutil::TempDir;
using testutil::WriteFileText;

// The relay test derives its room from this code with relay::RoomName, and the search log line
// waited for contains it.
constexpr const char* kCode = "080808";

class ReceiverConnectTest : public testing::Test {
 protected:
  // One tiny file and one 100000-byte file in a subdirectory, so a nested path and a larger size
  // are both received.
  void SetUp() override {
    WriteFileText(tmp_.path() + "/src/a.txt", "alpha");
    WriteFileText(tmp_.path() + "/src/sub/b.txt", std::string(100000, 'b'));
  }

  // Sends tmp_/src using the DirectSender's certificate; its log lines are discarded.
  std::unique_ptr<SimpleSender> Sender() {
    auto s = NewSimpleSender({tmp_.path() + "/src"}, nullptr, sender_.cert);
    EXPECT_TRUE(s) << s.error().message();
    (*s)->SetLogCallback([](const std::string&) {});
    return std::move(*s);
  }

  // Writes into tmp_/out with FastConnector settings, which `tune` may adjust. Statuses and
  // discovery log lines go to statuses_ and log_ for later checks.
  std::unique_ptr<SimpleReceiver> Receiver(
      const std::function<void(ConnectorOptions&)>& tune = {}) {
    ReceiverOptions o;
    o.final_linger = 0ms;
    o.connector = FastConnector();
    if (tune) tune(o.connector);
    auto r = NewSimpleReceiver(tmp_.path() + "/out", MakeCert("receiver"), std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    (*r)->SetConnectionStatusCallback(statuses_.Sink());
    (*r)->SetDiscoveryLogCallback([this](const std::string& line) { log_.Add(line); });
    return std::move(*r);
  }

  // The received paths keep the sent top-level "src" directory under out.
  void ExpectReceived() {
    EXPECT_EQ(ReadFileText(tmp_.path() + "/out/src/a.txt"), "alpha");
    EXPECT_EQ(ReadFileText(tmp_.path() + "/out/src/sub/b.txt"), std::string(100000, 'b'));
  }

  TempDir tmp_;
  DirectSender sender_;
  StatusLog statuses_;
  LogSink log_;
};

TEST_F(ReceiverConnectTest, ByTheGivenAddress) {
  auto sender = Sender();
  // The sender accepts on its direct listener on another thread while the receiver dials
  // sender_.Addr() directly.
  auto sent = std::async(std::launch::async, [&]() -> base::Status {
    auto c = sender_.listener->Accept(Background());
    if (!c) return base::Fail(c.error());
    return sender->Transfer(
        std::make_shared<UnifiedConn>(std::move(c->conn), kConnTypeLAN, c->peer_id, "127.0.0.1"));
  });
  auto receiver = Receiver();
  auto received = receiver->ConnectWithOptions(Background(), kCode, {}, sender_.Addr());
  ASSERT_TRUE(received) << received.error().message();
  // sent.get() is taken after the receiver returns, so both ends have finished before the files
  // are read.
  ASSERT_TRUE(sent.get());
  ExpectReceived();

  const std::string peer = "tcp://" + sender_.Addr();
  EXPECT_TRUE(log_.Has("\n  Connected via LAN (" + peer + ")"));
  auto done = statuses_.Phase("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Success);
  EXPECT_EQ(done[0].Address, peer);
  EXPECT_EQ(done[0].FinalMode, "LAN");
  EXPECT_EQ(done[0].LocalIP, "127.0.0.1");
  EXPECT_EQ(done[0].RemoteIP, "127.0.0.1");
  // "done" comes after the dial and before the session's own phases.
  auto phases = statuses_.Phases();
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases[0], "direct");
  EXPECT_EQ(phases[1], "done");
  EXPECT_EQ(phases[2], "receiving_manifest");
}

// The relay server runs in-process on an ephemeral port with one worker. The sender joins the
// code's room and acts as the TLS server over the paired stream.
TEST_F(ReceiverConnectTest, ThroughARelay) {
  relayserver::ServerOptions ro;
  ro.listen = "127.0.0.1:0";
  ro.workers = 1;
  auto relay = relayserver::Server::Start(std::move(ro));
  ASSERT_TRUE(relay) << relay.error().message();
  const std::string relayAddr = (*relay)->Addr();

  auto sender = Sender();
  auto sent = std::async(std::launch::async, [&]() -> base::Status {
    auto paired =
        relay::ConnectWithEvents(Background(), relayAddr, relay::RoomName(kCode), "", nullptr);
    if (!paired) return base::Fail(paired.error());
    auto tls = crypto::NewTLSConfig(sender_.cert);
    if (!tls) return base::Fail(tls.error());
    auto conn = net::TLSServer(*tls, std::move(*paired));
    if (!conn) return base::Fail(conn.error());
    return sender->Transfer(std::make_shared<UnifiedConn>(std::move(*conn), kConnTypeLANRelay,
                                                          protocol::DeviceID(), relayAddr));
  });
  // With discovery offline and localLimit cut to 50ms, the relay given in relayAddrs is the only
  // way through.
  OfflineDiscovery offline;
  auto receiver = Receiver([](ConnectorOptions& o) { o.localLimit = 50ms; });
  receiver->SetExternalDiscovery(offline.service);
  auto received = receiver->ConnectWithOptions(Background(), kCode, {relayAddr}, "");
  ASSERT_TRUE(received) << received.error().message();
  ASSERT_TRUE(sent.get());
  ExpectReceived();
  EXPECT_TRUE(log_.Has("\n  Connected via LAN-relay (" + relayAddr + ")"));
  auto done = statuses_.Phase("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].FinalMode, "LAN-relay");
  EXPECT_EQ(done[0].Address, relayAddr);
}

// No direct address, no relays and offline discovery: the error carries connectAndReceive's
// "connect:" prefix, and neither a done status nor output appears.
TEST_F(ReceiverConnectTest, NobodyThereIsAConnectError) {
  OfflineDiscovery offline;
  auto receiver = Receiver([](ConnectorOptions& o) {
    o.localLimit = 50ms;
    o.relayDelay = 1s;
  });
  receiver->SetExternalDiscovery(offline.service);
  auto received = receiver->ConnectWithOptions(Background(), kCode, {}, "");
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().message(),
            "connect: unable to connect (check: 1. sender is running 2. both on same network 3. "
            "firewall not blocking)");
  EXPECT_TRUE(statuses_.Phase("done").empty());
  // Nothing was written.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/out/src"));
}

// Closing during the search and then cancelling ends the call with "context canceled", while the
// external service's log never shows its Stop.
TEST_F(ReceiverConnectTest, CloseDuringTheSearchLeavesAnExternalServiceAlone) {
  OfflineDiscovery offline;
  LogSink serviceLog;
  offline.service->SetLogCallback([&](const std::string& line) { serviceLog.Add(line); });
  auto receiver = Receiver([](ConnectorOptions& o) {
    o.localLimit = 300ms;
    o.searchLimit = 1s;
  });
  receiver->SetExternalDiscovery(offline.service);
  auto [ctx, cancel] = base::WithCancel(Background());
  // Connect runs on another thread with a cancellable context so the test can close and cancel
  // while the search is under way.
  auto received = std::async(std::launch::async, [&, ctx = ctx] {
    return receiver->ConnectWithOptions(ctx, kCode, {}, "");
  });
  // Waits until the caller's service logs its search for kCode before closing.
  ASSERT_TRUE(serviceLog.WaitFor("正在搜索配对码 080808")) << "the caller's service searches";
  EXPECT_TRUE(receiver->Close());
  cancel();
  auto result = received.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connect: context canceled");
  EXPECT_FALSE(serviceLog.Has("Stop() 被调用")) << "and it is never stopped here";
}

}  // namespace
}  // namespace quorvale::transfer
