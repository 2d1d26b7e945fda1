// Which client a connection counts as, for limits per source address.
#pragma once

#include <sys/socket.h>

#include <string>

namespace quorvale::relayserver {

// An IPv4 address (also when mapped into IPv6) as itself; an IPv6 address as
// its /64 prefix, "2001:db8::/64", since one host usually holds a whole /64.
std::string SourceKey(const sockaddr_storage& addr);

}  // namespace quorvale::relayserver
