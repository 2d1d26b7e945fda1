/*
 * Converts between "host:port" text and its parts, and turns socket addresses into text.
 * SplitHostPort splits at the last colon and strips the brackets of an IPv6 host. JoinHostPort
 * adds brackets to any host that contains a colon, so its output splits back the same way.
 * SockaddrString reads the port for the address family and joins it with IPString's text.
 */
#include "net/address.h"

#include <arpa/inet.h>

#include <string>

namespace quorvale::net {

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return base::Fail("address " + std::string(hp) + ": " + why);
  };
  // The port follows the last colon, so "[::1]:80" splits at the colon before 80; a bracketed host
  // must end right before that colon.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // "[::1]" has ']' last and so no port; "[::1]x:80" has something between ']' and the colon.
    if (end + 1 != colon) {
      return fail(end + 1 == hp.size() ? "missing port in address" : "unexpected ']' in address");
    }
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    // An unbracketed host cannot hold a colon: "::1:80" splits into "::1" and fails here.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  }
  // ":port" gives an empty host and is accepted.
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

std::string IPString(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
  } else {
    // An unknown family gives "", and SockaddrString then gives "" as well.
    return "";
  }
  return buf;
}

std::string SockaddrString(const sockaddr_storage& addr) {
  int port = 0;
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  } else {
    return "";
  }
  return JoinHostPort(IPString(addr), port);
}

}  // namespace quorvale::net
