/*
 * Works out which local source address and interface the system would use to reach a target, and
 * marks the path as virtual when the interface name or the source address looks like a tunnel.
 * Lookup wraps resolve in a one-entry cache and a per-target in-flight map, both guarded by mu_.
 * resolve dials through the options, finds which interface owns the source address, then checks
 * the name before the address range. LookupRoute shares one process-wide instance.
 */
#include "netdiag/route.h"

#include <algorithm>
#include <cctype>

#include "net/address.h"
#include "net/ipv4.h"

namespace quorvale::netdiag {
namespace {

// Name fragments of tunnel, VPN and proxy adapters.
constexpr const char* kVirtualIfNameFragments[] = {
    "utun", "tun",   "tap",   "wg",      "ppp",    "tailscale",
    "zt",   "clash", "surge", "outline", "mihomo", "wintun",
};

// The cast to unsigned char matters because std::tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string WithDefaultPort(const std::string& target) {
  // A target that already splits into host and port is returned unchanged. Because of that, any
  // colon left after this line belongs to a bare IPv6 literal, as in "2001:db8::1", which becomes
  // "[2001:db8::1]:80".
  if (net::SplitHostPort(target)) return target;
  if (target.size() >= 2 && target.front() == '[' && target.back() == ']') return target + ":80";
  if (target.find(':') != std::string::npos) return "[" + target + "]:80";
  return target + ":80";
}

std::string findInterfaceByIP(const std::vector<net::Interface>& ifaces, const std::string& ip) {
  for (const auto& iface : ifaces) {
    for (const auto& addr : iface.addrs) {
      // This is an exact string match, so the address text must be written the same way the
      // interface lister writes it.
      if (addr.ip == ip) return iface.name;
    }
  }
  return "";
}

bool isVirtualIfName(const std::string& name) {
  std::string lower = Lower(name);
  // This is a substring test, so short fragments also match inside longer names; for example
  // "WG-home" lowercases to "wg-home", which contains "wg". An empty name matches nothing.
  return std::any_of(std::begin(kVirtualIfNameFragments), std::end(kVirtualIfNameFragments),
                     [&](const char* frag) { return lower.find(frag) != std::string::npos; });
}

std::string virtualIPKind(const std::string& ip) {
  auto v4 = net::ParseIPv4(ip);
  if (!v4) return "";
  // First octet 198 with second octet 18 or 19 covers the /15. First octet 28 covers the /8.
  if ((*v4)[0] == 198 && ((*v4)[1] == 18 || (*v4)[1] == 19))
    return "198.18.0.0/15 (Clash Meta TUN)";
  if ((*v4)[0] == 28) return "28.0.0.0/8 (Clash Meta TUN)";
  return "";
}

RouteLookup::RouteLookup(RouteLookupOptions options) : options_(std::move(options)) {
  // Empty hooks get the system defaults, so resolve can call them without checking.
  if (!options_.dial) options_.dial = net::UDPSourceAddr;
  if (!options_.interfaces) options_.interfaces = net::ListInterfaces;
}

std::chrono::steady_clock::time_point RouteLookup::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::optional<RouteInfo> RouteLookup::Lookup(const std::string& target) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mu_);
    // Only a non-empty result is served, so failures are always dialled again. Expiry is strict: a
    // result stored at t with a 3000 ms TTL is served at t+2900 ms but not at t+3000 ms.
    if (cachedTarget_ == target && cachedResult_ && now() < cachedExpiry_) return cachedResult_;
    if (auto it = inFlight_.find(target); it != inFlight_.end()) {
      std::shared_ptr<Flight> other = it->second;
      // notify_all wakes waiters for every target, and each one rechecks its own flight. The
      // shared_ptr keeps the Flight alive after finish erases it from the map.
      flightDone_.wait(lock, [&] { return other->done; });
      return other->result;
    }
    flight = std::make_shared<Flight>();
    inFlight_[target] = flight;
  }

  // finish stores even a nullopt result, which replaces whatever target was cached before, and
  // finish must run on every path out of Lookup.
  auto finish = [&](const std::optional<RouteInfo>& result) {
    {
      std::lock_guard lock(mu_);
      cachedTarget_ = target;
      cachedResult_ = result;
      cachedExpiry_ = now() + options_.cacheTTL;
      flight->result = result;
      flight->done = true;
      inFlight_.erase(target);
    }
    flightDone_.notify_all();
  };
  std::optional<RouteInfo> result;
  try {
    // resolve runs without the lock, so lookups of other targets are not blocked behind this dial.
    result = resolve(target);
  } catch (...) {
    finish(std::nullopt);  // the waiters must not wait for ever
    throw;
  }
  finish(result);
  return result;
}

std::optional<RouteInfo> RouteLookup::resolve(const std::string& target) {
  auto local = options_.dial(WithDefaultPort(target), options_.dialTimeout);
  if (!local) return std::nullopt;
  RouteInfo info;
  info.LocalIP = *local;
  // If listing the interfaces fails, Interface stays empty, but the address-range check below
  // still runs.
  if (auto ifaces = options_.interfaces())
    info.Interface = findInterfaceByIP(*ifaces, info.LocalIP);
  // The name check comes first, so a tunnel-named interface holding a range address reports the
  // name reason.
  if (!info.Interface.empty() && isVirtualIfName(info.Interface)) {
    info.IsVirtual = true;
    info.Reason = "接口名 " + info.Interface + " 命中虚拟/代理特征";
  } else if (std::string kind = virtualIPKind(info.LocalIP); !kind.empty()) {
    info.IsVirtual = true;
    info.Reason = "源 IP " + info.LocalIP + " 属于 " + kind;
  }
  return info;
}

std::optional<RouteInfo> LookupRoute(const std::string& target) {
  // The instance is built once, thread-safely, as a function-local static, and is never deleted.
  static RouteLookup* const process_wide = new RouteLookup();
  return process_wide->Lookup(target);
}

}  // namespace quorvale::netdiag
