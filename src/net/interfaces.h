// The system's network interfaces with their flags and addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvale::net {

// Interface flags, as the system reports them.
enum InterfaceFlag : unsigned {
  kFlagUp = 1u << 0,
  kFlagBroadcast = 1u << 1,
  kFlagLoopback = 1u << 2,
  kFlagPointToPoint = 1u << 3,
  kFlagMulticast = 1u << 4,
};

// One address of an interface: the IP in text form (IPv4 dotted, IPv6 as the
// system prints it) and its mask bytes (4 or 16; empty when none is known).
struct InterfaceAddress {
  std::string ip;
  std::vector<uint8_t> mask;
};

struct Interface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;  // empty when the interface has none
  unsigned flags = 0;
  std::vector<InterfaceAddress> addrs;

  bool Has(InterfaceFlag f) const { return (flags & f) != 0; }
};

// Every interface of the system in index order, with all its IPv4 and IPv6
// addresses.
base::Result<std::vector<Interface>> ListInterfaces();

// Where a caller gets its interface list from: ListInterfaces, or a fixed
// table in tests.
using InterfaceLister = std::function<base::Result<std::vector<Interface>>()>;

// The flags as the log lines print them: "up|broadcast|multicast", "0" for none.
std::string InterfaceFlagsString(unsigned flags);

// "%02x:%02x:..." of the hardware address; empty for none.
std::string HardwareAddrString(const std::vector<uint8_t>& addr);

}  // namespace quorvale::net
