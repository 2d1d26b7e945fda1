/*
 * Converts between IPv4 text and bytes through inet_pton, and classifies the private ranges.
 */
#include "net/ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace quorvale::net {

std::optional<IPv4> ParseIPv4(std::string_view text) {
  // Copied into a std::string because inet_pton needs a NUL-terminated string, and a string_view
  // may not have one.
  std::string s(text);
  IPv4 out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(out.data(), &v6.s6_addr[12], 4);
    return out;
  }
  return std::nullopt;
}

bool IsIPLiteral(std::string_view text) {
  std::string s(text);
  in6_addr buf{};
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

std::string IPv4String(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

bool IsPrivateIPv4(const IPv4& ip) {
  // (ip[1] & 0xf0) == 16 holds exactly for 16 through 31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

}  // namespace quorvale::net
