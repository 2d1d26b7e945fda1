/*
 * Turns a peer's socket address into a text key: IPv4 addresses as themselves, and IPv6 addresses
 * by their /64 prefix.
 */
#include "source_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

namespace quorvale::relayserver {

std::string SourceKey(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
    return host;
  }
  // All other address families share the single key "?".
  if (addr.ss_family != AF_INET6) return host;
  in6_addr a = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    ::inet_ntop(AF_INET, &a.s6_addr[12], host, sizeof host);
    return host;
  }
  // Zeroing bytes 8 to 15 keeps the first 64 bits, so 2001:db8:1:2::1 prints as 2001:db8:1:2::.
  std::fill(std::begin(a.s6_addr) + 8, std::end(a.s6_addr), 0);
  ::inet_ntop(AF_INET6, &a, host, sizeof host);
  return std::string(host) + "/64";
}

}  // namespace quorvale::relayserver
