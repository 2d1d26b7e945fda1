// This machine's local IPv4 addresses as discovery sees them: the primary
// address, the direct addresses a sender advertises, subnet prefixes and the
// small rules that order and filter them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "discovery/local_discovery.h"
#include "net/interfaces.h"
#include "net/source_addr.h"

namespace quorvale::discovery {

// The source of the default-route address: nullopt when there is none.
using DefaultRouteProbe = std::function<std::optional<std::string>()>;

// The object's interface list and default route: its options' stand-ins, or
// the system's.
base::Result<std::vector<net::Interface>> ListInterfacesWith(const DiscoveryOptions& options);
std::optional<std::string> DefaultRouteIPWith(const DiscoveryOptions& options);

// The local address towards the default route: UDP "connections" to four
// public resolvers in a fixed order, each limited to `each`; the first local
// address that is IPv4 and not loopback. Nothing is sent.
std::optional<std::string> probeDefaultRouteIP(const net::SourceAddrDialer& dial,
                                               base::Duration each);
// probeDefaultRouteIP through the system with 100 ms per resolver.
std::optional<std::string> probeDefaultRouteIP();

// The primary address without an object: the default-route address, else the
// first private IPv4 address of an up, non-loopback interface.
std::optional<std::string> discoverLocalIPStatic(const net::InterfaceLister& interfaces,
                                                 const DefaultRouteProbe& defaultRoute);
std::optional<std::string> discoverLocalIPStatic();

// GetLocalAddresses on a given interface list and primary-address source.
std::vector<std::string> GetLocalAddresses(int port, const std::vector<std::string>& extras,
                                           const net::InterfaceLister& interfaces,
                                           const DefaultRouteProbe& staticPrimary);

// GetLocalAddresses on the object's interface list and default route.
std::vector<std::string> GetLocalAddressesWith(const DiscoveryOptions& options, int port,
                                               const std::vector<std::string>& extras);

// "a.b.c" of an IPv4 address; empty for anything else.
std::string subnetPrefixOf(const std::string& ip);

// Order of direct addresses: -1 for the primary, 0 for 192.168.*, 1 for
// 10.*, 2 for the rest.
int addrPriority(const std::string& addr, const std::string& primary);

// Whether the host of a direct address lies in one of the three-octet
// prefixes.
bool addrMatchesSubnets(const std::string& addr, const std::vector<std::string>& subnets);

// Whether the interface has `ip` (IPv4 only) among its addresses.
bool ifaceOwnsIP(const net::Interface& iface, const std::string& ip);

// Names of tunnel and mobile-data adapters that never carry the primary
// address and are not searched for a pairing code.
bool hasSkippedNamePrefix(const std::string& name);

}  // namespace quorvale::discovery
