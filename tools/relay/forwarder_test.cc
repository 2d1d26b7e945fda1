#include "forwarder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvale::relayserver {
namespace {

int IntOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(TuneForForwardingTest, CoalescesWritesAndSizesBuffersOnlyWhenAsked) {
  struct Case {
    int socket_buffer;
    bool fixed;  // buffers set (the system reports twice the size asked for)
  } cases[] = {{0, false}, {256 << 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket_buffer);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rcv_before = IntOpt(fd, SOL_SOCKET, SO_RCVBUF);
    const int snd_before = IntOpt(fd, SOL_SOCKET, SO_SNDBUF);

    TuneForForwarding(fd, c.socket_buffer);

    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    if (c.fixed) {
      EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_RCVBUF), 2 * c.socket_buffer);
      EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_SNDBUF), 2 * c.socket_buffer);
    } else {
      EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_RCVBUF), rcv_before);
      EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_SNDBUF), snd_before);
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorvale::relayserver
