/*
 * Checks SourceKey against a table of literal addresses and expected keys, including an IPv4
 * address mapped into IPv6 and two IPv6 hosts in one /64.
 */
#include "source_key.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace quorvale::relayserver {
namespace {

// Tries IPv4 first and falls back to IPv6. A failed IPv6 parse fails the test but still returns
// the zeroed address marked AF_INET6.
sockaddr_storage Addr(const char* text) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    return ss;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
  in6->sin6_family = AF_INET6;
  return ss;
}

TEST(SourceKeyTest, IPv4ItselfIPv6ByItsSlash64) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:198.51.100.7", "198.51.100.7"},  // dual-stack listener, IPv4 client
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},  // the same host's other address
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    // Tags any failure with its input address, so the failing row can be found.
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(SourceKey(Addr(c.addr)), c.want);
  }
}

}  // namespace
}  // namespace quorvale::relayserver
