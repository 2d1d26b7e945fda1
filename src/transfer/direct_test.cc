#include "transfer/direct.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/test_fd_exhaustion.h"
#include "net/test_certs.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using base::Background;

crypto::Certificate MakeCert(const std::string& cn) {
  net::testing::TestCert t = net::testing::MakeTestCert(cn);
  return crypto::Certificate{t.cert, t.key, t.der};
}

// The listener's log lines, for tests that wait for one.
class LogLines {
 public:
  DirectListener::Options::LogFunc Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // Waits up to `timeout` for a line holding `part`, takes it out and
  // returns it; empty when none came.
  std::string Take(const std::string& part, base::Duration timeout = 2s) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->find(part) != std::string::npos) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// True when the server closed `conn` (end of stream or reset), false when
// it is still open after `within`.
bool ClosedByServer(net::Conn& conn, base::Duration within = 2s) {
  uint8_t b;
  conn.SetReadDeadline(base::Clock::now() + within);
  auto r = conn.Read({&b, 1});
  return !r && !base::Is(r.error(), base::ErrTimeout);
}

// Accept bounded in time, so that a test fails instead of hanging.
base::Result<DirectConn> AcceptWithin(DirectListener& l, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(Background(), limit);
  return l.Accept(ctx);
}

class DirectTest : public ::testing::Test {
 protected:
  // Port 0 asks for a free port, so tests never depend on 23000.
  std::unique_ptr<DirectListener> Listen(DirectListener::Options options = {}) {
    options.port = 0;
    options.log = log_.Sink();
    auto l = NewDirectListener(server_cert_, options);
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(*l) : nullptr;
  }
  std::string Addr(const DirectListener& l) { return "127.0.0.1:" + std::to_string(l.Port()); }
  std::unique_ptr<net::TCPConn> Silent(const DirectListener& l) {
    auto c = net::DialTCP(Background(), Addr(l));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  LogLines log_;  // outlives the listeners, which log into it
  crypto::Certificate server_cert_ = MakeCert("sender");
  crypto::Certificate client_cert_ = MakeCert("receiver");
};

TEST(NormalizeDirectAddressTest, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"192.168.1.5", "192.168.1.5:23000"}, {"tcp://192.168.1.5:4000", "192.168.1.5:4000"},
      {"tcp://10.0.0.7", "10.0.0.7:23000"}, {"host.lan:23001", "host.lan:23001"},
      {"[::1]:5000", "[::1]:5000"},         {"[::1]", "[::1]:23000"},
      {"tcp://[::1]", "[::1]:23000"},       {"::1", "::1:23000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeDirectAddress(c.in), c.out);
  }
}

TEST_F(DirectTest, ConnectAndAcceptExchangeIdentities) {
  auto l = Listen();
  EXPECT_EQ(l->DeviceID(), protocol::DeviceID::FromDER(server_cert_.der));
  auto accepted = std::async(std::launch::async, [&] { return AcceptWithin(*l, 5s); });
  auto c = DirectConnect(Background(), "tcp://" + Addr(*l), client_cert_);
  ASSERT_TRUE(c) << c.error().message();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(c->peer_id, protocol::DeviceID::FromDER(server_cert_.der));
  EXPECT_EQ(s->peer_id, protocol::DeviceID::FromDER(client_cert_.der));
  EXPECT_EQ(c->conn->NegotiatedProtocol(), "bep/1.0");

  std::vector<uint8_t> msg(100000, 7);
  ASSERT_TRUE(c->conn->Write(msg));
  std::vector<uint8_t> got(msg.size());
  ASSERT_TRUE(base::ReadFull(*s->conn, got));
  EXPECT_EQ(got, msg);
}

TEST_F(DirectTest, TakenPortFallsBackToAnother) {
  auto taken = net::ListenTCP(":0");
  ASSERT_TRUE(taken);
  int busy = (*taken)->Port();
  auto l = NewDirectListener(server_cert_, {.port = busy});
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_NE((*l)->Port(), busy);
  EXPECT_GT((*l)->Port(), 0);
  auto accepted = std::async(std::launch::async, [&] { return AcceptWithin(**l, 5s); });
  auto c = DirectConnect(Background(), Addr(**l), client_cert_);
  EXPECT_TRUE(c) << c.error().message();
  EXPECT_TRUE(accepted.get());
}

// The listener's handshakes run side by side: a client that connects and
// never speaks holds up nobody.
TEST_F(DirectTest, SilentClientDoesNotHoldUpAnHonestOne) {
  auto l = Listen();  // the full 10 s handshake limit
  auto silent = Silent(*l);
  auto start = base::Clock::now();
  auto accepted = std::async(std::launch::async, [&] { return AcceptWithin(*l, 5s); });
  auto c = DirectConnect(Background(), Addr(*l), client_cert_);
  ASSERT_TRUE(c) << c.error().message();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_LT(base::Clock::now() - start, 1s);
  EXPECT_EQ(s->peer_id, protocol::DeviceID::FromDER(client_cert_.der));
  EXPECT_EQ(s->conn->RemoteAddr(), c->conn->LocalAddr());

  // Closing ends the silent client's handshake at once, and the listener
  // goes without waiting for its limit.
  start = base::Clock::now();
  l.reset();
  EXPECT_TRUE(ClosedByServer(*silent));
  EXPECT_LT(base::Clock::now() - start, 1s);
  EXPECT_FALSE(log_.Has("TLS handshake")) << "a handshake cut by Close is no failure";
}

// A handshake that fails or runs out of time closes its connection and is
// logged; Accept is not ended by it and serves the next client.
TEST_F(DirectTest, FailedHandshakeIsLoggedAndDropped) {
  auto l = Listen({.handshake_timeout = 150ms});
  auto silent = Silent(*l);
  {
    SCOPED_TRACE("Accept waits on while the only client fails");
    auto [ctx, cancel] = base::WithTimeout(Background(), 400ms);
    auto r = l->Accept(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();
  }
  std::string line = log_.Take("TLS handshake");
  EXPECT_NE(
      line.find("[直连] 丢弃来自 " + silent->LocalAddr() + " 的连接: TLS handshake: read tcp "),
      std::string::npos)
      << line;
  EXPECT_NE(line.find(": i/o timeout"), std::string::npos) << line;
  EXPECT_TRUE(ClosedByServer(*silent));

  auto accepted = std::async(std::launch::async, [&] { return AcceptWithin(*l, 5s); });
  auto c = DirectConnect(Background(), Addr(*l), client_cert_);
  EXPECT_TRUE(c) << c.error().message();
  EXPECT_TRUE(accepted.get());
}

// Past the bound, new clients wait in the system's backlog (they are not
// refused) until a handshake under way ends.
TEST_F(DirectTest, HandshakesAreBoundedAndLaterClientsWait) {
  auto l = Listen({.handshake_timeout = 300ms, .max_handshakes = 2});
  auto silent1 = Silent(*l);
  auto silent2 = Silent(*l);
  EXPECT_NE(log_.Take("2 个连接正在握手或等待接收"), "");
  auto accepted = std::async(std::launch::async, [&] { return AcceptWithin(*l, 5s); });
  auto c = DirectConnect(Background(), Addr(*l), client_cert_);
  ASSERT_TRUE(c) << c.error().message();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();
  // Its handshake could only start once a silent one had been dropped.
  EXPECT_TRUE(log_.Has("丢弃来自"));
  EXPECT_TRUE(ClosedByServer(*silent1));
  EXPECT_TRUE(ClosedByServer(*silent2));
}

// Many clients at once, fewer handshake slots than clients: every client is
// served exactly once. Run under TSan.
TEST_F(DirectTest, ManyClientsAtOnceAreEachServedOnce) {
  constexpr int kClients = 24;
  auto l = Listen({.max_handshakes = 4});
  std::vector<std::future<base::Result<DirectConn>>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      auto c = DirectConnect(Background(), Addr(*l), client_cert_, 10s);
      if (c) {
        uint8_t b = 1;
        (void)c->conn->Write({&b, 1});
      }
      return c;
    }));
  }
  std::vector<DirectConn> served;
  for (int i = 0; i < kClients; ++i) {
    auto [ctx, cancel] = base::WithTimeout(Background(), 10s);
    auto s = l->Accept(ctx);
    ASSERT_TRUE(s) << s.error().message();
    uint8_t b = 0;
    s->conn->SetReadDeadline(base::Clock::now() + 5s);
    ASSERT_TRUE(base::ReadFull(*s->conn, {&b, 1}));
    EXPECT_EQ(b, 1);
    served.push_back(std::move(*s));
  }
  for (auto& c : clients) EXPECT_TRUE(c.get());
  auto [ctx, cancel] = base::WithTimeout(Background(), 100ms);
  EXPECT_FALSE(l->Accept(ctx)) << "a client was served twice";
  EXPECT_TRUE(l->Close());
}

TEST_F(DirectTest, CloseAndContexts) {
  auto l = Listen();
  {
    SCOPED_TRACE("context ends a waiting Accept");
    auto [ctx, cancel] = base::WithTimeout(Background(), 50ms);
    auto r = l->Accept(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  }
  {
    SCOPED_TRACE("Close wakes a waiting Accept");
    auto waiting = std::async(std::launch::async, [&] { return AcceptWithin(*l, 5s); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(l->Close());
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrClosed));
    EXPECT_EQ(r.error().message(), "use of closed network connection");
  }
  {
    SCOPED_TRACE("after Close");
    auto start = base::Clock::now();
    auto r = l->Accept(Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrClosed));
    EXPECT_LT(base::Clock::now() - start, 1s);
    EXPECT_TRUE(l->Close());
    auto dial = DirectConnect(Background(), Addr(*l), client_cert_);
    EXPECT_FALSE(dial);
  }
}

// A handshaken connection waiting in the queue when the listener closes is
// closed too, so its client learns at once instead of waiting for data.
TEST_F(DirectTest, CloseClosesQueuedConnection) {
  auto l = Listen();
  auto c = DirectConnect(Background(), Addr(*l), client_cert_, 20s);
  ASSERT_TRUE(c) << c.error().message();
  auto start = base::Clock::now();
  EXPECT_TRUE(l->Close());
  EXPECT_TRUE(ClosedByServer(*c->conn, 5s));
  EXPECT_LT(base::Clock::now() - start, 2s);
}

TEST_F(DirectTest, DialFailures) {
  {
    SCOPED_TRACE("refused");
    auto free_port = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(free_port);
    std::string addr = "127.0.0.1:" + std::to_string((*free_port)->Port());
    ASSERT_TRUE((*free_port)->Close());
    auto r = DirectConnect(Background(), addr, client_cert_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrConnRefused));
    EXPECT_EQ(r.error().message(), "dial: dial tcp " + addr + ": connect: connection refused");
  }
  // A server that accepts TCP but never answers the hello.
  auto mute = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(mute);
  std::string addr = "127.0.0.1:" + std::to_string((*mute)->Port());
  {
    SCOPED_TRACE("limit covers the handshake");
    auto start = base::Clock::now();
    auto r = DirectConnect(Background(), addr, client_cert_, 150ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout)) << r.error().message();
    EXPECT_LT(base::Clock::now() - start, 2s);
  }
  {
    SCOPED_TRACE("context cancelled during the handshake");
    auto [ctx, cancel] = base::WithCancel(Background());
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto r = DirectConnect(ctx, addr, client_cert_);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
    EXPECT_EQ(r.error().message(), "dial: context canceled");
  }
}

// Interoperability and the TLS settings, seen from a foreign client.
struct SClient {
  std::string output;
  int status = -1;
};

SClient RunSClient(const std::string& args) {
  std::string cmd = "openssl s_client -connect " + args + " </dev/null 2>&1";
  SClient out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
  out.status = pclose(p);
  return out;
}

TEST_F(DirectTest, ForeignClientSeesTheConfiguration) {
  auto l = Listen({.handshake_timeout = 2s});
  struct Case {
    const char* name;
    std::string args;
    bool ok;
    std::vector<std::string> expect;
    std::string server_error = "";
  };
  const Case cases[] = {
      {"default: TLS 1.3, fastest AEAD, ALPN",
       "-alpn bep/1.0",
       true,
       {"TLSv1.3", "TLS_AES_128_GCM_SHA256", "ALPN protocol: bep/1.0"}},
      {"TLS 1.2 picks the first listed suite", "-tls1_2", true, {"ECDHE-ECDSA-AES128-GCM-SHA256"}},
      {"TLS 1.2 AES-256-GCM",
       "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384",
       true,
       {"ECDHE-ECDSA-AES256-GCM-SHA384"}},
      {"TLS 1.2 CBC refused",
       "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256",
       false,
       {},
       "no shared cipher"},
      {"TLS 1.2 CHACHA refused",
       "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305",
       false,
       {},
       "no shared cipher"},
      {"TLS 1.1 refused", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, {}, "unsupported protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SClient s = RunSClient(Addr(*l) + " " + c.args);
    for (const std::string& want : c.expect) {
      EXPECT_NE(s.output.find(want), std::string::npos) << want << "\n" << s.output;
    }
    if (c.ok) {
      // s_client offers no certificate: the peer has no identity.
      auto [ctx, cancel] = base::WithTimeout(Background(), 2s);
      auto r = l->Accept(ctx);
      ASSERT_TRUE(r) << r.error().message() << "\n" << s.output;
      EXPECT_TRUE(r->peer_id.IsEmpty());
    } else {
      std::string line = log_.Take("TLS handshake");
      EXPECT_NE(line.find(": TLS handshake: tls: " + c.server_error), std::string::npos)
          << line << "\n"
          << s.output;
    }
  }
}

// Running out of descriptors, for real, in a child process (see
// base/test_fd_exhaustion.h).
class DirectFdExhaustionTest : public DirectTest {
 protected:
  void SetUp() override {
    if (const char* why = base::testing::ExhaustionUnsupported()) GTEST_SKIP() << why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// accept(2) fails with "too many open files" while the pending client stays
// in the backlog: the pump logs, pauses and accepts it once descriptors are
// back; later clients are served as well.
TEST_F(DirectFdExhaustionTest, ListenerSurvivesAFullDescriptorTable) {
  EXPECT_EXIT(
      base::testing::ExitWithFailures([this]() -> std::string {
        base::testing::Checks c;
        auto l = Listen();
        auto tls = crypto::NewTLSConfig(client_cert_);
        if (!l || !tls) return "setup failed\n";
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(l->Port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        base::testing::FdTableFill full;
        c.Expect(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect");
        std::string line = log_.Take("too many open files");
        c.Expect(line.find("[直连] 接受连接失败: accept tcp ") == 0 &&
                     line.find(": accept: too many open files, 5ms 后重试") != std::string::npos,
                 "first failure line: " + line);
        c.Expect(!log_.Take("10ms 后重试").empty(), "the pause does not grow");
        full.Release();

        // The client that waited through the shortage.
        auto start = base::Clock::now();
        auto accepted = std::async(std::launch::async, [&] { return AcceptWithin(*l, 3s); });
        auto tcp = net::TCPConn::New(fd);
        auto client = tcp ? net::TLSClient(*tls, std::move(*tcp)) : base::Fail(tcp.error());
        c.Expect(client.has_value(), "handshake after the shortage: " +
                                         (client ? std::string() : client.error().message()));
        auto served = accepted.get();
        c.Expect(served.has_value(), "not served after the shortage: " +
                                         (served ? std::string() : served.error().message()));
        c.Expect(base::Clock::now() - start < 2s, "served late");
        // And a later one.
        accepted = std::async(std::launch::async, [&] { return AcceptWithin(*l, 3s); });
        auto later = DirectConnect(Background(), Addr(*l), client_cert_);  // open until served
        c.Expect(later.has_value(), "later dial");
        c.Expect(accepted.get().has_value(), "later client not served");
        return c.failures();
      }),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DirectFdExhaustionTest, NoDescriptorsIsAnErrorOfNewDirectListener) {
  EXPECT_EXIT(base::testing::ExitWithFailures([this]() -> std::string {
                auto first = Listen();  // loads the TLS library while it can
                base::testing::FdTableFill full;
                base::testing::Checks c;
                c.ExpectError(NewDirectListener(server_cert_, {.port = 0}),
                              "listen: eventfd: too many open files", "new listener");
                return c.failures();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvale::transfer
