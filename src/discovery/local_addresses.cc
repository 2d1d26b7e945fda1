#include "discovery/local_addresses.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "discovery/virtual_rules.h"
#include "net/address.h"
#include "net/ipv4.h"

namespace quorvale::discovery {
namespace {

// Any four well-known public resolvers; only the route towards them matters.
constexpr const char* kDefaultRouteTargets[] = {
    "8.8.8.8:53",
    "1.1.1.1:53",
    "9.9.9.9:53",
    "208.67.222.222:53",
};

// Bounds each of the four probe attempts separately.
constexpr std::chrono::milliseconds kProbeTimeout{100};

bool IsLoopback(const net::IPv4& ip) { return ip[0] == 127; }

// "tcp://host:port" → host; the text after the scheme when it has no port.
std::string HostOf(const std::string& addr) {
  std::string rest = addr.rfind("tcp://", 0) == 0 ? addr.substr(6) : addr;
  auto hp = net::SplitHostPort(rest);
  return hp ? hp->first : rest;
}

}  // namespace

base::Result<std::vector<net::Interface>> ListInterfacesWith(const DiscoveryOptions& options) {
  // An option that is set takes precedence over the system source.
  return options.interfaces ? options.interfaces() : net::ListInterfaces();
}

std::optional<std::string> DefaultRouteIPWith(const DiscoveryOptions& options) {
  return options.defaultRouteIP ? options.defaultRouteIP() : probeDefaultRouteIP();
}

std::optional<std::string> probeDefaultRouteIP(const net::SourceAddrDialer& dial,
                                               base::Duration each) {
  // Targets are tried in array order. A failed dial, a loopback answer or a non-IPv4 answer moves
  // on to the next target, and the first usable answer ends the loop.
  for (const char* target : kDefaultRouteTargets) {
    auto local = dial(target, each);
    if (!local) continue;
    auto v4 = net::ParseIPv4(*local);
    if (v4 && !IsLoopback(*v4)) return net::IPv4String(*v4);
  }
  return std::nullopt;
}

std::optional<std::string> probeDefaultRouteIP() {
  return probeDefaultRouteIP(net::UDPSourceAddr, kProbeTimeout);
}

std::optional<std::string> discoverLocalIPStatic(const net::InterfaceLister& interfaces,
                                                 const DefaultRouteProbe& defaultRoute) {
  // The route's address wins even when it is public or lies on no listed interface.
  if (auto ip = defaultRoute()) return ip;
  auto ifaces = interfaces();
  if (!ifaces) return std::nullopt;
  for (const auto& iface : *ifaces) {
    if (!iface.Has(net::kFlagUp) || iface.Has(net::kFlagLoopback)) continue;
    for (const auto& addr : iface.addrs) {
      auto v4 = net::ParseIPv4(addr.ip);
      if (v4 && !IsLoopback(*v4) && net::IsPrivateIPv4(*v4)) return net::IPv4String(*v4);
    }
  }
  return std::nullopt;
}

std::optional<std::string> discoverLocalIPStatic() {
  return discoverLocalIPStatic(net::ListInterfaces, [] { return probeDefaultRouteIP(); });
}

std::vector<std::string> GetLocalAddresses(int port, const std::vector<std::string>& extras,
                                           const net::InterfaceLister& interfaces,
                                           const DefaultRouteProbe& staticPrimary) {
  std::vector<std::string> addrs;
  if (auto ifaces = interfaces()) {
    for (const auto& iface : *ifaces) {
      // Unlike the primary search, virtual interfaces and virtual addresses are dropped here.
      if (!iface.Has(net::kFlagUp) || iface.Has(net::kFlagLoopback) || isVirtualInterface(iface)) {
        continue;
      }
      for (const auto& addr : iface.addrs) {
        auto v4 = net::ParseIPv4(addr.ip);
        if (!v4 || IsLoopback(*v4) || isVirtualIP(addr.ip, addr.mask)) continue;
        addrs.push_back(base::Format("tcp://%s:%d", net::IPv4String(*v4), port));
      }
    }
  }

  // The primary address is asked for at most once: it may probe the route.
  std::optional<std::optional<std::string>> primary_memo;
  auto primary = [&]() -> const std::optional<std::string>& {
    // The memo is an optional of an optional, so an absent primary (nullopt) is remembered too and
    // not asked for again.
    if (!primary_memo) primary_memo = staticPrimary();
    return *primary_memo;
  };
  if (addrs.empty()) {
    if (const auto& ip = primary()) addrs.push_back(base::Format("tcp://%s:%d", *ip, port));
  }

  // Empty when there is no primary, so addrPriority then never returns -1.
  const std::string primary_ip = primary().value_or("");
  // Narrowing needs a primary and at least two addresses; a lone address is kept as it is.
  if (primary() && addrs.size() > 1) {
    const std::string primary_prefix = subnetPrefixOf(primary_ip);
    std::vector<std::string> kept;
    for (const auto& addr : addrs) {
      std::string host = HostOf(addr);
      // Hosts that are not IP literals are always kept; an IP host stays when it shares the
      // primary's prefix or lies in an extra subnet.
      if (!net::IsIPLiteral(host) || subnetPrefixOf(host) == primary_prefix ||
          (!extras.empty() && addrMatchesSubnets(addr, extras))) {
        kept.push_back(addr);
      }
    }
    if (!kept.empty()) addrs = std::move(kept);
  }

  auto rank = [&](const std::string& addr) {
    bool outside_extras = !extras.empty() && !addrMatchesSubnets(addr, extras);
    return std::make_pair(outside_extras, addrPriority(addr, primary_ip));
  };
  std::stable_sort(addrs.begin(), addrs.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return addrs;
}

std::vector<std::string> GetLocalAddresses(int port, const std::vector<std::string>& extras) {
  return GetLocalAddresses(port, extras, net::ListInterfaces,
                           [] { return discoverLocalIPStatic(); });
}

std::vector<std::string> GetLocalAddressesWith(const DiscoveryOptions& options, int port,
                                               const std::vector<std::string>& extras) {
  net::InterfaceLister interfaces = [&] { return ListInterfacesWith(options); };
  return GetLocalAddresses(port, extras, interfaces, [&] {
    return discoverLocalIPStatic(interfaces, [&] { return DefaultRouteIPWith(options); });
  });
}

std::string subnetPrefixOf(const std::string& ip) {
  auto v4 = net::ParseIPv4(ip);
  if (!v4) return "";
  return base::Format("%d.%d.%d", (*v4)[0], (*v4)[1], (*v4)[2]);
}

int addrPriority(const std::string& addr, const std::string& primary) {
  std::string text = addr.rfind("tcp://", 0) == 0 ? addr.substr(6) : addr;
  if (!primary.empty() && HostOf(text) == primary) return -1;
  if (text.rfind("192.168.", 0) == 0) return 0;
  if (text.rfind("10.", 0) == 0) return 1;
  return 2;
}

bool addrMatchesSubnets(const std::string& addr, const std::vector<std::string>& subnets) {
  std::string host = HostOf(addr);
  size_t first = host.find('.');
  if (first == std::string::npos) return false;
  size_t second = host.find('.', first + 1);
  if (second == std::string::npos) return false;
  size_t third = host.find('.', second + 1);
  // When there is no third dot, third is npos and substr takes the whole host, so "a.b.c" can
  // match; fewer than two dots give false, and the parts are never checked to be numbers.
  std::string prefix = host.substr(0, third);
  return std::find(subnets.begin(), subnets.end(), prefix) != subnets.end();
}

bool ifaceOwnsIP(const net::Interface& iface, const std::string& ip) {
  auto want = net::ParseIPv4(ip);
  if (!want) return false;
  return std::any_of(iface.addrs.begin(), iface.addrs.end(), [&](const net::InterfaceAddress& a) {
    auto have = net::ParseIPv4(a.ip);
    return have && *have == *want;
  });
}

bool hasSkippedNamePrefix(const std::string& name) {
  // The prefix must be at the very start and in the same case: "Tun0" and "mytun" do not match.
  for (const char* prefix : {"utun", "tun", "tap", "rmnet"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace quorvale::discovery
