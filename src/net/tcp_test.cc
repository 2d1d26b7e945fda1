/*
 * Tests for TCPConn, TCPListener and the host:port helpers, all on loopback. Most tests build a
 * connected listener, client and server with Connect. A helper thread then sleeps and acts (Close,
 * a new deadline, a cancel) while the main thread sits in a blocking call. The test checks that
 * the call ends with the expected sentinel and message. Blackhole gives a dial target that never
 * answers, so dial limits can be tested without outside networks.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/address.h"
#include "net/test_sockopt.h"

namespace quorvale::net {
namespace {

using namespace std::chrono_literals;
using base::Background;

// The listener is kept so its port stays bound while client and server live.
struct Pair {
  std::unique_ptr<TCPListener> listener;
  std::unique_ptr<TCPConn> client;
  std::unique_ptr<TCPConn> server;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void.
Pair Connect() {
  Pair p;
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().message();
  p.listener = std::move(*l);
  // The dial finishes before Accept runs because the kernel completes the connection into the
  // listen queue, so one thread can do both.
  auto c = DialTCP(Background(), "127.0.0.1:" + std::to_string(p.listener->Port()));
  EXPECT_TRUE(c) << c.error().message();
  p.client = std::move(*c);
  auto s = p.listener->Accept();
  EXPECT_TRUE(s) << s.error().message();
  p.server = std::move(*s);
  return p;
}

TEST(SplitHostPortTest, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // Each row gives the input, whether it parses, and the expected host and port. An IPv6 host
  // needs brackets, and a missing port or an unclosed bracket is rejected.
  const Case cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {":23000", true, "", "23000"},
      {"[::1]:443", true, "::1", "443"},
      {"host.example:1", true, "host.example", "1"},
      {"192.168.1.5", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1:80", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  // Only a host containing a colon gets brackets.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 80), "10.0.0.1:80");
}

TEST(TCPTest, BytesFlowBothWaysAndEndIsEOF) {
  Pair p = Connect();
  EXPECT_EQ(p.client->RemoteAddr(), "127.0.0.1:" + std::to_string(p.listener->Port()));
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());

  // 4 MiB is more than the socket buffers hold, so Write blocks until the server reads; that is
  // why the writer runs on its own thread.
  std::vector<uint8_t> big(4 << 20);
  // Byte i is i*7 mod 256 (0, 7, 14, ...), so shifted or reordered data fails the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::thread writer([&] {
    ASSERT_TRUE(p.client->Write(big));
    // The half-close is what lets the server's next Read see EOF after the 4 MiB.
    ASSERT_TRUE(p.client->CloseWrite());
  });
  std::vector<uint8_t> got(big.size());
  ASSERT_TRUE(base::ReadFull(*p.server, got));
  writer.join();
  EXPECT_EQ(got, big);
  uint8_t b;
  auto r = p.server->Read({&b, 1});
  ASSERT_FALSE(r);
  // EOF is returned bare, not wrapped with the operation and addresses like the other errors.
  EXPECT_TRUE(r.error().SameAs(base::ErrEOF));
  EXPECT_EQ(r.error().message(), "EOF");

  // CloseWrite shut only the client's sending side, so the server can still answer.
  ASSERT_TRUE(p.server->Write(std::vector<uint8_t>{1, 2, 3}));
  uint8_t back[3];
  ASSERT_TRUE(base::ReadFull(*p.client, back));
  EXPECT_EQ(back[2], 3);
}

TEST(TCPTest, DialRefusedNamesTheAddress) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = "127.0.0.1:" + std::to_string((*l)->Port());
  // Closing the listener frees the port, so the dial below meets nothing and the kernel refuses
  // it.
  ASSERT_TRUE((*l)->Close());
  auto c = DialTCP(Background(), addr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrConnRefused));
  // The cause from connect is wrapped as "connect: ..." and then with the dialed address.
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

// A listener whose accept queue is full: further SYNs are dropped, so a
// dial neither succeeds nor fails until its limit.
struct Blackhole {
  // bind with port 0 picks a free port, and getsockname reads it back into addr.
  Blackhole() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Fill the queue (backlog 0 holds one) with connects that complete.
    for (int i = 0; i < 3; ++i) {
      // Fillers that fail within 100ms are dropped. The ones that connect are held so the queue
      // stays full for the object's lifetime.
      auto c = DialTCP(Background(), addr, {.timeout = 100ms});
      if (c) fillers.push_back(std::move(*c));
    }
  }
  // Only the raw listening socket is closed here; the fillers close through their own destructors.
  ~Blackhole() { close(fd); }
  int fd;
  std::string addr;
  std::vector<std::unique_ptr<TCPConn>> fillers;
};

TEST(TCPTest, DialEndsAtTimeoutOrContext) {
  Blackhole hole;
  {
    SCOPED_TRACE("own timeout");
    // The dial's own limit fires first, giving ErrTimeout with the "i/o timeout" text.
    auto c = DialTCP(Background(), hole.addr, {.timeout = 100ms});
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrTimeout));
    EXPECT_EQ(c.error().message(), "dial tcp " + hole.addr + ": i/o timeout");
  }
  {
    SCOPED_TRACE("context deadline");
    // The context's 100ms ends before the 30s dial limit, so the context's error,
    // ErrDeadlineExceeded, is what comes back.
    auto [ctx, cancel] = base::WithTimeout(Background(), 100ms);
    auto c = DialTCP(ctx, hole.addr, {.timeout = 30s});
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().message();
  }
  {
    SCOPED_TRACE("cancelled from another thread");
    auto [ctx, cancel] = base::WithCancel(Background());
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto start = base::Clock::now();
    // With a 30s limit only the cancel can end this dial. The 5s bound checks that it ended
    // promptly rather than at the limit.
    auto c = DialTCP(ctx, hole.addr, {.timeout = 30s});
    t.join();
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().message();
    EXPECT_EQ(c.error().message(), "dial tcp " + hole.addr + ": context canceled");
    EXPECT_LT(base::Clock::now() - start, 5s);
  }
}

TEST(TCPTest, ReadDeadline) {
  Pair p = Connect();
  // No data will come, so the Read waits 50ms and fails.
  p.server->SetReadDeadline(base::Clock::now() + 50ms);
  uint8_t b;
  auto r = p.server->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout));
  EXPECT_EQ(r.error().message(),
            "read tcp " + p.server->LocalAddr() + "->" + p.server->RemoteAddr() + ": i/o timeout");

  // A passed deadline fails even when data waits; clearing it reads again.
  ASSERT_TRUE(p.client->Write(std::vector<uint8_t>{9}));
  std::this_thread::sleep_for(10ms);
  // The byte has arrived, yet the deadline set above has passed, so Read fails without taking it.
  EXPECT_FALSE(p.server->Read({&b, 1}));
  p.server->SetReadDeadline(std::nullopt);
  auto ok = p.server->Read({&b, 1});
  ASSERT_TRUE(ok);
  // The failed read left the byte in the socket.
  EXPECT_EQ(b, 9);
}

TEST(TCPTest, DeadlineChangedDuringBlockedCallTakesEffect) {
  Pair p = Connect();
  {
    // Read starts with no deadline and blocks. 50ms later the other thread moves the read deadline
    // to one second ago, which must wake the blocked wait.
    SCOPED_TRACE("read: deadline moved into the past");
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      p.server->SetReadDeadline(base::Clock::now() - 1s);
    });
    uint8_t b;
    auto r = p.server->Read({&b, 1});
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout));
  }
  {
    SCOPED_TRACE("write: full buffers, deadline set later");
    // A 4 KiB send buffer and a 16 MiB write with nobody reading make sure Write blocks.
    ASSERT_TRUE(p.client->SetWriteBuffer(4096));
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      // The deadline, 10ms ahead, arrives while Write is already waiting, so Write must pick up
      // the new value.
      p.client->SetWriteDeadline(base::Clock::now() + 10ms);
    });
    std::vector<uint8_t> big(16 << 20);
    auto w = p.client->Write(big);
    t.join();
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), base::ErrTimeout));
  }
}

TEST(TCPTest, CloseFromAnotherThreadBreaksBlockedRead) {
  Pair p = Connect();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(p.server->Close());
  });
  auto start = base::Clock::now();
  uint8_t b;
  auto r = p.server->Read({&b, 1});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed));
  EXPECT_LT(base::Clock::now() - start, 2s);
  // After Close the descriptor is released and NativeFd reports -1.
  EXPECT_EQ(p.server->NativeFd(), -1);
  auto again = p.server->Close();
  ASSERT_FALSE(again);
  // A second Close is not a no-op: it reports ErrClosed.
  EXPECT_TRUE(base::Is(again.error(), base::ErrClosed));
  // The client sees the end of the stream.
  EXPECT_TRUE(base::Is(p.client->Read({&b, 1}).error(), base::ErrEOF));
}

TEST(TCPTest, WriteAfterPeerClosedIsBrokenPipeOrReset) {
  Pair p = Connect();
  ASSERT_TRUE(p.server->Close());
  std::vector<uint8_t> chunk(64 << 10);
  base::Status st;
  // The first writes can still succeed because the kernel buffers them. Up to 100 × 64 KiB are
  // written until the peer's reset shows, as EPIPE or ECONNRESET depending on timing.
  for (int i = 0; i < 100 && st; ++i) st = base::WriteAll(*p.client, chunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrBrokenPipe) || base::Is(st.error(), base::ErrConnReset))
      << st.error().message();
}

TEST(TCPTest, SocketOptions) {
  Pair p = Connect();
  int fd = p.client->NativeFd();
  // One call turns keep-alive on and sets both idle time and interval in seconds, so 5s gives 5.
  ASSERT_TRUE(p.client->SetKeepAlivePeriod(5s));
  EXPECT_EQ(testing::IntSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(testing::IntSockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(testing::IntSockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  ASSERT_TRUE(p.client->SetNoDelay(true));
  EXPECT_EQ(testing::IntSockOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  ASSERT_TRUE(p.client->SetNoDelay(false));
  EXPECT_EQ(testing::IntSockOpt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  ASSERT_TRUE(p.client->SetReadBuffer(1 << 20));
  // GE is used because the kernel may report more than the size asked for.
  EXPECT_GE(testing::IntSockOpt(fd, SOL_SOCKET, SO_RCVBUF), 1 << 20);

  // The listener's keep_alive (7s) goes onto accepted connections and the dialer's (3s) onto the
  // dialed one.
  auto l = ListenTCP("127.0.0.1:0", {.keep_alive = 7s});
  ASSERT_TRUE(l);
  auto c = DialTCP(Background(), "127.0.0.1:" + std::to_string((*l)->Port()), {.keep_alive = 3s});
  ASSERT_TRUE(c);
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(testing::IntSockOpt((*s)->NativeFd(), IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(testing::IntSockOpt((*c)->NativeFd(), IPPROTO_TCP, TCP_KEEPIDLE), 3);
  EXPECT_EQ(testing::IntSockOpt((*l)->Port() ? (*s)->NativeFd() : -1, SOL_SOCKET, SO_KEEPALIVE), 1);
}

TEST(TCPListenerTest, CloseAndContextEndABlockedAccept) {
  // An empty host listens on all interfaces, and port 0 takes a free port, read back by Port.
  auto l = ListenTCP(":0");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_GT((*l)->Port(), 0);
  {
    auto [ctx, cancel] = base::WithCancel(Background());
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      cancel();
    });
    // Cancelled after 30ms, Accept returns the context's ErrCanceled and the listener stays open
    // for the next part.
    auto r = (*l)->Accept(ctx);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  }
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE((*l)->Close());
  });
  // With no context, this Accept ends only through Close from the other thread.
  auto r = (*l)->Accept();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed));
  // Once closed, a second Close fails and Accept fails at once with ErrClosed.
  EXPECT_FALSE((*l)->Close());
  EXPECT_TRUE(base::Is((*l)->Accept().error(), base::ErrClosed));
}

TEST(TCPListenerTest, PortInUse) {
  auto a = ListenTCP(":0");
  ASSERT_TRUE(a);
  std::string addr = ":" + std::to_string((*a)->Port());
  // A second listen on the same port fails at bind, and the message names the step and the
  // requested address.
  auto b = ListenTCP(addr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "listen tcp " + addr + ": bind: address already in use");
  // The all-interfaces listener also takes IPv4 loopback connections.
  auto c = DialTCP(Background(), "127.0.0.1" + addr);
  EXPECT_TRUE(c) << c.error().message();
}

}  // namespace
}  // namespace quorvale::net
