// The object's address operations on injected interface tables and default
// routes: nothing here reads or touches this machine's network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_addresses.h"
#include "discovery/local_discovery.h"
#include "discovery/test_interfaces.h"
#include "discovery/virtual_rules.h"

namespace quorvale::discovery {

// This gives tests access to private members. SetSocketIPs replaces sockets_ under mu_ with
// entries that set only localIP, and ScanRunning reads the scan flag.
struct LocalAddressesTestPeer {
  static void SetSocketIPs(LocalDiscovery& d, const std::vector<std::string>& ips) {
    std::unique_lock lock(d.mu_);
    d.sockets_.clear();
    for (const auto& ip : ips) {
      SocketInfo s;
      s.localIP = ip;
      d.sockets_.push_back(s);
    }
  }
  static bool ScanRunning(const LocalDiscovery& d) { return d.httpScanRunning_.load(); }
};

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Iface;
using testing::kEthernetFlags;
using testing::Loopback;
using Peer = LocalAddressesTestPeer;
using Strings = std::vector<std::string>;

// What the object sees of the system, with counters.
class AddressesTest : public ::testing::Test {
 protected:
  // Fixing the scenario override to false keeps the virtual-address rules independent of the
  // machine running the tests. The destructor hands the decision back with nullopt.
  AddressesTest() { SetWSLScenarioOverride(false); }
  ~AddressesTest() override { SetWSLScenarioOverride(std::nullopt); }

  // Every view of the system goes through these hooks. The lister and route counters show how
  // often the object asks, and the scan hook records each force argument.
  DiscoveryOptions Options() {
    DiscoveryOptions o;
    o.interfaces = [this]() -> base::Result<std::vector<net::Interface>> {
      ++list_calls;
      // The hook runs before mu is taken, so it can block or throw without holding the fixture's
      // lock.
      if (on_list) on_list();
      std::lock_guard lock(mu);
      if (list_error) return base::Fail(*list_error);
      return ifaces;
    };
    o.defaultRouteIP = [this] {
      ++route_calls;
      std::lock_guard lock(mu);
      return route;
    };
    o.scan = [this](LocalDiscovery&, bool force) {
      {
        std::lock_guard lock(mu);
        scans.push_back(force);
      }
      if (on_scan) on_scan();
    };
    return o;
  }

  // A fresh object; the previous one goes first, with whatever it logs.
  LocalDiscovery& Make(int port = 9000) {
    // Resetting first lets the old object finish, pool included, before the new one starts using
    // the same counters and hooks.
    d.reset();
    ClearLines();
    d = std::make_unique<LocalDiscovery>(protocol::DeviceID{}, port, Options());
    d->SetLogCallback([this](const std::string& line) {
      std::lock_guard lock(mu);
      // The logger puts two spaces before a tag line.
      lines.push_back(line.starts_with("  [") ? line.substr(2) : line);
    });
    return *d;
  }

  Strings Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  void ClearLines() {
    std::lock_guard lock(mu);
    lines.clear();
  }

  // This mutex guards ifaces, list_error, route, scans and lines, which the object's own threads
  // reach through the hooks.
  std::mutex mu;
  std::vector<net::Interface> ifaces;
  std::optional<base::Error> list_error;
  std::optional<std::string> route;
  std::function<void()> on_list;
  std::function<void()> on_scan;
  std::atomic<int> list_calls{0};
  std::atomic<int> route_calls{0};
  std::vector<bool> scans;
  Strings lines;
  std::unique_ptr<LocalDiscovery> d;
};

TEST_F(AddressesTest, UsableInterfaces) {
  ifaces = {
      Loopback(),
      Iface("eth0", {"192.168.1.5/24", "fe80::1/64"}),
      Iface("wlan0", {"192.168.2.5/24"}, net::kFlagUp | net::kFlagBroadcast),  // no multicast
      Iface("docker0", {"172.17.0.1/16"}),
      Iface("eth2", {"169.254.7.7/16", "10.1.1.1/32"}),
      Iface("eth3", {"169.254.8.8/16", "192.168.3.5/24"}),
      Iface("tun0", {"10.8.0.2/24"}, net::kFlagUp | net::kFlagPointToPoint | net::kFlagMulticast),
      Iface("eth4", {"fe80::4/64"})};
  auto& d = Make();
  auto usable = d.getUsableInterfaces();
  ASSERT_TRUE(usable);
  Strings names;
  for (const auto& i : *usable) names.push_back(i.name);
  // Only eth0 and eth3 are expected to pass. lo is loopback and wlan0 lacks multicast. docker0 and
  // the point-to-point tun0 are expected to count as virtual. eth2 has no IPv4 address the
  // virtual-IP rule accepts, and eth4 has only IPv6.
  EXPECT_THAT(names, ElementsAre("eth0", "eth3"));
  // The interface comes back whole, with its other addresses.
  EXPECT_EQ((*usable)[1].addrs.size(), 2u);

  // The listing error must come back as the same error, not as a new one with other text.
  const base::Error err("route ip+net: netlinkrib: permission denied");
  list_error = err;
  auto failed = d.getUsableInterfaces();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(err));
}

TEST_F(AddressesTest, PrimaryAddressBranchesAndTheirLogLines) {
  const auto eth0 = Iface("eth0", {"192.168.1.5/24"});
  const auto eth1 = Iface("eth1", {"10.0.0.5/24"});
  // Never candidates: skipped name prefixes, virtual adapters and addresses,
  // public and down.
  const std::vector<net::Interface> noise = {
      Loopback(),
      Iface("rmnet0", {"10.64.1.1/24"}),
      Iface("tap0", {"10.65.1.1/24"}),
      Iface("docker0", {"172.17.0.1/16"}),
      Iface("eth7", {"192.168.137.1/24", "172.31.0.1/16", "8.8.4.4/24"}),
      Iface("eth8", {"192.168.8.8/24"}, net::kFlagBroadcast | net::kFlagMulticast)};
  // The case's interfaces are appended after the noise, so the noise is always listed first and
  // listing order is tested as well.
  auto with_noise = [&](std::vector<net::Interface> extra) {
    std::vector<net::Interface> all = noise;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };

  struct Case {
    std::string name;
    std::vector<net::Interface> ifaces;
    Strings extras;
    std::optional<std::string> route;
    std::optional<std::string> want;
    Strings lines;
    // This counts how often the default route was asked, which shows whether a step of the search
    // was reached.
    int route_calls;
  };
  // The cases reach each step of discoverLocalIP in turn. The first matches an extra subnet with
  // no route call. The next three are a route hit, a route elsewhere that falls back to the first
  // candidate, and a lone candidate needing no probe. Then come no candidate, so the route itself
  // is used, and no route, so the loose pass finds rmnet0 first. The last has only a public
  // address and gives nullopt.
  const Case cases[] = {
      {"extra subnet",
       with_noise({eth0, eth1}),
       {"10.0.0"},
       "192.168.1.5",
       "10.0.0.5",
       {"[局域网] 优先选择匹配 extraSubnet 的 IP: 10.0.0.5 (eth1)"},
       0},
      {"default route hit",
       with_noise({eth0, eth1}),
       {"172.20.1"},
       "10.0.0.5",
       "10.0.0.5",
       {"[局域网] 默认路由命中接口 eth1, 选用 10.0.0.5"},
       1},
      {"default route elsewhere: first candidate",
       with_noise({eth0, eth1}),
       {},
       "172.20.1.1",
       "192.168.1.5",
       {"[局域网] 从接口 eth0 获取本地 IP: 192.168.1.5"},
       1},
      {"a single candidate needs no probe",
       with_noise({eth1}),
       {},
       "192.168.1.5",
       "10.0.0.5",
       {"[局域网] 从接口 eth1 获取本地 IP: 10.0.0.5"},
       0},
      {"no candidate: the default route, silently", noise, {}, "100.80.0.2", "100.80.0.2", {}, 1},
      {"hot-spot: any private address of an up interface",
       noise,
       {},
       std::nullopt,
       "10.64.1.1",
       {"[局域网] Dial 外网失败，枚举网络接口寻找本地 IP（热点模式？）",
        "[局域网] 从接口 rmnet0 找到本地 IP: 10.64.1.1"},
       1},
      {"nothing",
       {Loopback(), Iface("wan0", {"8.8.4.4/24"})},
       {},
       std::nullopt,
       std::nullopt,
       {"[局域网] Dial 外网失败，枚举网络接口寻找本地 IP（热点模式？）"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ifaces = c.ifaces;
    route = c.route;
    // The counter is reset before Make so that each case counts only its own calls.
    route_calls = 0;
    auto& d = Make();
    d.SetExtraSubnets(c.extras);
    EXPECT_EQ(d.discoverLocalIP(), c.want);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(route_calls, c.route_calls);
    ClearLines();
  }
}

TEST_F(AddressesTest, CacheServesRepeatsAndExtraSubnetsEmptyIt) {
  ifaces = {Iface("eth0", {"192.168.1.5/24"}), Iface("eth1", {"10.0.0.5/24"})};
  route = "192.168.1.5";
  auto& d = Make(9000);
  EXPECT_THAT(d.getCachedLocalAddresses({}), ElementsAre("tcp://192.168.1.5:9000"));
  // The first computation may list any number of times; the second call must add no listing.
  const int after_first = list_calls;
  EXPECT_GE(after_first, 1);
  EXPECT_THAT(d.getCachedLocalAddresses({}), ElementsAre("tcp://192.168.1.5:9000"));
  EXPECT_EQ(list_calls, after_first);

  // Setting extras empties the cache, so the next call lists again and now includes the 10.0.0
  // address.
  d.SetExtraSubnets({"10.0.0"});
  EXPECT_THAT(d.GetExtraSubnets(), ElementsAre("10.0.0"));
  EXPECT_THAT(d.getCachedLocalAddresses(d.GetExtraSubnets()),
              ElementsAre("tcp://10.0.0.5:9000", "tcp://192.168.1.5:9000"));
  EXPECT_GT(list_calls, after_first);
  // Fast computations are not logged.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(AddressesTest, SlowComputationIsLogged) {
  ifaces = {Iface("eth0", {"192.168.1.5/24"})};
  // A 10 ms listing is over the 5 ms threshold for logging.
  on_list = [] { std::this_thread::sleep_for(10ms); };
  auto& d = Make(9000);
  d.getCachedLocalAddresses({"10.0.0", "10.0.1"});
  auto got = Lines();
  ASSERT_EQ(got.size(), 1u);
  // The elapsed time varies, so only its form is matched. The counts addrs=1 and extras=2 must
  // match exactly.
  EXPECT_TRUE(std::regex_match(
      got[0],
      std::regex(R"(\[网络\] getCachedLocalAddresses miss: elapsed=\d+ms addrs=1 extras=2)")))
      << got[0];
}

TEST_F(AddressesTest, ConcurrentCallersShareOneComputation) {
  ifaces = {Iface("eth0", {"192.168.1.5/24"})};
  route = "192.168.1.5";
  constexpr int kCallers = 4;
  std::mutex gate_mu;
  std::condition_variable gate;
  int started = 0;
  // The first listing holds until every caller has started and a little
  // longer, so that the others meet the computation in flight.
  on_list = [&] {
    std::unique_lock lock(gate_mu);
    gate.wait(lock, [&] { return started == kCallers; });
    lock.unlock();
    std::this_thread::sleep_for(50ms);
  };
  auto& d = Make(9000);
  std::vector<std::future<Strings>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      {
        std::lock_guard lock(gate_mu);
        ++started;
      }
      gate.notify_all();
      return d.getCachedLocalAddresses({});
    }));
  }
  // Every caller gets the same list, whether it computed it or waited for it.
  for (auto& r : results) EXPECT_THAT(r.get(), ElementsAre("tcp://192.168.1.5:9000"));
  // One computation lists the interfaces once for the addresses (the primary
  // comes from the injected route).
  EXPECT_EQ(list_calls, 1);
}

TEST_F(AddressesTest, FailedComputationReleasesTheWaiters) {
  ifaces = {Iface("eth0", {"192.168.1.5/24"})};
  route = "192.168.1.5";
  std::atomic<bool> fail_once{true};
  on_list = [&] {
    // Only the first listing throws, and the exception passes through getCachedLocalAddresses to
    // the caller.
    if (fail_once.exchange(false)) throw std::runtime_error("lister broke");
  };
  auto& d = Make(9000);
  EXPECT_THROW(d.getCachedLocalAddresses({}), std::runtime_error);
  // If the in-flight flag stayed set after the throw, this call would wait forever. It runs on its
  // own thread so that the 2 s bound turns a hang into a failure.
  auto second = std::async(std::launch::async, [&] { return d.getCachedLocalAddresses({}); });
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready) << "in-flight mark left behind";
  EXPECT_THAT(second.get(), ElementsAre("tcp://192.168.1.5:9000"));
}

TEST_F(AddressesTest, LocalAddressForAPeer) {
  ifaces = {Iface("eth0", {"192.168.1.5/24"}), Iface("eth1", {"10.0.0.5/24"})};
  route = "10.0.0.5";
  auto& d = Make();
  d.SetLocalOverrideIP("192.168.43.1");
  EXPECT_EQ(d.GetLocalOverrideIP(), "192.168.43.1");
  EXPECT_THAT(Lines(), ElementsAre("[局域网] 设置本机热点 IP 覆盖: 192.168.43.1"));
  Peer::SetSocketIPs(d, {"172.16.5.5", "192.168.1.5"});
  ClearLines();

  struct Case {
    std::string peer, want;
  };
  // Each case stops at one step of the search. The ::ffff: form is expected to parse as IPv4 and
  // match the override.
  const Case cases[] = {
      {"192.168.43.20", "192.168.43.1"},  // the override
      {"::ffff:192.168.43.21", "192.168.43.1"},
      {"192.168.1.77", "192.168.1.5"},  // a socket's address
      {"172.16.5.9", "172.16.5.5"},
      {"10.0.0.99", "10.0.0.5"},  // the primary
      {"2001:db8::7", ""},        // not IPv4: no search, no log
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(d.FindLocalIPForSubnet(c.peer), c.want);
  }
  ClearLines();
  EXPECT_EQ(d.FindLocalIPForSubnet("172.20.0.9"), "");
  // back() is used because the primary-address search can log lines before the not-found line.
  EXPECT_EQ(Lines().back(), "[局域网] FindLocalIPForSubnet: 未找到与 172.20.0.9 同子网的本机 IP");

  // Clearing the override logs nothing and stops its use.
  ClearLines();
  d.SetLocalOverrideIP("");
  EXPECT_TRUE(Lines().empty());
  // 192.168.43 now matches no socket address and not the primary, so the answer is empty.
  EXPECT_EQ(d.FindLocalIPForSubnet("192.168.43.20"), "");
}

TEST_F(AddressesTest, SubnetsToScanInOrderWithoutDuplicates) {
  ifaces = {
      Loopback(),
      Iface("eth0",
            {"192.168.2.5/24", "192.168.1.6/24", "172.28.5.9/16", "8.8.4.4/24", "fe80::1/64"}),
      Iface("docker0", {"172.17.0.1/16"}, kEthernetFlags, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}),
      Iface("eth1", {"10.0.0.5/24", "192.168.2.9/24"})};
  auto& d = Make();
  Peer::SetSocketIPs(d, {"192.168.1.5", "172.31.0.1", "", "192.168.1.7"});
  d.SetExtraSubnets({"10.9.9", "192.168.2", "28.0.0", "bogus", "10.9.9"});
  EXPECT_THAT(d.collectSubnets(), ElementsAre("192.168.1", "192.168.2", "10.0.0", "10.9.9"));
  EXPECT_THAT(Lines(), ElementsAre("[子网收集] 跳过虚拟接口: \"lo\" (flags=up|loopback hwaddr=)",
                                   "[子网收集] 跳过虚拟接口: \"docker0\" "
                                   "(flags=up|broadcast|multicast hwaddr=02:42:ac:11:00:02)"));

  // Inside the subsystem scenario 172.28 is a real network.
  SetWSLScenarioOverride(true);
  // With the override on, 172.28.5 is expected at eth0's place, between 192.168.2 and 10.0.0.
  EXPECT_THAT(d.collectSubnets(),
              ElementsAre("192.168.1", "192.168.2", "172.28.5", "10.0.0", "10.9.9"));
}

TEST_F(AddressesTest, LearningAPeersSubnet) {
  ifaces = {Iface("eth0", {"192.168.1.5/24", "192.168.7.7/24"})};
  std::promise<void> scan_entered;
  std::promise<void> release_scan;
  std::shared_future<void> released = release_scan.get_future().share();
  std::atomic<int> scan_count{0};
  // The first scan signals that it began. Every scan then blocks until released and keeps the
  // running flag set while it waits.
  on_scan = [&] {
    if (++scan_count == 1) scan_entered.set_value();
    released.wait();
  };
  auto& d = Make();
  Peer::SetSocketIPs(d, {"192.168.1.5"});
  d.SetExtraSubnets({"10.0.0"});
  // This keeps a handle on the fixture's pointer so the object can be destroyed at the end while
  // the promises still exist.
  auto& owner = this->d;

  // Each of these is expected to be rejected before anything is stored or logged. They are a
  // socket's subnet, an own address, a known extra, loopback, the 172.31 range, IPv6, an address
  // with no port, and a non-address.
  for (const char* ignored : {"192.168.1.77:23317",  // a socket's subnet
                              "192.168.7.7:80",      // this machine's own address
                              "10.0.0.9:80",         // known already
                              "127.0.0.1:80", "172.31.0.9:80", "[2001:db8::1]:80",
                              "192.168.50.7",  // no port
                              "not-an-ip:80"}) {
    SCOPED_TRACE(ignored);
    d.learnSubnetFromRemote(ignored);
  }
  EXPECT_THAT(d.GetExtraSubnets(), ElementsAre("10.0.0"));
  EXPECT_TRUE(Lines().empty());

  d.learnSubnetFromRemote("192.168.50.7:23317");
  // The 192.168.50 prefix is already an extra, so this call logs nothing and starts nothing.
  d.learnSubnetFromRemote("192.168.50.8:41000");
  ASSERT_EQ(scan_entered.get_future().wait_for(2s), std::future_status::ready);
  // A second new subnet while the scan runs starts no other scan.
  d.learnSubnetFromRemote("[::ffff:192.168.60.1]:5000");
  EXPECT_THAT(d.GetExtraSubnets(), ElementsAre("10.0.0", "192.168.50", "192.168.60"));
  EXPECT_THAT(Lines(),
              ElementsAre("[HTTP扫描] 自动学习到新子网: 192.168.50 (来自 192.168.50.7)",
                          "[HTTP扫描] 自动学习到新子网: 192.168.60 (来自 ::ffff:192.168.60.1)"));
  EXPECT_TRUE(Peer::ScanRunning(d));

  release_scan.set_value();
  // This polls for up to about a second for the released scan to clear its flag.
  for (int i = 0; i < 200 && Peer::ScanRunning(d); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(Peer::ScanRunning(d));
  // With the flag clear, a new subnet starts a second scan.
  d.learnSubnetFromRemote("192.168.70.1:80");
  for (int i = 0; i < 200 && scan_count < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(scan_count, 2);
  owner.reset();  // joins the pool before the promises go
  std::lock_guard lock(mu);
  EXPECT_THAT(scans, ElementsAre(false, false));
}

TEST_F(AddressesTest, InterfaceListingLines) {
  auto eth0 = Iface("eth0", {"192.168.1.5/24", "fe80::1/64"});
  auto odd = Iface("eth1", {"10.0.0.5/24"}, net::kFlagUp | net::kFlagBroadcast);
  // A mask with a hole and an empty mask are both expected to print as /0.
  odd.addrs.push_back({"10.0.1.5", {255, 0, 255, 0}});
  odd.addrs.push_back({"10.0.2.5", {}});
  ifaces = {Loopback(),
            eth0,
            Iface("docker0", {"172.17.0.1/16"}),
            Iface("wlan0", {"169.254.3.3/16"}),
            odd,
            Iface("eth9", {"192.168.9.9/24"}, net::kFlagBroadcast)};
  route = "192.168.1.5";
  auto& d = Make(23000);
  d.logNetworkInterfaces();
  // lo and the down eth9 print nothing, and IPv6 entries are skipped. eth1 has no multicast, so
  // its lines end in a bare space. Only eth0 is expected in the broadcast list, with port 23000.
  EXPECT_THAT(Lines(), ElementsAre("[局域网] 网络接口列表:", "    ✓ 192.168.1.5 (eth0) /24 [组播]",
                                   "    ✗ 虚拟网卡,已过滤 172.17.0.1 (docker0) /16 [组播]",
                                   "    ✗ 虚拟IP,已过滤 169.254.3.3 (wlan0) /16 [组播]",
                                   "    ✓ 10.0.0.5 (eth1) /24 ", "    ✓ 10.0.1.5 (eth1) /0 ",
                                   "    ✓ 10.0.2.5 (eth1) /0 ",
                                   "[局域网] 广播地址列表: [tcp://192.168.1.5:23000]"));

  ClearLines();
  // On a listing error only the failure line appears, with no broadcast list.
  list_error = base::Error("netlink: denied");
  d.logNetworkInterfaces();
  EXPECT_THAT(Lines(), ElementsAre("[局域网] 获取网络接口列表失败: netlink: denied"));
}

}  // namespace
}  // namespace quorvale::discovery
