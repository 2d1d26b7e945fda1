/*
 * Tests against the live machine and against fixed inputs: the interface list read from this host,
 * the flag and hardware-address texts, IPv4 parsing and classification, and the UDP source address
 * towards loopback.
 */
#include "net/interfaces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/ipv4.h"
#include "net/source_addr.h"

namespace quorvale::net {
namespace {

using namespace std::chrono_literals;

// Reads this machine's interface list (reading sends nothing).
TEST(InterfacesTest, LoopbackIsListedWithItsAddressAndMask) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_FALSE(list->empty());
  const Interface* lo = nullptr;
  int previous_index = 0;
  for (const auto& iface : *list) {
    SCOPED_TRACE(iface.name);
    // Starting previous_index at 0 makes this also require every index to be positive and unique.
    EXPECT_GT(iface.index, previous_index);  // index order, one entry per link
    // Alias labels must have been folded into their link.
    EXPECT_EQ(iface.name.find(':'), std::string::npos);
    previous_index = iface.index;
    for (const auto& a : iface.addrs) {
      SCOPED_TRACE(a.ip);
      EXPECT_TRUE(IsIPLiteral(a.ip));
      if (!a.mask.empty()) {
        // IPv4 and IPv4-mapped addresses carry 4 mask bytes, other IPv6 addresses 16.
        EXPECT_EQ(a.mask.size(), ParseIPv4(a.ip) ? 4u : 16u);
      }
    }
    if (iface.name == "lo") lo = &iface;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->Has(kFlagUp));
  EXPECT_TRUE(lo->Has(kFlagLoopback));
  EXPECT_FALSE(lo->Has(kFlagBroadcast));
  EXPECT_TRUE(lo->hardware_addr.empty());  // all zeros reads as none
  EXPECT_GT(lo->mtu, 0);
  bool found = false;
  for (const auto& a : lo->addrs) {
    if (a.ip != "127.0.0.1") continue;
    found = true;
    EXPECT_EQ(a.mask, (std::vector<uint8_t>{255, 0, 0, 0}));
  }
  EXPECT_TRUE(found);
}

TEST(InterfacesTest, FlagAndHardwareTexts) {
  EXPECT_EQ(InterfaceFlagsString(0), "0");
  EXPECT_EQ(InterfaceFlagsString(kFlagUp | kFlagBroadcast | kFlagMulticast),
            "up|broadcast|multicast");
  // Bits given in any order print in the table's fixed order.
  EXPECT_EQ(InterfaceFlagsString(kFlagMulticast | kFlagPointToPoint | kFlagLoopback | kFlagUp),
            "up|loopback|pointtopoint|multicast");
  EXPECT_EQ(HardwareAddrString({}), "");
  EXPECT_EQ(HardwareAddrString({0x00, 0x15, 0x5d, 0xab, 0x0c, 0xff}), "00:15:5d:ab:0c:ff");
}

TEST(IPv4Test, ParsesPlainAndMappedForms) {
  struct Case {
    std::string text;
    std::optional<IPv4> want;
  };
  // Mapped forms count as IPv4 in both their dotted and hex spellings; pure IPv6, a short quad, a
  // byte above 255, a leading zero, a leading space and empty text are all rejected.
  const Case cases[] = {
      {"192.168.1.5", IPv4{192, 168, 1, 5}},
      {"::ffff:10.0.0.1", IPv4{10, 0, 0, 1}},
      {"::ffff:a00:1", IPv4{10, 0, 0, 1}},
      {"fe80::1", std::nullopt},
      {"::1", std::nullopt},
      {"192.168.1", std::nullopt},
      {"192.168.1.256", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {" 10.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIPv4(c.text), c.want);
  }
  EXPECT_EQ(IPv4String({10, 0, 0, 255}), "10.0.0.255");
  EXPECT_TRUE(IsPrivateIPv4({172, 16, 0, 1}));
  EXPECT_TRUE(IsPrivateIPv4({172, 31, 255, 1}));
  EXPECT_FALSE(IsPrivateIPv4({172, 32, 0, 1}));
  // Loopback is not counted as private.
  EXPECT_FALSE(IsPrivateIPv4({127, 0, 0, 1}));
  EXPECT_FALSE(IsPrivateIPv4({192, 169, 0, 1}));
}

// A connected datagram socket towards loopback: nothing is sent, and the
// source address the system picks is loopback too.
TEST(SourceAddrTest, LoopbackRouteAndErrors) {
  auto v4 = UDPSourceAddr("127.0.0.1:9", 100ms);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, "127.0.0.1");
  // IPv6 is checked only when the host can route ::1.
  if (auto v6 = UDPSourceAddr("[::1]:9", 100ms)) {
    EXPECT_EQ(*v6, "::1");
  }

  auto no_port = UDPSourceAddr("127.0.0.1", 100ms);
  ASSERT_FALSE(no_port);
  // The error carries the dial prefix first, then the address parser's message.
  EXPECT_EQ(no_port.error().message(),
            "dial udp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace quorvale::net
