// Through which interface and source address the system would reach a
// target, and whether that path runs through a tunnel or proxy adapter (the
// receiver tells its user when a relay connection goes through one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/interfaces.h"
#include "net/source_addr.h"

namespace quorvale::netdiag {

struct RouteInfo {
  std::string Interface;  // owner of LocalIP; empty when no interface has it
  std::string LocalIP;    // the address the system would send from
  bool IsVirtual = false;
  std::string Reason;  // empty unless IsVirtual
  bool operator==(const RouteInfo&) const = default;
};

// The route towards `target` ("host", "host:port", an IPv6 literal with or
// without brackets and port; port 80 when none is given), or nullopt when
// the system has none. Results are kept for 3 s in one process-wide entry;
// concurrent lookups of one target share a single dial.
std::optional<RouteInfo> LookupRoute(const std::string& target);

// What a RouteLookup reads from the system; each may be replaced in tests.
struct RouteLookupOptions {
  net::SourceAddrDialer dial;                                  // empty: net::UDPSourceAddr
  net::InterfaceLister interfaces;                             // empty: net::ListInterfaces
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady clock
  std::chrono::milliseconds dialTimeout{1000};
  std::chrono::milliseconds cacheTTL{3000};
};

// The cache and single flight behind LookupRoute; the package function uses
// one process-wide instance with the system's dialer and interface list.
class RouteLookup {
 public:
  explicit RouteLookup(RouteLookupOptions options = {});
  std::optional<RouteInfo> Lookup(const std::string& target);

 private:
  struct Flight {
    bool done = false;
    std::optional<RouteInfo> result;
  };
  std::optional<RouteInfo> resolve(const std::string& target);
  std::chrono::steady_clock::time_point now() const;

  RouteLookupOptions options_;
  std::mutex mu_;
  std::condition_variable flightDone_;
  std::string cachedTarget_;
  std::optional<RouteInfo> cachedResult_;
  std::chrono::steady_clock::time_point cachedExpiry_{};
  std::map<std::string, std::shared_ptr<Flight>> inFlight_;
};

// "host:port" for a target given without a port: ":80" appended, or the
// IPv6 literal put in brackets first.
std::string WithDefaultPort(const std::string& target);

// Name of the first interface, in list order and whatever its flags, that
// has `ip` among its addresses; empty when none has.
std::string findInterfaceByIP(const std::vector<net::Interface>& ifaces, const std::string& ip);

// Whether the lower-cased name contains a fragment of a tunnel, VPN or proxy
// adapter name.
bool isVirtualIfName(const std::string& name);

// The tunnel range an IPv4 address belongs to ("198.18.0.0/15 (Clash Meta
// TUN)", "28.0.0.0/8 (Clash Meta TUN)"), or empty.
std::string virtualIPKind(const std::string& ip);

}  // namespace quorvale::netdiag
