// The connector's local-network path against a real sender (its discovery
// service in sender mode and its direct endpoint), both inside a fresh
// network namespace: sender on va (10.77.0.1), receiver on vb (10.77.0.2).
// Nothing here reaches this machine's network.
#include <gtest/gtest.h>

#include <future>

#include "discovery/test_netns.h"
#include "discovery/test_support.h"
#include "transfer/connector_test_util.h"
#include "transfer/unified_connector.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using base::Background;
using discovery::testing::LabInterface;
using discovery::testing::LogSink;
using testutil::DirectSender;
using testutil::FastConnector;
using testutil::MakeCert;
using testutil::StatusLog;

// A discovery service that sees one namespace interface and serves HTTP on
// its address only (two services share the namespace).
discovery::DiscoveryOptions NamespaceOptions(const std::string& ifname, const std::string& ip) {
  discovery::DiscoveryOptions o;
  net::Interface iface = LabInterface(ifname, ip);
  o.interfaces = [iface] { return base::Result<std::vector<net::Interface>>({iface}); };
  o.defaultRouteIP = [ip] { return std::optional<std::string>(ip); };
  o.fileExists = [](const std::string&) { return false; };
  o.http.listenHost = ip;
  o.timing.goodbyeSpacing = 5ms;
  return o;
}

// The sender: its direct endpoint and its discovery service announcing
// `code` and the endpoint's port.
struct NamespaceSender {
  DirectSender direct;
  LogSink log;
  std::unique_ptr<discovery::LocalDiscovery> service;
  explicit NamespaceSender(const std::string& code) {
    service = discovery::NewLocalDiscovery(direct.ID(), direct.Port(),
                                           NamespaceOptions("va", "10.77.0.1"));
    service->SetLogCallback([this](const std::string& line) { log.Add(line); });
    service->SetSenderMode(true);
    service->SetLocalCode(code);
    EXPECT_TRUE(service->Start());
  }
  ~NamespaceSender() { service->Stop(); }
};

struct NamespaceReceiver {
  StatusLog statuses;
  LogSink log;
  std::shared_ptr<UnifiedConnector> connector;
  NamespaceReceiver(const std::string& code, const std::function<void(ConnectorOptions&)>& tune) {
    UnifiedConnectorConfig config;
    config.Cert = MakeCert("receiver");
    config.Code = code;
    config.OnStatus = statuses.Sink();
    config.OnDiscoveryLog = [this](const std::string& line) { log.Add(line); };
    config.Options = FastConnector();
    config.Options.localLimit = 5s;
    config.Options.searchLimit = 5s;
    config.Options.discovery = NamespaceOptions("vb", "10.77.0.2");
    if (tune) tune(config.Options);
    auto c = NewUnifiedConnector(std::move(config));
    EXPECT_TRUE(c) << c.error().message();
    connector = *c;
  }
};

TEST(ConnectorNamespaceTest, TheSearchFindsTheSenderAndConnects) {
  RUN_IN_FRESH_NETNS([&] {
    NamespaceSender sender("222222");
    NamespaceReceiver receiver("222222", {});
    auto conn = receiver.connector->Connect(Background());
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->Type, "LAN");
    EXPECT_EQ((*conn)->PeerID, sender.direct.ID());
    EXPECT_TRUE((*conn)->PeerAddr.starts_with("tcp://10.7")) << (*conn)->PeerAddr;
    EXPECT_TRUE((*conn)->PeerAddr.ends_with(":" + std::to_string(sender.direct.Port())));
    EXPECT_TRUE(receiver.log.Has("局域网连接成功"));
    EXPECT_TRUE(receiver.log.Has("通过search发现发送方, 尝试连接 "));
    // The receiver's own service is stopped once the search is over.
    EXPECT_TRUE(receiver.log.WaitFor("[局域网] Stop() 被调用 (running=true)"));
    EXPECT_TRUE(receiver.connector->Close());
    receiver.connector.reset();
    EXPECT_EQ(receiver.log.Count("Stop() 被调用"), 1u) << "stopped once, however often asked";
  });
}

TEST(ConnectorNamespaceTest, OnlyTheInvitationWithTheCodeIsFollowed) {
  RUN_IN_FRESH_NETNS([&] {
    // The sender announces another code: the search cannot find it, and
    // the table is not polled within the test, so only an invitation leads
    // to it.
    NamespaceSender sender("111111");
    NamespaceReceiver receiver("222222", [](ConnectorOptions& o) {
      o.discovery.scanTiming.codePoll = std::chrono::milliseconds(60000);
    });
    auto done = std::async(std::launch::async, [&] {
      return receiver.connector->ConnectByLocalDiscovery(Background());
    });
    ASSERT_TRUE(receiver.log.WaitFor("开始搜索发送方 (主动搜索 + 等待邀请)..."));

    discovery::MulticastMessage invite = sender.service->BuildMulticastMessage(false);
    invite.LocalCode = "999999";
    ASSERT_TRUE(sender.service->SendInviteHTTP("10.77.0.2", invite));
    ASSERT_TRUE(receiver.log.WaitFor("  [invite] 配对码不匹配, 忽略 (期望=222222, 收到=999999)"));
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the search goes on";

    invite = sender.service->BuildMulticastMessage(false);
    invite.LocalCode = "222222";
    ASSERT_TRUE(sender.service->SendInviteHTTP("10.77.0.2", invite));
    auto conn = done.get();
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->PeerID, sender.direct.ID());
    const std::string announced = "tcp://10.77.0.1:" + std::to_string(sender.direct.Port());
    EXPECT_TRUE(receiver.log.Has("  [invite] 收到发送端邀请: ")) << "accepted";
    // The address the invitation came from (in one namespace: the receiver's
    // own) is put before the announced ones.
    EXPECT_TRUE(receiver.log.Has(" " + announced + "])")) << "the announced address is listed";
    EXPECT_TRUE(receiver.log.Has("通过invite发现发送方, 尝试连接 "));
  });
}

}  // namespace
}  // namespace quorvale::transfer
