// Helpers around an established connection: socket tuning, facts for the
// "done" status, local addresses and the private-address test.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "net/conn.h"
#include "transfer/connection_status.h"
#include "transfer/unified_conn.h"

namespace quorvale::transfer {

inline constexpr base::Duration kSessionKeepAlive = std::chrono::seconds(30);
inline constexpr int kSessionSocketBuffer = 16777216;
inline constexpr base::Duration kReverseLookupLimit = std::chrono::seconds(1);

// Keep-alive every 30 s, no-delay only for "relay", 16 MiB socket buffers.
// Streams without a TCP socket are left alone; refused settings are ignored.
void OptimizeTCPConn(net::Conn& stream, std::string_view connType);

struct ConnectionInfo {
  std::string LocalIP;
  std::string LocalHost;
  std::string RemoteIP;
  std::string RemoteHost;
};

// Reverse lookup of an IP: the names found, or nothing on failure.
using ReverseLookupFunc =
    std::function<std::optional<std::vector<std::string>>(const std::string&)>;
std::optional<std::vector<std::string>> SystemReverseLookup(const std::string& ip);

// Never fails; facts that cannot be found are empty. The reverse lookup runs
// in its own thread and is given up after `limit`.
ConnectionInfo GetConnectionInfo(const net::Conn& stream,
                                 const ReverseLookupFunc& lookup = SystemReverseLookup,
                                 base::Duration limit = kReverseLookupLimit);

// The "done" status of a connection that won its race: its address and
// type with the four facts above.
ConnectionStatus DoneStatus(const UnifiedConn& conn);

// IPv4 addresses of the interfaces that are up and not loopback, in system
// order.
std::vector<std::string> GetLocalAddresses();

// Private (10/8, 172.16/12, 192.168/16, fc00::/7) or loopback; a host name is
// resolved and its first address tested.
bool isPrivateAddr(std::string_view address);

// The operating system's host name, or "" when it cannot be read.
std::string GetLocalHostname();

}  // namespace quorvale::transfer
