#include "transfer/direct.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "net/test_certs.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using base::Background;

crypto::Certificate MakeCert(const std::string& cn) {
  net::testing::TestCert t = net::testing::MakeTestCert(cn);
  return crypto::Certificate{t.cert, t.key, t.der};
}

class DirectTest : public ::testing::Test {
 protected:
  // Port 0 asks for a free port, so tests never depend on 23000.
  std::unique_ptr<DirectListener> Listen(base::Duration handshake = kDirectHandshakeTimeout) {
    auto l = NewDirectListener(server_cert_, {.port = 0, .handshake_timeout = handshake});
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(*l) : nullptr;
  }
  std::string Addr(const DirectListener& l) { return "127.0.0.1:" + std::to_string(l.Port()); }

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
      {"[::1]:5000", "[::1]:5000"},         {"::1", "[::1]:23000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeDirectAddress(c.in), c.out);
  }
}

TEST_F(DirectTest, ConnectAndAcceptExchangeIdentities) {
  auto l = Listen();
  EXPECT_EQ(l->DeviceID(), protocol::DeviceID::FromDER(server_cert_.der));
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(Background()); });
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
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(Background()); });
  EXPECT_TRUE(DirectConnect(Background(), Addr(**l), client_cert_));
  EXPECT_TRUE(accepted.get());
}

TEST_F(DirectTest, SilentClientFailsHandshakeAndListenerKeepsServing) {
  auto l = Listen(150ms);
  auto silent = net::DialTCP(Background(), Addr(*l));
  ASSERT_TRUE(silent);
  auto r = l->Accept(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout));
  EXPECT_EQ(r.error().message().rfind("TLS handshake: read tcp ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find(": i/o timeout"), std::string::npos);
  // The silent client's connection was closed.
  uint8_t b;
  (*silent)->SetReadDeadline(base::Clock::now() + 2s);
  auto eof = (*silent)->Read({&b, 1});
  ASSERT_FALSE(eof);
  EXPECT_FALSE(base::Is(eof.error(), base::ErrTimeout)) << eof.error().message();

  auto accepted = std::async(std::launch::async, [&] { return l->Accept(Background()); });
  EXPECT_TRUE(DirectConnect(Background(), Addr(*l), client_cert_));
  EXPECT_TRUE(accepted.get());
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
    auto waiting = std::async(std::launch::async, [&] { return l->Accept(Background()); });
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

// A connection waiting in the queue when the listener closes is closed too,
// so its client fails at once instead of waiting for its dial limit.
TEST_F(DirectTest, CloseClosesQueuedConnection) {
  auto l = Listen();
  auto client = std::async(
      std::launch::async, [&] { return DirectConnect(Background(), Addr(*l), client_cert_, 20s); });
  std::this_thread::sleep_for(100ms);  // the pump has queued it by now
  auto start = base::Clock::now();
  EXPECT_TRUE(l->Close());
  auto r = client.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("dial: ", 0), 0u) << r.error().message();
  EXPECT_LT(base::Clock::now() - start, 5s);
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
  auto l = Listen(2s);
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
    auto accepted = std::async(std::launch::async, [&] { return l->Accept(Background()); });
    SClient s = RunSClient(Addr(*l) + " " + c.args);
    auto r = accepted.get();
    EXPECT_EQ(r.has_value(), c.ok) << s.output << (r ? "" : r.error().message());
    for (const std::string& want : c.expect) {
      EXPECT_NE(s.output.find(want), std::string::npos) << want << "\n" << s.output;
    }
    // s_client offers no certificate: the peer has no identity.
    if (r) {
      EXPECT_TRUE(r->peer_id.IsEmpty());
    } else {
      EXPECT_EQ(r.error().message(), "TLS handshake: tls: " + c.server_error);
    }
  }
}

}  // namespace
}  // namespace quorvale::transfer
