/*
 * Builds the interface list from one getifaddrs snapshot walked twice: first one Interface per
 * link name, with index, flags and hardware address from its AF_PACKET entry, then every IPv4 and
 * IPv6 address, with alias labels folded into their link. Missing indexes and each MTU are filled
 * in afterwards, and the result is sorted by index. Two formatters render flags and hardware
 * addresses as log text.
 */
#include "net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/error.h"

namespace quorvale::net {
namespace {

// Copies the five known IFF_ bits one by one; any other system bit, such as IFF_RUNNING, is
// dropped.
unsigned FlagsOf(unsigned sys) {
  unsigned flags = 0;
  if (sys & IFF_UP) flags |= kFlagUp;
  if (sys & IFF_BROADCAST) flags |= kFlagBroadcast;
  if (sys & IFF_LOOPBACK) flags |= kFlagLoopback;
  if (sys & IFF_POINTOPOINT) flags |= kFlagPointToPoint;
  if (sys & IFF_MULTICAST) flags |= kFlagMulticast;
  return flags;
}

// The link-layer address of an AF_PACKET entry. All zeros (loopback) and the
// IPv4/IPv6 endpoints that IP tunnels report in its place are no hardware
// address.
std::vector<uint8_t> HardwareAddrOf(const sockaddr_ll& ll) {
  // Clamped to the 8-byte sll_addr array so a larger reported length cannot read past it; a 6-byte
  // Ethernet address passes through as 6 bytes.
  size_t len = std::min<size_t>(ll.sll_halen, sizeof ll.sll_addr);
  if (len == 4 || len == 16) return {};
  std::vector<uint8_t> out(ll.sll_addr, ll.sll_addr + len);
  if (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) return {};
  return out;
}

int MtuOf(int fd, const std::string& name) {
  // The name and its terminating NUL must fit ifr_name; a failed socket or ioctl gives 0, meaning
  // unknown.
  if (fd < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  if (::ioctl(fd, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

// One IPv4 or IPv6 address entry; false for other families. An
// IPv4-mapped IPv6 address is reported as the plain IPv4 address.
bool AddressOf(const ifaddrs& ifa, InterfaceAddress& out) {
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* mask = ifa.ifa_netmask;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    out.ip = buf;
    // A netmask of another family is ignored, and mask stays empty.
    if (mask != nullptr && mask->sa_family == AF_INET) {
      const auto* m =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
      out.mask.assign(m, m + 4);
    }
    return true;
  }
  if (ifa.ifa_addr->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
  const uint8_t* m = nullptr;
  if (mask != nullptr && mask->sa_family == AF_INET6) {
    m = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
  }
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    if (m != nullptr) out.mask.assign(m + 12, m + 16);
  } else {
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    if (m != nullptr) out.mask.assign(m, m + 16);
  }
  out.ip = buf;
  return true;
}

// The link an address entry belongs to: address labels such as "eth0:1"
// name their link before the colon.
std::string LinkName(const std::string& name) { return name.substr(0, name.find(':')); }

}  // namespace

base::Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::ErrnoError("route ip+net", errno));

  // Links first (one AF_PACKET entry each), then their addresses.
  std::map<std::string, Interface> by_name;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    std::string name = LinkName(ifa->ifa_name);
    // operator[] creates the entry the first time a link is seen, so each name gets exactly one
    // Interface even when its AF_PACKET entry comes later.
    Interface& iface = by_name[name];
    if (iface.name.empty()) {
      iface.name = name;
      iface.flags = FlagsOf(ifa->ifa_flags);
    }
    if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      iface.index = ll->sll_ifindex;
      iface.flags = FlagsOf(ifa->ifa_flags);
      iface.hardware_addr = HardwareAddrOf(*ll);
    }
  }
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    InterfaceAddress addr;
    // Looked up by link name, so the addresses of eth0:1 join eth0.
    if (AddressOf(*ifa, addr)) by_name[LinkName(ifa->ifa_name)].addrs.push_back(std::move(addr));
  }
  ::freeifaddrs(list);

  // One socket serves all MTU queries; if it cannot be opened, MtuOf sees -1 and every mtu stays
  // 0.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<Interface> out;
  out.reserve(by_name.size());
  for (auto& [name, iface] : by_name) {
    // Links seen only through address entries have no index yet; if_nametoindex fills it in, or
    // leaves 0 for an unknown name.
    if (iface.index == 0) iface.index = static_cast<int>(::if_nametoindex(name.c_str()));
    iface.mtu = MtuOf(fd, name);
    out.push_back(std::move(iface));
  }
  if (fd >= 0) ::close(fd);
  // stable_sort keeps the map's name order among equal indexes, such as several links left at 0.
  std::stable_sort(out.begin(), out.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

std::string InterfaceFlagsString(unsigned flags) {
  static constexpr std::pair<InterfaceFlag, const char*> kNames[] = {
      {kFlagUp, "up"},
      {kFlagBroadcast, "broadcast"},
      {kFlagLoopback, "loopback"},
      {kFlagPointToPoint, "pointtopoint"},
      {kFlagMulticast, "multicast"},
  };
  std::string out;
  for (const auto& [flag, name] : kNames) {
    if ((flags & flag) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  // The table fixes the output order whatever the order of the bits passed, and bits outside it
  // are ignored; with none set the text is "0", never empty.
  return out.empty() ? "0" : out;
}

std::string HardwareAddrString(const std::vector<uint8_t>& addr) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : addr) {
    if (!out.empty()) out += ':';
    // High nibble then low nibble, always two digits: 0x0c gives "0c".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace quorvale::net
