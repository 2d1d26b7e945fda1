// LocalDiscovery: local addresses, usable interfaces, subnets to scan, the
// address cache and the learning of peers' subnets.
#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "discovery/local_addresses.h"
#include "discovery/local_discovery.h"
#include "discovery/virtual_rules.h"
#include "net/address.h"
#include "net/ipv4.h"

namespace quorvale::discovery {
namespace {

bool IsLoopback(const net::IPv4& ip) { return ip[0] == 127; }

// This is an exact string match by linear search. collectSubnets relies on it to keep a prefix's
// first appearance and drop later ones.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Prefix length of a contiguous mask; 0 for a mask with holes or none.
int MaskOnes(const std::vector<uint8_t>& mask) {
  int ones = 0;
  bool ended = false;
  for (uint8_t b : mask) {
    // After a byte that was not all ones, any nonzero byte is a hole, so {255,0,255,0} returns 0
    // at its third byte.
    if (ended && b != 0) return 0;
    int n = std::countl_one(b);
    // The cast keeps only the bits below the leading ones, and these must all be zero: 0xF0 gives
    // 4, while 0xF4 leaves 0x40 and returns 0.
    if (n < 8 && static_cast<uint8_t>(b << n) != 0) return 0;
    ones += n;
    ended = n < 8;
  }
  // For {255,255,240,0} the count goes 8, then 16, then 240 adds 4 and ends the run, and the final
  // 0 adds nothing, giving 20. An empty mask never enters the loop and gives 0.
  return ones;
}

}  // namespace

// An interface is kept only if it is up, supports multicast, is not loopback, is not judged
// virtual, and has at least one IPv4 address that isVirtualIP does not flag.
base::Result<std::vector<net::Interface>> LocalDiscovery::getUsableInterfaces() {
  auto ifaces = ListInterfacesWith(options_);
  if (!ifaces) return base::Fail(ifaces.error());
  std::vector<net::Interface> usable;
  for (auto& iface : *ifaces) {
    if (iface.Has(net::kFlagLoopback) || !iface.Has(net::kFlagUp) ||
        !iface.Has(net::kFlagMulticast) || isVirtualInterface(iface)) {
      continue;
    }
    // IPv6 entries fail ParseIPv4 and count for nothing. One passing IPv4 address is enough, and
    // the interface is kept with all of its addresses, IPv6 included.
    bool has_real_ipv4 = std::any_of(iface.addrs.begin(), iface.addrs.end(), [](const auto& a) {
      return net::ParseIPv4(a.ip) && !isVirtualIP(a.ip, a.mask);
    });
    if (has_real_ipv4) usable.push_back(std::move(iface));
  }
  return usable;
}

// The order of preference is: a candidate in an extra subnet, then the candidate equal to the
// default-route IP, then the first candidate, then the default-route IP itself, then any private
// IPv4 address of an up interface. Each step runs only when the earlier ones found nothing.
std::optional<std::string> LocalDiscovery::discoverLocalIP() {
  struct Candidate {
    std::string ip;
    std::string iface;
  };
  auto ifaces = ListInterfacesWith(options_);
  std::vector<Candidate> candidates;
  if (ifaces) {
    for (const auto& iface : *ifaces) {
      if (!iface.Has(net::kFlagUp) || iface.Has(net::kFlagLoopback) ||
          hasSkippedNamePrefix(iface.name) || isVirtualInterface(iface)) {
        continue;
      }
      for (const auto& addr : iface.addrs) {
        auto v4 = net::ParseIPv4(addr.ip);
        if (!v4 || !net::IsPrivateIPv4(*v4) || IsLoopback(*v4) || isVirtualIP(addr.ip, addr.mask)) {
          continue;
        }
        candidates.push_back({net::IPv4String(*v4), iface.name});
      }
    }
  }

  const std::vector<std::string> extras = GetExtraSubnets();
  if (!extras.empty()) {
    for (const auto& c : candidates) {
      if (Contains(extras, subnetPrefixOf(c.ip))) {
        log("[局域网] 优先选择匹配 extraSubnet 的 IP: %s (%s)", c.ip, c.iface);
        return c.ip;
      }
    }
  }
  // The route is asked only to choose between two or more candidates. A single candidate is
  // returned without asking it.
  if (candidates.size() >= 2) {
    if (auto route = DefaultRouteIPWith(options_)) {
      for (const auto& c : candidates) {
        if (c.ip == *route) {
          log("[局域网] 默认路由命中接口 %s, 选用 %s", c.iface, c.ip);
          return c.ip;
        }
      }
    }
  }
  if (!candidates.empty()) {
    log("[局域网] 从接口 %s 获取本地 IP: %s", candidates[0].iface, candidates[0].ip);
    return candidates[0].ip;
  }

  // With no candidate, the default-route address is returned as reported, with no private-address
  // check and no log line.
  if (auto route = DefaultRouteIPWith(options_)) return route;

  // No route out (a hot-spot without uplink): any private address will do.
  log("[局域网] Dial 外网失败，枚举网络接口寻找本地 IP（热点模式？）");
  // This pass drops the name-prefix and virtual rules used for the candidates, so an address
  // skipped above, such as one on a skipped-prefix interface, can be returned here.
  if (ifaces) {
    for (const auto& iface : *ifaces) {
      if (!iface.Has(net::kFlagUp) || iface.Has(net::kFlagLoopback)) continue;
      for (const auto& addr : iface.addrs) {
        auto v4 = net::ParseIPv4(addr.ip);
        if (!v4 || IsLoopback(*v4) || !net::IsPrivateIPv4(*v4)) continue;
        std::string ip = net::IPv4String(*v4);
        log("[局域网] 从接口 %s 找到本地 IP: %s", iface.name, ip);
        return ip;
      }
    }
  }
  return std::nullopt;
}

// The advertised addresses are served from a time-limited cache, and only one caller at a time
// computes a new list. Concurrent callers wait for that computation instead of repeating it.
std::vector<std::string> LocalDiscovery::getCachedLocalAddresses(
    const std::vector<std::string>& extras) {
  using Clock = std::chrono::steady_clock;
  auto fresh = [&] {
    // A zero expiry means the list was invalidated, as SetExtraSubnets does, and it counts as
    // stale even before the first computation.
    return cachedAddrsExpiry_ != Clock::time_point{} && Clock::now() < cachedAddrsExpiry_;
  };
  {
    std::shared_lock lock(mu_);
    if (fresh()) return cachedAddrs_;
  }
  int port;
  {
    std::unique_lock lock(mu_);
    // A computation that ended since the check above left a fresh list.
    if (fresh()) return cachedAddrs_;
    if (addrsInFlight_) {
      // A waiter returns whatever cachedAddrs_ holds once the flag drops. That is the new list,
      // or, after a failed computation, the list stored before it. The waiter's own extras take no
      // part.
      addrsFlightDone_.wait(lock, [&] { return !addrsInFlight_; });
      return cachedAddrs_;
    }
    addrsInFlight_ = true;
    port = listenPort_;
  }

  // Whatever happens to the computation, the waiters are released.
  struct FlightEnd {
    LocalDiscovery& self;
    bool stored = false;
    // This runs when the computation throws. It clears the in-flight flag and wakes the waiters,
    // so none of them waits forever. After a successful store, stored is set and it does nothing.
    ~FlightEnd() {
      if (stored) return;
      {
        std::unique_lock lock(self.mu_);
        self.addrsInFlight_ = false;
      }
      self.addrsFlightDone_.notify_all();
    }
  } flight_end{*this};

  const auto started = Clock::now();
  std::vector<std::string> addrs = GetLocalAddressesWith(options_, port, extras);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (elapsed > std::chrono::milliseconds(5)) {
    log("[网络] getCachedLocalAddresses miss: elapsed=%dms addrs=%d extras=%d", elapsed.count(),
        addrs.size(), extras.size());
  }

  std::vector<std::string> sorted = addrs;
  std::sort(sorted.begin(), sorted.end());
  std::string sig;
  for (const auto& a : sorted) {
    if (!sig.empty()) sig += ',';
    sig += a;
  }
  {
    // The list, signature, expiry and flag all change in one critical section, so a woken waiter
    // sees the finished state.
    std::unique_lock lock(mu_);
    cachedAddrs_ = addrs;
    cachedAddrsSig_ = std::move(sig);
    cachedAddrsExpiry_ = Clock::now() + options_.timing.addressCacheTTL;
    addrsInFlight_ = false;
    flight_end.stored = true;
  }
  addrsFlightDone_.notify_all();
  return addrs;
}

void LocalDiscovery::SetExtraSubnets(const std::vector<std::string>& subnets) {
  std::unique_lock lock(mu_);
  extraSubnets_ = subnets;
  // Zeroing the expiry forces the next getCachedLocalAddresses to recompute with the new subnets.
  cachedAddrsExpiry_ = {};
}

std::vector<std::string> LocalDiscovery::GetExtraSubnets() const {
  std::shared_lock lock(mu_);
  return extraSubnets_;
}

void LocalDiscovery::SetLocalOverrideIP(const std::string& ip) {
  {
    std::unique_lock lock(mu_);
    localOverrideIP_ = ip;
  }
  // Only setting the override is logged. Clearing it with an empty string is silent and stops
  // FindLocalIPForSubnet from using it.
  if (!ip.empty()) log("[局域网] 设置本机热点 IP 覆盖: %s", ip);
}

std::string LocalDiscovery::GetLocalOverrideIP() const {
  std::shared_lock lock(mu_);
  return localOverrideIP_;
}

std::string LocalDiscovery::FindLocalIPForSubnet(const std::string& peerIP) {
  // A peer that ParseIPv4 rejects gives "" at once, with no search and no log line.
  if (!net::ParseIPv4(peerIP)) return "";
  const std::string prefix = subnetPrefixOf(peerIP);
  std::string override_ip;
  std::vector<std::string> socket_ips;
  {
    // The values are copied under the shared lock, and the comparisons run unlocked. This matters
    // because discoverLocalIP lists interfaces and logs.
    std::shared_lock lock(mu_);
    override_ip = localOverrideIP_;
    for (const auto& s : sockets_) socket_ips.push_back(s.localIP);
  }
  // The search order is the override, then socket addresses in order, then the primary address.
  // The first with the peer's prefix wins.
  if (!override_ip.empty() && subnetPrefixOf(override_ip) == prefix) return override_ip;
  for (const auto& ip : socket_ips) {
    if (subnetPrefixOf(ip) == prefix) return ip;
  }
  if (auto primary = discoverLocalIP(); primary && subnetPrefixOf(*primary) == prefix) {
    return *primary;
  }
  log("[局域网] FindLocalIPForSubnet: 未找到与 %s 同子网的本机 IP", peerIP);
  return "";
}

LocalDiscovery::SubnetSources LocalDiscovery::subnetSources() const {
  SubnetSources out;
  std::shared_lock lock(mu_);
  for (const auto& s : sockets_) {
    if (!s.groupReceiver) out.socketIPs.push_back(s.localIP);
  }
  out.extras = extraSubnets_;
  return out;
}

// Prefixes come from socket addresses first, then interface addresses, then extras. Each prefix is
// kept only at its first appearance.
std::vector<std::string> LocalDiscovery::collectSubnets() {
  const SubnetSources sources = subnetSources();
  const std::vector<std::string>& socket_ips = sources.socketIPs;
  const std::vector<std::string>& extras = sources.extras;
  std::vector<std::string> subnets;
  auto add = [&](const std::string& prefix) {
    if (!Contains(subnets, prefix)) subnets.push_back(prefix);
  };

  for (const auto& ip : socket_ips) {
    if (net::ParseIPv4(ip) && !isVirtualSubnet(ip)) add(subnetPrefixOf(ip));
  }
  if (auto ifaces = ListInterfacesWith(options_)) {
    for (const auto& iface : *ifaces) {
      if (isVirtualInterface(iface)) {
        log("[子网收集] 跳过虚拟接口: %q (flags=%v hwaddr=%s)", iface.name,
            net::InterfaceFlagsString(iface.flags), net::HardwareAddrString(iface.hardware_addr));
        continue;
      }
      for (const auto& addr : iface.addrs) {
        auto v4 = net::ParseIPv4(addr.ip);
        if (!v4 || IsLoopback(*v4) || !net::IsPrivateIPv4(*v4) || isVirtualSubnet(addr.ip)) {
          continue;
        }
        add(subnetPrefixOf(addr.ip));
      }
    }
  }
  for (const auto& extra : extras) {
    if (!isVirtualSubnet(extra + ".1")) add(extra);
  }
  return subnets;
}

void LocalDiscovery::learnSubnetFromRemote(const std::string& remote) {
  auto hp = net::SplitHostPort(remote);
  if (!hp) return;
  const std::string& host = hp->first;
  auto v4 = net::ParseIPv4(host);
  if (!v4 || IsLoopback(*v4) || isVirtualSubnet(host)) return;

  if (auto ifaces = ListInterfacesWith(options_)) {
    for (const auto& iface : *ifaces) {
      if (ifaceOwnsIP(iface, host)) return;
    }
  }

  const std::string prefix = subnetPrefixOf(host);
  {
    // The check and the append share one exclusive lock, so two concurrent calls cannot both add
    // the same prefix.
    std::unique_lock lock(mu_);
    if (Contains(extraSubnets_, prefix)) return;
    for (const auto& s : sockets_) {
      if (subnetPrefixOf(s.localIP) == prefix) return;
    }
    extraSubnets_.push_back(prefix);
  }
  log("[HTTP扫描] 自动学习到新子网: %s (来自 %s)", prefix, host);

  bool idle = false;
  // Only the call that flips the flag from false starts a scan. A subnet learned while a scan runs
  // is recorded but starts no other scan.
  if (!httpScanRunning_.compare_exchange_strong(idle, true)) return;
  auto scan = options_.scan;
  bool queued = pool_.Post([this, scan] {
    struct ClearRunning {
      std::atomic<bool>& flag;
      // The flag is cleared when the task ends, even if the scan throws, so the next new subnet
      // can start a scan.
      ~ClearRunning() { flag.store(false); }
    } clear{httpScanRunning_};
    if (scan) {
      scan(*this, false);
    } else {
      httpScanQuick(false);
    }
  });
  // If the pool refuses the task, the flag is released here, since no task exists to release it.
  if (!queued) httpScanRunning_.store(false);
}

void LocalDiscovery::logNetworkInterfaces() {
  auto ifaces = ListInterfacesWith(options_);
  if (!ifaces) {
    log("[局域网] 获取网络接口列表失败: %v", ifaces.error());
    return;
  }
  log("[局域网] 网络接口列表:");
  for (const auto& iface : *ifaces) {
    if (!iface.Has(net::kFlagUp) || iface.Has(net::kFlagLoopback)) continue;
    const bool virtual_iface = isVirtualInterface(iface);
    for (const auto& addr : iface.addrs) {
      if (!net::ParseIPv4(addr.ip)) continue;
      // A virtual interface is marked as such even when its address would also be flagged as a
      // virtual IP.
      const char* mark = virtual_iface                     ? "✗ 虚拟网卡,已过滤"
                         : isVirtualIP(addr.ip, addr.mask) ? "✗ 虚拟IP,已过滤"
                                                           : "✓";
      log("    %s %s (%s) /%d %s", mark, addr.ip, iface.name, MaskOnes(addr.mask),
          iface.Has(net::kFlagMulticast) ? "[组播]" : "");
    }
  }
  int port;
  {
    std::shared_lock lock(mu_);
    port = listenPort_;
  }
  // The broadcast list is computed afresh with no extras, not taken from the address cache.
  log("[局域网] 广播地址列表: %v", GetLocalAddressesWith(options_, port, {}));
}

}  // namespace quorvale::discovery
