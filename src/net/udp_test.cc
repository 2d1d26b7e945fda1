/*
 * Tests UdpSocket on loopback: address reuse, the exact texts of listen, send and option errors,
 * the source, arrival interface, destination and time reported with each datagram, option values
 * read back from the descriptor, and Close waking a blocked ReadFrom.
 */
#include "net/udp.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/test_sockopt.h"

namespace quorvale::net {
namespace {

using namespace std::chrono_literals;

// Port 0 takes a free port; a failure is recorded and nullptr returned, so callers ASSERT on the
// result.
std::shared_ptr<UdpSocket> Bind(const std::string& ip = "127.0.0.1", int port = 0) {
  auto s = UdpSocket::ListenReuseAddr(ip, port);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

TEST(UdpSocketTest, ReuseAddrIsSetAndTwoSocketsShareAPort) {
  auto a = Bind();
  ASSERT_TRUE(a);
  EXPECT_EQ(testing::IntSockOpt(a->NativeFd(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(a->LocalAddr().ip, "127.0.0.1");
  ASSERT_NE(a->LocalAddr().port, 0);
  // Binding the same port again succeeds only because both sockets set SO_REUSEADDR before
  // binding.
  auto b = Bind("127.0.0.1", a->LocalAddr().port);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->LocalAddr(), a->LocalAddr());
}

TEST(UdpSocketTest, ListenFailures) {
  // Bound without a hook, so SO_REUSEADDR is off and the "port taken" case below, also hookless,
  // must fail.
  auto held = UdpSocket::Listen("127.0.0.1", 0, nullptr);
  ASSERT_TRUE(held);
  const int port = (*held)->LocalAddr().port;
  struct Case {
    const char* name;
    std::string ip;
    int port;
    UdpSocket::BeforeBind hook;
    std::string want;
  };
  // Each expected text is "listen udp ip:port: " followed by the cause; the hook's error passes
  // through unchanged.
  const Case cases[] = {
      {"the option fails", "127.0.0.1", 0,
       [](int) -> base::Status { return base::Fail("setsockopt: operation not permitted"); },
       "listen udp 127.0.0.1:0: setsockopt: operation not permitted"},
      {"port taken without reuse", "127.0.0.1", port, nullptr,
       "listen udp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {"not an IPv4 address", "localhost", 1, nullptr,
       "listen udp localhost:1: invalid IPv4 address \"localhost\""},
      {"address not on this machine", "192.0.2.1", 1, nullptr,
       "listen udp 192.0.2.1:1: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = UdpSocket::Listen(c.ip, c.port, c.hook);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(UdpSocketTest, DatagramCarriesSourceArrivalInterfaceAndDestination) {
  auto rx = Bind();
  auto tx = Bind();
  ASSERT_TRUE(rx && tx);
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  const std::string payload = "{\"alias\":\"x\"}";
  ASSERT_TRUE(tx->WriteTo(payload.data(), payload.size(), rx->LocalAddr()));
  // The second datagram carries only the first 3 bytes and goes out of the loopback interface by
  // index, so both send paths reach rx.
  ASSERT_TRUE(tx->WriteToVia(payload.data(), 3, rx->LocalAddr(), lo));
  char buf[64];
  for (size_t want : {payload.size(), size_t{3}}) {
    auto before = std::chrono::system_clock::now();
    auto got = rx->ReadFrom(buf, sizeof buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(buf, got->size), payload.substr(0, want));
    EXPECT_EQ(got->from, tx->LocalAddr());
    EXPECT_EQ(got->interface_index, lo);
    EXPECT_EQ(got->local_ip, "127.0.0.1");
    // received_at is when the system took the datagram, before `before` was read, so the window
    // runs from 10 s before to 1 s after.
    EXPECT_LE(got->received_at, before + 1s);
    EXPECT_GT(got->received_at, before - 10s);
  }
}

TEST(UdpSocketTest, SendingOutOfAMissingInterfaceFails) {
  auto tx = Bind();
  ASSERT_TRUE(tx);
  // 999999 serves as an index no interface has; sendmsg fails with ENODEV, shown as "no such
  // device".
  auto st = tx->WriteToVia("x", 1, UdpAddress{"127.0.0.1", 9}, 999999);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "write udp " + tx->LocalAddr().String() + "->127.0.0.1:9: sendmsg: no such device");
}

TEST(UdpSocketTest, MulticastOptions) {
  auto s = Bind();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetMulticastTTL(255));
  EXPECT_EQ(testing::IntSockOpt(s->NativeFd(), IPPROTO_IP, IP_MULTICAST_TTL), 255);
  ASSERT_TRUE(s->SetMulticastAll(false));
  EXPECT_EQ(testing::IntSockOpt(s->NativeFd(), IPPROTO_IP, IP_MULTICAST_ALL), 0);
  // The same missing index fails JoinGroup with "no such device" but SetMulticastInterface with
  // "cannot assign requested address"; only the join error names the group.
  auto join = s->JoinGroup("224.0.0.167", 999999);
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().message(),
            "join 224.0.0.167 udp " + s->LocalAddr().String() + ": setsockopt: no such device");
  auto mif = s->SetMulticastInterface(999999);
  ASSERT_FALSE(mif);
  EXPECT_EQ(mif.error().message(),
            "set udp " + s->LocalAddr().String() + ": setsockopt: cannot assign requested address");
}

TEST(UdpSocketTest, CloseBreaksABlockedReadAtOnce) {
  auto s = Bind();
  ASSERT_TRUE(s);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return s->ReadFrom(buf, sizeof buf);
  });
  // The timeout shows the reader is really blocked before Close runs.
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  const std::string name = s->LocalAddr().String();
  auto closedAt = std::chrono::steady_clock::now();
  s->Close();
  ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
  // ReadFrom has no timeout of its own, so ending within 500 ms shows Close broke the read.
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 500ms);
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read udp " + name + ": use of closed network connection");
  EXPECT_TRUE(base::Is(got.error(), base::ErrClosed));
  EXPECT_TRUE(s->closed());
  // After Close the descriptor reads as -1, and later sends and joins fail with ErrClosed.
  EXPECT_EQ(s->NativeFd(), -1);
  auto w = s->WriteTo("x", 1, UdpAddress{"127.0.0.1", 9});
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrClosed));
  EXPECT_FALSE(s->JoinGroup("224.0.0.167", 0));
  s->Close();  // twice is harmless
}

}  // namespace
}  // namespace quorvale::net
