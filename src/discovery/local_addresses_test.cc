/*
 * Tests the local-address rules with fake interface tables, fixed primary answers and a scripted
 * dialer in place of the system. Table and Route wrap fixed values in the lister and probe types.
 * Tests built on OutsideSubsystem run with the WSL scenario override set to false and reset it
 * afterwards, so that the virtual-interface rules seen by each case do not vary.
 */
#include "discovery/local_addresses.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/test_interfaces.h"
#include "discovery/virtual_rules.h"

namespace quorvale::discovery {
namespace {

using namespace std::chrono_literals;
using testing::Iface;
using testing::kEthernetFlags;
using testing::Loopback;
using Strings = std::vector<std::string>;

class OutsideSubsystem : public ::testing::Test {
 protected:
  OutsideSubsystem() { SetWSLScenarioOverride(false); }
  // Back to nullopt so later tests do not inherit the override.
  ~OutsideSubsystem() override { SetWSLScenarioOverride(std::nullopt); }
};

net::InterfaceLister Table(std::vector<net::Interface> ifaces) {
  // The list is captured by value, so every call returns the same table.
  return [ifaces] { return base::Result<std::vector<net::Interface>>(ifaces); };
}

DefaultRouteProbe Route(std::optional<std::string> ip) {
  return [ip] { return ip; };
}

TEST(LocalAddressRulesTest, PrefixPriorityAndSubnetMatch) {
  EXPECT_EQ(subnetPrefixOf("192.168.1.5"), "192.168.1");
  // The IPv4-mapped form is accepted; a three-part text and an IPv6 address give empty.
  EXPECT_EQ(subnetPrefixOf("::ffff:10.1.2.3"), "10.1.2");
  EXPECT_EQ(subnetPrefixOf("fe80::1"), "");
  EXPECT_EQ(subnetPrefixOf("10.1.2"), "");

  struct PriorityCase {
    std::string addr, primary;
    int want;
  };
  const PriorityCase priorities[] = {
      {"tcp://10.0.0.5:9000", "10.0.0.5", -1},
      {"tcp://192.168.1.5:9000", "10.0.0.5", 0},
      {"tcp://10.0.0.6:9000", "10.0.0.5", 1},
      {"tcp://172.16.0.1:9000", "", 2},
      {"192.168.3.3:1", "", 0},                 // without the scheme
      {"tcp://10.0.0.55:9000", "10.0.0.5", 1},  // the host, not a text prefix
  };
  for (const auto& c : priorities) {
    SCOPED_TRACE(c.addr + " primary " + c.primary);
    EXPECT_EQ(addrPriority(c.addr, c.primary), c.want);
  }

  struct MatchCase {
    std::string addr;
    Strings subnets;
    bool want;
  };
  // The "a.b.c" case shows that subnet matching only compares text prefixes, never numbers.
  const MatchCase matches[] = {
      {"tcp://10.0.0.5:9000", {"192.168.1", "10.0.0"}, true},
      {"tcp://10.0.1.5:9000", {"10.0.0"}, false},
      {"tcp://10.0.0.5:9000", {}, false},
      {"10.0.0.5", {"10.0.0"}, true},
      {"tcp://host.lan:9000", {"host.lan"}, false},  // fewer than three parts
      {"tcp://a.b.c:1", {"a.b.c"}, true},
  };
  for (const auto& c : matches) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(addrMatchesSubnets(c.addr, c.subnets), c.want);
  }
}

TEST(LocalAddressRulesTest, InterfaceOwnsOnlyIPv4Addresses) {
  auto eth0 = Iface("eth0", {"192.168.1.5/24", "fe80::1/64"});
  EXPECT_TRUE(ifaceOwnsIP(eth0, "192.168.1.5"));
  // The mapped form parses to the same IPv4 address, so it matches.
  EXPECT_TRUE(ifaceOwnsIP(eth0, "::ffff:192.168.1.5"));
  EXPECT_FALSE(ifaceOwnsIP(eth0, "192.168.1.6"));
  EXPECT_FALSE(ifaceOwnsIP(eth0, "fe80::1"));
  EXPECT_FALSE(ifaceOwnsIP(eth0, ""));
}

TEST(LocalAddressRulesTest, DefaultRouteProbeTakesTheFirstUsableAnswer) {
  Strings asked;
  std::vector<base::Duration> limits;
  std::vector<base::Result<std::string>> answers;
  // Records each target and limit, and answers the nth call with answers[n-1].
  auto dial = [&](const std::string& target, base::Duration limit) -> base::Result<std::string> {
    asked.push_back(target);
    limits.push_back(limit);
    auto answer = answers[asked.size() - 1];
    return answer;
  };

  // Trace: a failure, loopback, then link-local IPv6 are all skipped, so the fourth (mapped
  // private) answer wins after all four targets are asked.
  answers = {base::Fail("network is unreachable"), std::string("127.0.0.1"), std::string("fe80::5"),
             std::string("::ffff:192.168.1.5")};
  EXPECT_EQ(probeDefaultRouteIP(dial, 100ms), "192.168.1.5");
  ASSERT_EQ(asked.size(), 4u);
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i]);
    EXPECT_TRUE(asked[i].ends_with(":53"));
    EXPECT_EQ(limits[i], 100ms);
    // Each target is distinct from the ones asked before it.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(asked[i], asked[j]);
  }
  // The order of the first run is kept to check that later runs follow it.
  const Strings order = asked;

  asked.clear();
  answers = {std::string("10.0.0.5"), std::string("10.0.0.6")};
  EXPECT_EQ(probeDefaultRouteIP(dial, 100ms), "10.0.0.5");
  // A usable first answer stops the probe after one dial.
  EXPECT_EQ(asked, Strings{order[0]});

  asked.clear();
  answers.assign(4, base::Fail("network is unreachable"));
  EXPECT_EQ(probeDefaultRouteIP(dial, 100ms), std::nullopt);
  // When all four fail, every target is still asked, in the same order.
  EXPECT_EQ(asked, order);
}

TEST_F(OutsideSubsystem, StaticPrimaryIsTheRouteElseAnyPrivateAddress) {
  // No virtual filtering: the container bridge's address is private.
  auto ifaces = Table({Loopback(), Iface("eth9", {"192.168.9.9/24"}, net::kFlagBroadcast),
                       Iface("wan0", {"8.8.4.4/24", "fe80::2/64"}),
                       Iface("docker0", {"172.17.0.1/16"}), Iface("eth0", {"192.168.1.5/24"})});
  // The route's address is returned even though no interface has it.
  EXPECT_EQ(discoverLocalIPStatic(ifaces, Route("10.9.9.9")), "10.9.9.9");
  EXPECT_EQ(discoverLocalIPStatic(ifaces, Route(std::nullopt)), "172.17.0.1");
  EXPECT_EQ(discoverLocalIPStatic(Table({Loopback()}), Route(std::nullopt)), std::nullopt);
  net::InterfaceLister failing = [] {
    return base::Result<std::vector<net::Interface>>(base::Fail("netlink: denied"));
  };
  // A failing lister yields no primary instead of an error.
  EXPECT_EQ(discoverLocalIPStatic(failing, Route(std::nullopt)), std::nullopt);
}

TEST_F(OutsideSubsystem, DirectAddresses) {
  struct Case {
    std::string name;
    std::vector<net::Interface> ifaces;
    std::optional<std::string> primary;
    Strings extras;
    Strings want;
  };
  const auto eth0 = Iface("eth0", {"192.168.1.5/24"});
  const auto eth1 = Iface("eth1", {"10.0.0.5/24"});
  // In the virtual case, the extra eth0 addresses and docker0 are removed by the virtual rules,
  // eth2 by its flags. In the first case the primary's prefix 192.168.1 drops 10.0.0.5.
  const Case cases[] = {
      {"only the primary's subnet without extras",
       {eth0, eth1},
       "192.168.1.5",
       {},
       {"tcp://192.168.1.5:9000"}},
      {"an extra subnet is kept and goes first",
       {eth0, eth1},
       "192.168.1.5",
       {"10.0.0"},
       {"tcp://10.0.0.5:9000", "tcp://192.168.1.5:9000"}},
      {"virtual adapters and addresses are left out",
       {Loopback(), Iface("docker0", {"172.17.0.1/16"}),
        Iface("eth0", {"192.168.1.5/24", "172.31.0.1/16", "10.1.1.1/32", "169.254.3.3/16",
                       "fe80::1/64", "192.168.137.1/24"}),
        Iface("eth2", {"192.168.2.2/24"}, net::kFlagBroadcast)},
       std::nullopt,
       {},
       {"tcp://192.168.1.5:9000"}},
      {"nothing usable: the primary alone",
       {Loopback(), Iface("docker0", {"172.17.0.1/16"})},
       "10.0.0.9",
       {},
       {"tcp://10.0.0.9:9000"}},
      {"nothing at all", {Loopback()}, std::nullopt, {}, {}},
      {"without a primary every address stays, ordered by priority",
       {Iface("a", {"172.16.0.5/24", "10.1.1.1/24", "192.168.2.2/24", "10.0.0.1/24"})},
       std::nullopt,
       {},
       {"tcp://192.168.2.2:9000", "tcp://10.1.1.1:9000", "tcp://10.0.0.1:9000",
        "tcp://172.16.0.5:9000"}},
      {"a primary in no listed subnet keeps the whole list",
       {eth1, eth0},
       "172.20.0.2",
       {},
       {"tcp://192.168.1.5:9000", "tcp://10.0.0.5:9000"}},
      {"the primary itself comes first",
       {Iface("eth0", {"10.0.0.7/24", "10.0.0.5/24", "10.0.0.6/24"})},
       "10.0.0.5",
       {},
       {"tcp://10.0.0.5:9000", "tcp://10.0.0.7:9000", "tcp://10.0.0.6:9000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int primary_calls = 0;
    DefaultRouteProbe primary = [&] {
      ++primary_calls;
      return c.primary;
    };
    EXPECT_EQ(GetLocalAddresses(9000, c.extras, Table(c.ifaces), primary), c.want);
    // The memo in GetLocalAddresses must keep the primary source to a single call, even on paths
    // that use the primary twice.
    EXPECT_LE(primary_calls, 1);
  }
}

TEST(LocalAddressRulesTest, SkippedNamePrefixesAreCaseSensitive) {
  // Each name starts with one of the four prefixes exactly.
  for (const char* name : {"utun3", "tun0", "tap1", "rmnet_data0"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(hasSkippedNamePrefix(name));
  }
  // Wrong case, an unlisted name, and a prefix in the middle of the name are all rejected.
  for (const char* name : {"eth0", "Tun0", "wlan0", "mytun"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(hasSkippedNamePrefix(name));
  }
}

}  // namespace
}  // namespace quorvale::discovery
