/*
 * Tests the connection helpers. isPrivateAddr is checked over literals, names, schemes and
 * brackets. GetConnectionInfo runs over a fake stream with scripted lookups, one slower than the
 * limit. OptimizeTCPConn runs over a real loopback TCP pair, reading each option back.
 * GetLocalAddresses is checked on the host and in a fresh network namespace.
 */
#include "transfer/conn_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "net/tcp.h"
#include "net/test_sockopt.h"
#include "transfer/unified_conn.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;

// A stream with fixed address texts and no socket.
class FakeConn : public net::Conn {
 public:
  FakeConn(std::string local, std::string remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}
  base::Result<size_t> Read(base::Bytes) override { return base::Fail(base::ErrEOF); }
  base::Result<size_t> Write(base::ConstBytes b) override { return b.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  void SetReadDeadline(std::optional<base::TimePoint>) override {}
  void SetWriteDeadline(std::optional<base::TimePoint>) override {}
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int NativeFd() const override { return -1; }

 private:
  std::string local_, remote_;
};

TEST(IsPrivateAddrTest, Cases) {
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"tcp://10.1.2.3:9000", true},
      {"127.0.0.1:9000", true},
      {"203.0.113.5:443", false},
      {"localhost:9000", true},  // resolves to loopback
      {"192.168.1.5", true},
      {"172.16.0.1:1", true},
      {"172.31.255.255:1", true},
      {"172.32.0.1:1", false},
      {"169.254.1.1:1", false},  // link-local is not private
      {"100.64.0.1:1", false},   // nor is shared address space
      {"8.8.8.8", false},
      {"[fd00::1]:80", true},
      {"[::1]:80", true},
      {"[2001:db8::1]:80", false},
      {"relay+tls://192.168.0.9:443", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(isPrivateAddr(c.addr), c.want);
  }
}

TEST(GetConnectionInfoTest, FactsAndReverseLookup) {
  FakeConn conn("10.0.0.2:23000", "10.0.0.9:51000");
  struct Case {
    const char* name;
    ReverseLookupFunc lookup;
    const char* want_host;
  };
  using Names = std::optional<std::vector<std::string>>;
  const Case cases[] = {
      {"trailing dot removed",
       [](const std::string&) {
         // Only the first name counts; its trailing dot is removed and "x." is never looked at.
         return Names({{"peer.lan."}, {"x."}});
       },
       "peer.lan"},
      {"lookup error", [](const std::string&) { return Names(); }, ""},
      {"empty answer", [](const std::string&) { return Names(std::vector<std::string>{}); }, ""},
      {"too slow",
       [](const std::string&) {
         // Longer than the 100 ms limit below, so the answer is dropped while the detached thread
         // runs on.
         std::this_thread::sleep_for(300ms);
         return Names({{"late.lan"}});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The IPs come from the address texts, so they hold whatever the lookup does.
    ConnectionInfo info = GetConnectionInfo(conn, c.lookup, 100ms);
    EXPECT_EQ(info.LocalIP, "10.0.0.2");
    EXPECT_EQ(info.RemoteIP, "10.0.0.9");
    EXPECT_EQ(info.LocalHost, GetLocalHostname());
    EXPECT_EQ(info.RemoteHost, c.want_host);
  }
}

TEST(GetConnectionInfoTest, UnsplittableAddressesGiveEmptyFacts) {
  bool called = false;
  // "pipe" has no port and the remote text is empty, so both IPs are empty and the lookup is never
  // reached.
  FakeConn conn("pipe", "");
  ConnectionInfo info = GetConnectionInfo(conn, [&](const std::string&) {
    called = true;
    return std::optional<std::vector<std::string>>();
  });
  EXPECT_EQ(info.LocalIP, "");
  EXPECT_EQ(info.RemoteIP, "");
  EXPECT_EQ(info.RemoteHost, "");
  EXPECT_FALSE(called);

  FakeConn v6("[fe80::1]:5", "[::1]:6");
  // Bracketed texts give bare IPs: the lookup receives "::1", as the expected name shows.
  info = GetConnectionInfo(v6, [](const std::string& ip) {
    return std::optional<std::vector<std::string>>({{"name-of-" + ip}});
  });
  EXPECT_EQ(info.LocalIP, "fe80::1");
  EXPECT_EQ(info.RemoteHost, "name-of-::1");
}

TEST(OptimizeTCPConnTest, NoDelayOnlyForRelay) {
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string((*l)->Port()));
  ASSERT_TRUE(c);
  UnifiedConn conn(std::move(*c), kConnTypeLANRelay, {}, "");
  int fd = conn.NativeFd();
  // The kernel may cap or adjust the requested 16 MiB, so only growth over this value is checked.
  int rcv_before = net::testing::IntSockOpt(fd, SOL_SOCKET, SO_RCVBUF);
  // "Relay" and "LAN-relay" expect 0: only the exact text "relay" turns no-delay on.
  const struct {
    const char* type;
    int nodelay;
  } cases[] = {{"relay", 1}, {"LAN-relay", 0}, {"LAN", 0}, {"direct", 0}, {"Relay", 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    // The flip below leaves the opposite value, so only a call that writes no-delay can pass.
    ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &tc.nodelay, sizeof(int)), 0);
    int flip = !tc.nodelay;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flip, sizeof flip);
    OptimizeTCPConn(conn, tc.type);
    EXPECT_EQ(net::testing::IntSockOpt(fd, IPPROTO_TCP, TCP_NODELAY), tc.nodelay);
    EXPECT_EQ(net::testing::IntSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(net::testing::IntSockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(net::testing::IntSockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    EXPECT_GT(net::testing::IntSockOpt(fd, SOL_SOCKET, SO_RCVBUF), rcv_before);
  }
  // A stream without a socket is left alone.
  FakeConn fake("a:1", "b:2");
  // There is no socket to read back; the call only has to return.
  OptimizeTCPConn(fake, "relay");
}

TEST(GetLocalAddressesTest, OnlyNonLoopbackIPv4) {
  // With no such interfaces the loop checks nothing.
  for (const std::string& a : GetLocalAddresses()) {
    SCOPED_TRACE(a);
    in_addr v4{};
    ASSERT_EQ(inet_pton(AF_INET, a.c_str(), &v4), 1);
    EXPECT_NE(reinterpret_cast<const uint8_t*>(&v4.s_addr)[0], 127);
  }
}

// In a network namespace of its own, with interfaces the test sets up: only
// the up, non-loopback interfaces' IPv4 addresses, interfaces in index order.
TEST(GetLocalAddressesTest, InAPrivateNamespace) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // A namespace needs privileges; exit code 77 makes the parent skip.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // veth pairs: their peers (p*) stay down, and so does qc0.
    const char* setup =
        "ip link set lo up && "
        "ip link add qa0 type veth peer name pa0 && ip link add qb0 type veth peer name pb0 && "
        "ip link add qc0 type veth peer name pc0 && "
        "ip addr add 10.77.9.1/24 dev qa0 && ip addr add 10.77.9.2/24 dev qa0 && "
        "ip addr add 10.77.8.1/24 dev qb0 && ip addr add 10.77.7.1/24 dev qc0 && "
        "ip addr add 10.77.6.1/24 dev pa0 && "
        "ip link set qa0 up && ip link set qb0 up";
    if (std::system(setup) != 0) _exit(78);
    // Indexes are assigned at run time, so the child reports whether qa0 or qb0 came first.
    std::string out = if_nametoindex("qa0") < if_nametoindex("qb0") ? "a " : "b ";
    for (const std::string& a : GetLocalAddresses()) out += a + " ";
    (void)!write(fds[1], out.data(), out.size());
    // _exit skips atexit handlers and stdio flushing that belong to the parent's run.
    _exit(0);
  }
  // Closing the parent's write end lets read see end of file once the child exits.
  close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "namespace setup failed";
  if (got.starts_with("a ")) {
    EXPECT_EQ(got, "a 10.77.9.1 10.77.9.2 10.77.8.1 ");
  } else {
    EXPECT_EQ(got, "b 10.77.8.1 10.77.9.1 10.77.9.2 ");
  }
}

}  // namespace
}  // namespace quorvale::transfer
