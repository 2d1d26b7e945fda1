// Address texts in the "host:port" form ("[v6]:port" for IPv6).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quorvale::net {

// Splits "host:port", "[v6]:port" or ":port". Fails when there is no port
// separator or the brackets do not match ("missing port in address").
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with brackets around a host that contains ':'.
std::string JoinHostPort(std::string_view host, int port);
std::string JoinHostPort(std::string_view host, std::string_view port);

// The IP of a socket address in text form; an IPv4-mapped IPv6 address is
// written as plain IPv4.
std::string IPString(const sockaddr_storage& addr);
// IPString joined with the port.
std::string SockaddrString(const sockaddr_storage& addr);

}  // namespace quorvale::net
