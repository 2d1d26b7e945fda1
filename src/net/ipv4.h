// IPv4 addresses read from text: dotted quads and IPv4-mapped IPv6 literals
// ("::ffff:192.168.1.5") both count as IPv4.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::net {

using IPv4 = std::array<uint8_t, 4>;

// The four bytes of an IPv4 or IPv4-mapped address; nullopt for IPv6 and for
// text that is no address.
std::optional<IPv4> ParseIPv4(std::string_view text);

// Whether the text is an IPv4 or IPv6 address literal (no zone, no brackets).
bool IsIPLiteral(std::string_view text);

// Dotted text of the address.
std::string IPv4String(const IPv4& ip);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool IsPrivateIPv4(const IPv4& ip);

}  // namespace quorvale::net
