/*
 * Tests route lookup against a fake dialer, interface list and clock that live in the fixture. The
 * tests cover the default port, cache expiry and the single cache entry, failures that are not
 * cached, recovery after a throwing dial, which virtual reason wins and why, the name and address
 * tables, and one shared dial for concurrent lookups.
 */
#include "netdiag/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvale::netdiag {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

net::Interface Iface(const std::string& name, std::vector<std::string> ips) {
  net::Interface i;
  i.name = name;
  // Each address gets the given IP and a default-constructed second member.
  for (auto& ip : ips) i.addrs.push_back({ip, {}});
  return i;
}

// A route table in place of the system: the source address per dialled
// target, counted, and a clock the test moves.
class RouteTest : public ::testing::Test {
 protected:
  RouteLookupOptions Options() {
    RouteLookupOptions o;
    // The dial records its host:port and timeout and counts calls. While hold is set, it signals
    // held_cv and then blocks on release_cv, which releases mu, so a test can freeze a dial
    // mid-flight. An empty source makes it fail.
    o.dial = [this](const std::string& hostport,
                    base::Duration timeout) -> base::Result<std::string> {
      std::unique_lock lock(mu);
      dialled.push_back(hostport);
      timeouts.push_back(timeout);
      ++dials;
      if (hold) {
        held_cv.notify_all();
        release_cv.wait(lock, [&] { return !hold; });
      }
      if (source.empty()) return base::Fail("connect: network is unreachable");
      return source;
    };
    o.interfaces = [this] { return base::Result<std::vector<net::Interface>>(ifaces); };
    // The clock is read under mu, so Advance may run on another thread.
    o.now = [this] {
      std::lock_guard lock(mu);
      return clock;
    };
    return o;
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu);
    clock += d;
  }

  std::mutex mu;
  std::condition_variable held_cv, release_cv;
  bool hold = false;
  std::vector<std::string> dialled;
  std::vector<base::Duration> timeouts;
  int dials = 0;
  std::string source = "192.168.1.5";
  std::vector<net::Interface> ifaces = {Iface("lo", {"127.0.0.1"}),
                                        Iface("eth0", {"192.168.1.5", "fe80::1"})};
  Clock::time_point clock = Clock::time_point{} + 1h;
};

TEST_F(RouteTest, DefaultPortAndBrackets) {
  EXPECT_EQ(WithDefaultPort("relay.example.net"), "relay.example.net:80");
  EXPECT_EQ(WithDefaultPort("10.0.0.1"), "10.0.0.1:80");
  EXPECT_EQ(WithDefaultPort("10.0.0.1:443"), "10.0.0.1:443");
  EXPECT_EQ(WithDefaultPort("2001:db8::1"), "[2001:db8::1]:80");
  EXPECT_EQ(WithDefaultPort("[2001:db8::1]"), "[2001:db8::1]:80");
  EXPECT_EQ(WithDefaultPort("[2001:db8::1]:8443"), "[2001:db8::1]:8443");

  RouteLookup lookup(Options());
  auto r = lookup.Lookup("relay.example.net");
  ASSERT_TRUE(r);
  EXPECT_EQ(dialled, std::vector<std::string>{"relay.example.net:80"});
  // This confirms the default dialTimeout of 1000 ms reaches the dialer.
  EXPECT_EQ(timeouts[0], 1s);
  EXPECT_EQ(*r, (RouteInfo{"eth0", "192.168.1.5", false, ""}));
}

TEST_F(RouteTest, ResultIsCachedForThreeSecondsPerTarget) {
  RouteLookup lookup(Options());
  ASSERT_TRUE(lookup.Lookup("10.0.0.1"));
  Advance(2900ms);
  ASSERT_TRUE(lookup.Lookup("10.0.0.1"));
  EXPECT_EQ(dials, 1);
  Advance(200ms);
  ASSERT_TRUE(lookup.Lookup("10.0.0.1"));
  EXPECT_EQ(dials, 2);
  // One entry: another target replaces it.
  ASSERT_TRUE(lookup.Lookup("10.0.0.2"));
  ASSERT_TRUE(lookup.Lookup("10.0.0.1"));
  EXPECT_EQ(dials, 4);
}

TEST_F(RouteTest, FailureIsNotServedFromTheCache) {
  source.clear();
  RouteLookup lookup(Options());
  // The nullopt is stored, but the cache check needs a value, so the next lookup dials.
  EXPECT_EQ(lookup.Lookup("10.0.0.1"), std::nullopt);
  source = "192.168.1.5";
  auto r = lookup.Lookup("10.0.0.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LocalIP, "192.168.1.5");
  EXPECT_EQ(dials, 2);
}

TEST_F(RouteTest, ThrowingDialLeavesNoFlightBehind) {
  auto options = Options();
  auto dial = options.dial;
  bool thrown = false;
  options.dial = [&](const std::string& hostport, base::Duration timeout) {
    // std::exchange makes only the first call throw. Later calls go to the fixture's dialer.
    if (!std::exchange(thrown, true)) throw std::runtime_error("resolver broke");
    return dial(hostport, timeout);
  };
  RouteLookup lookup(options);
  EXPECT_THROW(lookup.Lookup("10.0.0.1"), std::runtime_error);
  // If the throwing call had left its flight in the map, this lookup would wait forever; the 2 s
  // limit turns that into a failure.
  auto again = std::async(std::launch::async, [&] { return lookup.Lookup("10.0.0.1"); });
  ASSERT_EQ(again.wait_for(2s), std::future_status::ready) << "flight left behind";
  EXPECT_TRUE(again.get());
}

TEST_F(RouteTest, VirtualReasons) {
  struct Case {
    std::string name;
    std::vector<net::Interface> ifaces;
    std::string source;
    RouteInfo want;
  };
  // These cases show that the name reason beats the range reason, that an address with no owning
  // interface still gets the range reason, and that the first owner in list order wins over the
  // second.
  const Case cases[] = {
      {"proxy range on a plain name",
       {Iface("eth0", {"198.18.0.1"})},
       "198.18.0.1",
       {"eth0", "198.18.0.1", true, "源 IP 198.18.0.1 属于 198.18.0.0/15 (Clash Meta TUN)"}},
      {"the interface name comes first",
       {Iface("utun3", {"198.18.0.1"})},
       "198.18.0.1",
       {"utun3", "198.18.0.1", true, "接口名 utun3 命中虚拟/代理特征"}},
      {"28/8 without an owner",
       {Iface("eth0", {"192.168.1.5"})},
       "28.0.0.7",
       {"", "28.0.0.7", true, "源 IP 28.0.0.7 属于 28.0.0.0/8 (Clash Meta TUN)"}},
      {"first owner in list order",
       {Iface("eth0", {"10.0.0.5"}), Iface("WireGuard0", {"10.0.0.5"})},
       "10.0.0.5",
       {"eth0", "10.0.0.5", false, ""}},
      {"wireguard name",
       {Iface("WG-home", {"10.7.0.2"})},
       "10.7.0.2",
       {"WG-home", "10.7.0.2", true, "接口名 WG-home 命中虚拟/代理特征"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ifaces = c.ifaces;
    source = c.source;
    // A fresh RouteLookup per case keeps one case's cached result out of the next.
    RouteLookup lookup(Options());
    // The target already has a port, so WithDefaultPort leaves it as it is.
    EXPECT_EQ(lookup.Lookup("203.0.113.9:443"), c.want);
  }
}

TEST(RouteRulesTest, NameAndAddressTables) {
  // Mixed case such as "Surge TUN" matches after lowercasing, and "ztabcdef" matches on its "zt"
  // prefix.
  for (const char* name : {"utun3", "tun0", "tap1", "wg0", "ppp0", "tailscale0", "ztabcdef",
                           "Clash", "Surge TUN", "outline-tap0", "Mihomo", "WinTun Userspace"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isVirtualIfName(name));
  }
  for (const char* name : {"eth0", "wlan0", "enp3s0", "en0", "docker0", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isVirtualIfName(name));
  }
  EXPECT_EQ(virtualIPKind("198.19.255.255"), "198.18.0.0/15 (Clash Meta TUN)");
  // ParseIPv4 accepts the IPv4-mapped IPv6 form, so that form is classified too.
  EXPECT_EQ(virtualIPKind("::ffff:198.18.0.1"), "198.18.0.0/15 (Clash Meta TUN)");
  EXPECT_EQ(virtualIPKind("28.255.0.1"), "28.0.0.0/8 (Clash Meta TUN)");
  EXPECT_EQ(virtualIPKind("198.20.0.1"), "");
  EXPECT_EQ(virtualIPKind("29.0.0.1"), "");
  EXPECT_EQ(virtualIPKind("2001:db8::1"), "");

  std::vector<net::Interface> list = {Iface("lo", {"127.0.0.1"}), Iface("a", {"10.0.0.1"}),
                                      Iface("b", {"10.0.0.1", "fe80::1"})};
  EXPECT_EQ(findInterfaceByIP(list, "10.0.0.1"), "a");
  EXPECT_EQ(findInterfaceByIP(list, "fe80::1"), "b");
  EXPECT_EQ(findInterfaceByIP(list, "10.0.0.2"), "");
}

TEST_F(RouteTest, ConcurrentLookupsOfOneTargetDialOnce) {
  // With hold set, the first dial blocks. It runs only after the flight is in inFlight_, so dials
  // == 1 proves the later lookups will find the flight.
  hold = true;
  RouteLookup lookup(Options());
  auto first = std::async(std::launch::async, [&] { return lookup.Lookup("10.0.0.1"); });
  {
    std::unique_lock lock(mu);
    // The dialer notifies held_cv while holding mu, then releases mu inside its own wait, so this
    // predicate wait cannot miss the signal.
    ASSERT_TRUE(held_cv.wait_for(lock, 2s, [&] { return dials == 1; }));
  }
  std::vector<std::future<std::optional<RouteInfo>>> waiters;
  for (int i = 0; i < 3; ++i) {
    // A waiter that starts only after finish hits the cache instead, because the target is the
    // same and the clock has not moved. Either way, dials stays at 1.
    waiters.push_back(std::async(std::launch::async, [&] { return lookup.Lookup("10.0.0.1"); }));
  }
  // The dial ends once the waiters had time to meet the flight.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    // hold is cleared under mu so the dialer's predicate sees it before the notify below.
    hold = false;
  }
  release_cv.notify_all();
  auto want = first.get();
  ASSERT_TRUE(want);
  for (auto& w : waiters) EXPECT_EQ(w.get(), want);
  EXPECT_EQ(dials, 1);
}

}  // namespace
}  // namespace quorvale::netdiag
