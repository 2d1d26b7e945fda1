// Network-change checks and socket rebinding, every case in a fresh network
// namespace of its own (see test_netns.h). The object's interface list is
// injected and follows the addresses the test gives the namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_discovery.h"
#include "discovery/local_discovery_test_peer.h"
#include "discovery/test_netns.h"
#include "discovery/test_support.h"

namespace quorvale::discovery {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::LabInterface;
using testing::LogSink;
using Peer = LocalDiscoveryTestPeer;

constexpr const char* kGroup = "224.0.0.167";
constexpr const char* kMobileMarker = "/system/build.prop";

// What the object sees of the network; a test changes it as it changes the
// namespace.
class FakeNetwork {
 public:
  void Set(std::vector<net::Interface> ifaces, std::optional<std::string> route) {
    std::lock_guard lock(mu_);
    ifaces_ = std::move(ifaces);
    route_ = std::move(route);
    fail_ = false;
  }
  void FailListing(std::optional<std::string> route) {
    std::lock_guard lock(mu_);
    fail_ = true;
    route_ = std::move(route);
  }
  // From now on each listing waits (at most 1 s) until `callers` listings
  // are under way, so that that many checks pass their first comparison
  // before any of them reaches the second.
  void HoldListings(int callers) {
    std::lock_guard lock(mu_);
    hold_ = callers;
  }
  base::Result<std::vector<net::Interface>> List() {
    std::unique_lock lock(mu_);
    if (hold_ > 0) {
      ++arrived_;
      cv_.notify_all();
      cv_.wait_for(lock, 1s, [&] { return arrived_ >= hold_; });
    }
    if (fail_) return base::Fail("netlink: permission denied");
    return ifaces_;
  }
  std::optional<std::string> Route() {
    std::lock_guard lock(mu_);
    return route_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::Interface> ifaces_;
  std::optional<std::string> route_;
  bool fail_ = false;
  int hold_ = 0;
  int arrived_ = 0;
};

struct Object {
  FakeNetwork net;
  LogSink log;
  std::unique_ptr<LocalDiscovery> d;

  // Layout A unless `mobile`; the announce loop and the periodic check stay
  // silent unless `tweak` changes that.
  explicit Object(bool mobile = false, std::function<void(DiscoveryOptions&)> tweak = {}) {
    net.Set({LabInterface("va", "10.77.0.1")}, "10.77.0.1");
    DiscoveryOptions o;
    o.interfaces = [this] { return net.List(); };
    o.defaultRouteIP = [this] { return net.Route(); };
    o.fileExists = [mobile](const std::string& path) { return mobile && path == kMobileMarker; };
    for (auto& w : o.timing.initialAnnounce) w = 60s;
    o.timing.networkCheckPeriod = 60s;
    o.timing.burstSteps[0] = o.timing.burstSteps[1] = o.timing.burstSteps[2] = 5ms;
    o.timing.burstMinSpacing = 0ms;
    o.timing.addressCacheTTL = 0ms;  // every signature reads the interfaces again
    o.poolWorkers = 2;
    if (tweak) tweak(o);
    d = std::make_unique<LocalDiscovery>(testing::TestID(1), 23000, std::move(o));
    d->SetLogCallback([this](const std::string& l) { log.Add(l); });
  }
  size_t Count(const std::string& part) const { return log.Count(part); }
  std::string Dump() const {
    std::string out;
    for (const auto& l : log.Lines()) out += l + "\n";
    return out;
  }
};

// A plain socket of the namespace that joined the group on vb, the other
// end of va: it hears what the object multicasts out of va.
class GroupListener {
 public:
  GroupListener() {
    auto s = net::UdpSocket::ListenReuseAddr(kGroup, kDiscoveryPort);
    EXPECT_TRUE(s) << s.error().message();
    sock_ = *s;
    EXPECT_TRUE(sock_->SetMulticastAll(false));
    EXPECT_TRUE(sock_->JoinGroup(kGroup, static_cast<int>(if_nametoindex("vb"))));
  }
  // Source addresses of the announcements of fingerprint `fp` heard within
  // `limit`.
  std::set<std::string> Sources(const std::string& fp, milliseconds limit) {
    std::set<std::string> out;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{sock_->NativeFd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
      char buf[65536];
      auto got = sock_->ReadFrom(buf, sizeof buf);
      if (!got) return out;
      auto m = DecodeMulticastMessage(std::string_view(buf, got->size));
      if (m && m->Fingerprint == fp) out.insert(got->from.ip);
    }
  }

 private:
  std::shared_ptr<net::UdpSocket> sock_;
};

void Sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Gives va the address `ip` in place of its old one, in the namespace and
// in what the object sees.
void MoveVa(Object& o, const std::string& from, const std::string& to) {
  // The new address goes on first and stays when the old one goes.
  Sh("sysctl -qw net.ipv4.conf.va.promote_secondaries=1 && ip addr add " + to +
     "/24 dev va && ip addr del " + from + "/24 dev va");
  o.net.Set({LabInterface("va", to)}, to);
}

std::set<std::shared_ptr<net::UdpSocket>> Conns(const std::vector<SocketInfo>& sockets) {
  std::set<std::shared_ptr<net::UdpSocket>> out;
  for (const auto& s : sockets) out.insert(s.conn);
  return out;
}

std::string Sig(const std::string& ip) { return "tcp://" + ip + ":23000"; }

// The first check counts as a change from an empty signature; an unchanged
// one does nothing; a new address is rebound and announced from; a network
// without any address changes nothing. Both socket layouts.
TEST(NetworkChangeTest, ChecksRebindOncePerChangeInBothLayouts) {
  for (bool mobile : {false, true}) {
    SCOPED_TRACE(mobile ? "layout B (one wildcard socket)" : "layout A (one socket per interface)");
    RUN_IN_FRESH_NETNS([&] {
      Object o(mobile);
      const std::string fp = testing::TestID(1).String();
      GroupListener listener;
      ASSERT_TRUE(o.d->Start());
      const auto started = o.d->Sockets();
      const size_t bindLines = o.Count("已绑定") + o.Count("组播接收 socket");

      // First check, in the background.
      o.d->TriggerNetworkCheck();
      ASSERT_TRUE(o.log.WaitFor("[局域网] 网络已切换 (新IP: 10.77.0.1), 重新绑定 1 个 socket"))
          << o.Dump();
      EXPECT_EQ(o.Count("[网络检测] sig=[" + Sig("10.77.0.1") + "] last=[] sockets=1 sig_elapsed="),
                1u)
          << o.Dump();
      EXPECT_EQ(o.Count("[局域网] 检测到网络变化: [] → [" + Sig("10.77.0.1") + "] (旧 sockets=1)"),
                1u);
      ASSERT_TRUE(o.log.WaitFor("[局域网] AnnounceBurst 完成 (3 次)")) << o.Dump();
      EXPECT_EQ(listener.Sources(fp, 300ms), std::set<std::string>{"10.77.0.1"});
      auto first = o.d->Sockets();
      ASSERT_EQ(first.size(), started.size());
      for (const auto& s : started) EXPECT_TRUE(s.conn->closed()) << "old sockets are closed";
      for (const auto& s : first) EXPECT_FALSE(Conns(started).count(s.conn));
      if (mobile) {
        EXPECT_EQ(first[0].conn->LocalAddr().String(), "0.0.0.0:23317");
        EXPECT_EQ(first[0].pc, first[0].conn);
        EXPECT_EQ(first[0].iface.name, "va");
      } else {
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0].conn->LocalAddr().String(), "10.77.0.1:23317");
        EXPECT_EQ(first[0].iface.name, "va");
        EXPECT_TRUE(first[1].groupReceiver) << "the group receiver is bound again too";
      }
      EXPECT_EQ(first[0].localIP, "10.77.0.1");
      EXPECT_EQ(o.Count("已绑定") + o.Count("组播接收 socket"), bindLines)
          << "a rebind logs nothing per socket\n"
          << o.Dump();

      // Unchanged: nothing but the check's own line.
      o.d->checkNetworkChange();
      EXPECT_EQ(o.Count("[网络检测]"), 2u);
      EXPECT_EQ(o.Count("检测到网络变化") + o.Count("网络已切换") + o.Count("AnnounceBurst 开始"),
                3u)
          << o.Dump();
      EXPECT_EQ(Conns(o.d->Sockets()), Conns(first));

      // No address at all (cable unplugged): nothing changes, nothing is recorded.
      o.net.Set({}, std::nullopt);
      o.d->checkNetworkChange();
      EXPECT_EQ(o.Count("sig=[] last=[" + Sig("10.77.0.1") + "]"), 1u) << o.Dump();
      EXPECT_EQ(Conns(o.d->Sockets()), Conns(first));
      EXPECT_EQ(Peer::LastSignature(*o.d), Sig("10.77.0.1"));

      // A new address: rebound for it, and announced from it. Until then a
      // socket bound to the old address fails every send, which blocks
      // multicast; the new sockets start unblocked.
      MoveVa(o, "10.77.0.1", "10.77.0.9");
      for (int i = 0; i < 5; ++i) (void)o.d->Announce();
      if (!mobile) {
        EXPECT_EQ(o.Count("进入组播阻断态"), 1u) << o.Dump();
      }
      o.d->checkNetworkChange();
      ASSERT_EQ(o.Count("[局域网] 检测到网络变化: [" + Sig("10.77.0.1") + "] → [" +
                        Sig("10.77.0.9") + "] (旧 sockets=1)"),
                1u)
          << o.Dump();
      EXPECT_EQ(o.Count("[局域网] 网络已切换 (新IP: 10.77.0.9), 重新绑定 1 个 socket"), 1u);
      auto second = o.d->Sockets();
      EXPECT_EQ(second[0].localIP, "10.77.0.9");
      if (!mobile) EXPECT_EQ(second[0].conn->LocalAddr().String(), "10.77.0.9:23317");
      for (const auto& s : first) EXPECT_TRUE(s.conn->closed());
      ASSERT_TRUE(o.log.WaitFor("AnnounceBurst 完成", 2)) << o.Dump();
      EXPECT_TRUE(o.d->Announce());
      EXPECT_EQ(listener.Sources(fp, 300ms), std::set<std::string>{"10.77.0.9"});
      EXPECT_EQ(o.Count("网络已切换"), 2u);
    });
  }
}

// Two checks that start together for one change: one rebinds, the other
// says the change was handled.
TEST(NetworkChangeTest, TwoChecksAtOnceRebindOnce) {
  RUN_IN_FRESH_NETNS([&] {
    // The signature comes from the cache: the checks list the interfaces
    // only when they look for the primary address, after the first comparison.
    Object o(false, [](DiscoveryOptions& opts) { opts.timing.addressCacheTTL = 60s; });
    ASSERT_TRUE(o.d->Start());
    (void)o.d->interfaceSignature();
    o.net.HoldListings(2);  // both checks pass the first comparison
    std::thread a([&] { o.d->checkNetworkChange(); });
    std::thread b([&] { o.d->checkNetworkChange(); });
    a.join();
    b.join();
    EXPECT_EQ(o.Count("[网络检测] sig=[" + Sig("10.77.0.1") + "] last=[]"), 2u) << o.Dump();
    EXPECT_EQ(o.Count("检测到网络变化"), 1u) << o.Dump();
    EXPECT_EQ(o.Count("网络已切换"), 1u);
    EXPECT_EQ(
        o.Count("[局域网] 网络变化已由另一次检测处理, 跳过重新绑定: [" + Sig("10.77.0.1") + "]"),
        1u);
    EXPECT_EQ(o.d->Sockets().size(), 2u);
  });
}

// When no new socket binds, the old ones stay and keep working, and the
// change is not taken as handled: the next check tries again.
TEST(NetworkChangeTest, FailedBindsKeepTheOldSockets) {
  RUN_IN_FRESH_NETNS([&] {
    struct Case {
      const char* name;
      std::function<void(FakeNetwork&)> breakIt;
      const char* line;
    };
    // 10.77.0.99 is no address of the namespace: binding it fails.
    const Case cases[] = {
        {"every interface address fails",
         [](FakeNetwork& n) { n.Set({LabInterface("va", "10.77.0.99")}, "10.77.0.99"); },
         "[局域网] 网络切换: 无法绑定任何新 socket (保留旧 socket 继续工作)"},
        {"no interface list, the given address fails",
         [](FakeNetwork& n) { n.FailListing("10.77.0.99"); }, "[局域网] 网络切换: 重新绑定失败: "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Object o;
      const std::string fp = testing::TestID(1).String();
      GroupListener listener;
      ASSERT_TRUE(o.d->Start());
      const auto old = o.d->Sockets();
      c.breakIt(o.net);
      o.d->checkNetworkChange();
      EXPECT_EQ(o.Count(c.line), 1u) << o.Dump();
      if (std::string(c.line).find("重新绑定失败") != std::string::npos) {
        EXPECT_EQ(o.Count(" (保留旧 socket)"), 1u) << o.Dump();
      }
      EXPECT_EQ(o.Count("网络已切换"), 0u);
      EXPECT_EQ(Conns(o.d->Sockets()), Conns(old));
      for (const auto& s : old) EXPECT_FALSE(s.conn->closed());
      // Discovery goes on with the old sockets.
      EXPECT_TRUE(o.d->Announce());
      EXPECT_EQ(listener.Sources(fp, 300ms), std::set<std::string>{"10.77.0.1"});
      o.d->checkNetworkChange();
      EXPECT_EQ(o.Count("检测到网络变化: [] → "), 2u) << "tried again\n" << o.Dump();
    }
  });
}

// An object that lost its sockets is bound again by the next check although
// the addresses did not change, and by an announcement.
TEST(NetworkChangeTest, AnEmptySocketListIsBoundAgain) {
  RUN_IN_FRESH_NETNS([&] {
    Object o;
    ASSERT_TRUE(o.d->Start());
    o.d->checkNetworkChange();
    ASSERT_EQ(o.Count("网络已切换"), 1u) << o.Dump();
    ASSERT_TRUE(o.log.WaitFor("AnnounceBurst 完成"));

    for (const auto& s : Peer::TakeSockets(*o.d)) s.conn->Close();
    o.d->checkNetworkChange();
    EXPECT_EQ(o.Count("[网络检测] sig=[" + Sig("10.77.0.1") + "] last=[" + Sig("10.77.0.1") +
                      "] sockets=0"),
              1u)
        << o.Dump();
    EXPECT_EQ(o.Count("[局域网] 接口未变但 sockets 为空, 重新绑定..."), 1u);
    EXPECT_EQ(o.Count("网络已切换 (新IP: 10.77.0.1)"), 2u);
    EXPECT_EQ(o.Count("AnnounceBurst 开始"), 1u) << "no burst without a change";
    EXPECT_EQ(o.d->Sockets().size(), 2u);

    for (const auto& s : Peer::TakeSockets(*o.d)) s.conn->Close();
    EXPECT_TRUE(o.d->Announce());
    EXPECT_EQ(o.Count("[局域网] Announce: socket 为空, 尝试自动恢复绑定 (IP=10.77.0.1)"), 1u)
        << o.Dump();
    EXPECT_EQ(o.Count("网络已切换 (新IP: 10.77.0.1)"), 3u);
    EXPECT_EQ(o.d->Sockets().size(), 2u);
    EXPECT_EQ(o.d->UDPStats().first, 4u) << "the burst's three and this one";
  });
}

// Without a hook the announce loop runs the real check each period; a
// stopped or never started object neither checks nor binds.
TEST(NetworkChangeTest, TheLoopRunsTheRealCheckAndOnlyWhileRunning) {
  RUN_IN_FRESH_NETNS([&] {
    Object idle;
    idle.d->checkNetworkChange();
    EXPECT_FALSE(idle.d->rebindSockets("10.77.0.1"));
    EXPECT_TRUE(idle.log.Lines().empty()) << idle.Dump();
    EXPECT_TRUE(idle.d->Sockets().empty());

    Object o(false, [](DiscoveryOptions& opts) {
      for (auto& w : opts.timing.initialAnnounce) w = 1ms;
      opts.timing.networkCheckPeriod = 40ms;
    });
    ASSERT_TRUE(o.d->Start());
    ASSERT_TRUE(o.log.WaitFor("[网络检测] sig=", 3)) << o.Dump();
    EXPECT_EQ(o.Count("检测到网络变化"), 1u);
    EXPECT_EQ(o.Count("网络已切换"), 1u);
    o.d->Stop();
    EXPECT_FALSE(o.d->rebindSockets("10.77.0.1"));
    EXPECT_TRUE(o.d->Sockets().empty());
  });
}

}  // namespace
}  // namespace quorvale::discovery
