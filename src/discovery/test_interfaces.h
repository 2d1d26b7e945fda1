// Interface tables for tests: "name" with "ip/len" addresses, flags and a
// hardware address, as the system would report them.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/interfaces.h"

namespace quorvale::discovery::testing {

inline constexpr unsigned kEthernetFlags = net::kFlagUp | net::kFlagBroadcast | net::kFlagMulticast;
inline const std::vector<uint8_t> kPlainMAC = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// "10.0.0.5/24", "fe80::1/64", or an address without "/len" (mask unknown).
inline net::InterfaceAddress Addr(const std::string& cidr) {
  net::InterfaceAddress a;
  size_t slash = cidr.find('/');
  a.ip = cidr.substr(0, slash);
  if (slash == std::string::npos) return a;
  int bits = std::stoi(cidr.substr(slash + 1));
  size_t bytes = a.ip.find(':') == std::string::npos ? 4 : 16;
  a.mask.assign(bytes, 0);
  for (int i = 0; i < bits; ++i) a.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return a;
}

inline net::Interface Iface(const std::string& name, const std::vector<std::string>& cidrs,
                            unsigned flags = kEthernetFlags, std::vector<uint8_t> hw = kPlainMAC) {
  static int next_index = 1;
  net::Interface i;
  i.index = next_index++;
  i.mtu = 1500;
  i.name = name;
  i.flags = flags;
  i.hardware_addr = std::move(hw);
  for (const auto& c : cidrs) i.addrs.push_back(Addr(c));
  return i;
}

inline net::Interface Loopback() {
  return Iface("lo", {"127.0.0.1/8", "::1/128"}, net::kFlagUp | net::kFlagLoopback, {});
}

}  // namespace quorvale::discovery::testing
