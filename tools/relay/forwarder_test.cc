/*
 * Checks TuneForForwarding on a fresh TCP socket. It must clear TCP_NODELAY in every case, and it
 * sets both buffer sizes only when a nonzero size is asked for.
 */
#include "forwarder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/test_sockopt.h"

namespace quorvale::relayserver {
namespace {

TEST(TuneForForwardingTest, CoalescesWritesAndSizesBuffersOnlyWhenAsked) {
  struct Case {
    int socket_buffer;
    bool fixed;  // buffers set (the system reports twice the size asked for)
  } cases[] = {{0, false}, {256 << 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket_buffer);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Nagle is switched off first so that the expectation proves the function itself turned it
    // back on.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Baselines are taken before tuning, so the zero case can show that both buffers are left
    // untouched.
    const int rcv_before = net::testing::IntSockOpt(fd, SOL_SOCKET, SO_RCVBUF);
    const int snd_before = net::testing::IntSockOpt(fd, SOL_SOCKET, SO_SNDBUF);

    TuneForForwarding(fd, c.socket_buffer);

    EXPECT_EQ(net::testing::IntSockOpt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    if (c.fixed) {
      // For example, 256 << 10 = 262144 bytes asked should read back as 524288.
      EXPECT_EQ(net::testing::IntSockOpt(fd, SOL_SOCKET, SO_RCVBUF), 2 * c.socket_buffer);
      EXPECT_EQ(net::testing::IntSockOpt(fd, SOL_SOCKET, SO_SNDBUF), 2 * c.socket_buffer);
    } else {
      EXPECT_EQ(net::testing::IntSockOpt(fd, SOL_SOCKET, SO_RCVBUF), rcv_before);
      EXPECT_EQ(net::testing::IntSockOpt(fd, SOL_SOCKET, SO_SNDBUF), snd_before);
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorvale::relayserver
