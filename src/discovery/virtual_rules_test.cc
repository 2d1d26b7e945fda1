/*
 * Table-driven checks of the virtual rules, each table run twice, with the subsystem scenario
 * forced off and then on through SetWSLScenarioOverride so that results do not depend on the
 * machine. File-based detection is tested through an injected WSLProbe, and a last test checks
 * that lifting the override brings back the detected answer.
 */
#include "discovery/virtual_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "discovery/test_interfaces.h"

namespace quorvale::discovery {
namespace {

using testing::Iface;
using testing::kEthernetFlags;
using testing::kPlainMAC;

// Begins with the three bytes of kHyperVPrefix, which isVirtualInterface exempts only inside the
// scenario.
const std::vector<uint8_t> kHyperVMAC = {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03};

// Runs the rules as inside (true) or outside (false) the Linux subsystem of
// Windows, whatever this machine is.
class ScopedWSLScenario {
 public:
  // Forces the answer for the object's lifetime and restores detection on destruction, so one
  // test's scenario cannot leak into the next.
  explicit ScopedWSLScenario(bool inside) { SetWSLScenarioOverride(inside); }
  ~ScopedWSLScenario() { SetWSLScenarioOverride(std::nullopt); }
};

struct InterfaceCase {
  net::Interface iface;
  bool outside;  // virtual outside the subsystem scenario
  bool inside;   // virtual inside it
};

TEST(VirtualRulesTest, InterfacesInsideAndOutsideTheSubsystemScenario) {
  // With kFlagPointToPoint and without kFlagBroadcast, such adapters fail the flag check before
  // the kHyperVPrefix exception is reached, which is why eth1 stays virtual in both scenarios.
  const unsigned p2p = net::kFlagUp | net::kFlagPointToPoint | net::kFlagMulticast;
  const InterfaceCase cases[] = {
      {Iface("eth0", {}), false, false},
      {Iface("enp3s0", {}, kEthernetFlags, {}), false, false},  // no hardware address
      {Iface("docker0", {}), true, true},
      {Iface("virbr0", {}), true, true},
      {Iface("vEthernet (WSL)", {}), true, true},
      // The Hyper-V prefix wins over the name inside the scenario.
      {Iface("vEthernet (WSL)", {}, kEthernetFlags, kHyperVMAC), true, false},
      {Iface("eth0", {}, kEthernetFlags, kHyperVMAC), true, false},
      // A tunnel without broadcast stays virtual even with the Hyper-V prefix.
      {Iface("tun0", {}, p2p, {}), true, true},
      {Iface("eth1", {}, p2p, kHyperVMAC), true, true},
      {Iface("wlan0", {}, net::kFlagUp | net::kFlagMulticast), true, true},        // no broadcast
      {Iface("eth2", {}, net::kFlagBroadcast | net::kFlagMulticast), true, true},  // down
      {Iface("lo", {}, kEthernetFlags | net::kFlagLoopback, {}), true, true},
      {Iface("Local Area Connection* 2", {}), true, true},
      {Iface("eth*", {}), true, true},
      {Iface("Wi-Fi Direct Virtual Adapter", {}), true, true},
      {Iface("VMware Network Adapter VMnet8", {}), true, true},
      {Iface("tailscale0", {}), true, true},
      {Iface("OpenVPN Connect", {}), true, true},
      {Iface("蓝牙网络连接", {}), true, true},
      {Iface("以太网 虚拟", {}), true, true},
      {Iface("enx0", {}, kEthernetFlags, {0x08, 0x00, 0x27, 0xaa, 0xbb, 0xcc}), true, true},
      {Iface("enx1", {}, kEthernetFlags, {0x00, 0x1c, 0x42, 0x00, 0x00, 0x01}), true, true},
      {Iface("enx2", {}, kEthernetFlags, {0x00, 0x50, 0x56}), true, true},
      {Iface("enx3", {}, kEthernetFlags, {0x00, 0x50}), false, false},  // too short to test
      {Iface("enx4", {}, kEthernetFlags, {0x00, 0x50, 0x57, 0x00, 0x00, 0x01}), false, false},
  };
  // A new ScopedWSLScenario is made on each pass; its destructor runs before the next pass and at
  // the end, restoring detection.
  for (bool inside : {false, true}) {
    ScopedWSLScenario scenario(inside);
    for (const auto& c : cases) {
      // The trace names the adapter, its hardware address and the scenario, since several cases
      // share a name such as eth0 or vEthernet (WSL).
      SCOPED_TRACE(c.iface.name + " " + net::HardwareAddrString(c.iface.hardware_addr) +
                   (inside ? " inside" : " outside"));
      EXPECT_EQ(isVirtualInterface(c.iface), inside ? c.inside : c.outside);
    }
  }
}

struct AddressCase {
  std::string ip;
  std::vector<uint8_t> mask;
  bool addr_outside, addr_inside;      // isVirtualIP
  bool subnet_outside, subnet_inside;  // isVirtualSubnet
};

TEST(VirtualRulesTest, AddressAndSubnetTables) {
  const std::vector<uint8_t> host32 = {255, 255, 255, 255};
  const std::vector<uint8_t> net24 = {255, 255, 255, 0};
  const AddressCase cases[] = {
      {"192.168.1.10", net24, false, false, false, false},
      {"172.28.5.9", {}, true, false, true, false},
      {"172.31.0.1", {}, true, true, true, true},
      // Only the subnet test rejects 28/8; only the address test rejects the
      // shared-connection host range, link-local and /32 addresses.
      {"28.0.0.1", {}, false, false, true, true},
      {"192.168.137.1", net24, true, true, false, false},
      {"169.254.10.20", {}, true, true, false, false},
      {"10.0.0.5", host32, true, true, false, false},
      {"10.0.0.5", net24, false, false, false, false},
      {"100.64.0.1", {}, true, true, true, true},
      {"100.127.255.254", {}, true, true, true, true},
      {"100.128.0.1", {}, false, false, false, false},
      {"100.63.255.1", {}, false, false, false, false},
      {"198.18.0.1", {}, true, true, true, true},
      {"198.19.255.1", {}, true, true, true, true},
      {"198.20.0.1", {}, false, false, false, false},
      {"172.16.0.1", {}, false, false, false, false},
      {"::ffff:172.31.0.1", {}, true, true, true, true},
      {"::ffff:192.168.137.5", {}, true, true, false, false},
      {"fe80::1", {}, false, false, true, true},
      {"2001:db8::1", std::vector<uint8_t>(16, 0xff), false, false, true, true},
      {"not an address", {}, false, false, true, true},
  };
  for (bool inside : {false, true}) {
    ScopedWSLScenario scenario(inside);
    for (const auto& c : cases) {
      // The trace shows only the mask length: 0 for unknown, otherwise 4 or 16 bytes.
      SCOPED_TRACE(c.ip + "/" + std::to_string(c.mask.size()) + (inside ? " inside" : " outside"));
      EXPECT_EQ(isVirtualIP(c.ip, c.mask), inside ? c.addr_inside : c.addr_outside);
      EXPECT_EQ(isVirtualSubnet(c.ip), inside ? c.subnet_inside : c.subnet_outside);
    }
  }
}

TEST(VirtualRulesTest, SubsystemDetectionFromFiles) {
  struct Case {
    std::string name;
    bool interop;
    std::optional<std::string> version;
    bool want;
  };
  // Each case feeds a fixed answer for the interop file and the text of /proc/version; nullopt
  // makes the version file unreadable.
  const Case cases[] = {
      {"interop registered", true, "Linux version 6.1.0", true},
      {"kernel of the subsystem", false,
       "Linux version 5.15.90.1-microsoft-standard-WSL2 (gcc) #1 SMP", true},
      {"upper-case vendor", false, "Linux version 4.4.0-19041-Microsoft", true},
      {"wsl only", false, "Linux version 6.6.0-WSL", true},
      {"plain kernel", false, "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)",
       false},
      {"unreadable version", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records every path asked for, so that the order of the checks can be tested.
    std::vector<std::string> asked;
    WSLProbe probe;
    probe.fileExists = [&](const std::string& path) {
      asked.push_back(path);
      return c.interop && path == "/proc/sys/fs/binfmt_misc/WSLInterop";
    };
    probe.readFile = [&](const std::string& path) -> std::optional<std::string> {
      asked.push_back(path);
      if (path != "/proc/version") return std::nullopt;
      return c.version;
    };
    EXPECT_EQ(detectWSLScenario(probe), c.want);
    ASSERT_FALSE(asked.empty());
    // The interop file must be the first thing asked, even when it alone decides the answer.
    EXPECT_EQ(asked[0], "/proc/sys/fs/binfmt_misc/WSLInterop");
  }
}

TEST(VirtualRulesTest, OverrideIsLiftedAgain) {
  // Read before any override in this test, and earlier overrides are restored by their scopes, so
  // this is the detected answer cached for the process.
  const bool detected = isWSLScenarioAllowed();
  {
    ScopedWSLScenario scenario(!detected);
    EXPECT_EQ(isWSLScenarioAllowed(), !detected);
  }
  EXPECT_EQ(isWSLScenarioAllowed(), detected);
  // A fresh reading of this machine's files must agree with the cached answer.
  EXPECT_EQ(detected, detectWSLScenario());
}

}  // namespace
}  // namespace quorvale::discovery
