/*
 * Exercises TLSConn end to end over loopback TCP, built by TLSClient and TLSServer from test
 * certificates. Each fixture instance listens on a fresh port, and Connect pairs a client and a
 * server by running the server's accept and handshake on another thread while this thread dials.
 * The tests check the negotiated facts and certificates, data in both directions at once, end of
 * stream, Close from another thread, read deadlines, and the errors a failed handshake returns.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/test_certs.h"

namespace quorvale::net {
namespace {

using namespace std::chrono_literals;
using base::Background;
using testing::MakeTestCert;
using testing::MakeTestContext;
using testing::TestCert;

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; Port() reads back the one it chose, so addr_
    // names the real endpoint.
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    addr_ = "127.0.0.1:" + std::to_string(listener_->Port());
  }

  // Handshakes a client and a server with the given contexts.
  void Connect(const TLSContext& client_ctx, const TLSContext& server_ctx) {
    // The server runs on its own thread because each side's handshake waits for the other's
    // messages; doing both on one thread would never finish.
    auto server = std::async(std::launch::async, [&] {
      auto tcp = listener_->Accept();
      EXPECT_TRUE(tcp);
      return TLSServer(server_ctx, std::move(*tcp));
    });
    auto tcp = DialTCP(Background(), addr_);
    ASSERT_TRUE(tcp);
    auto c = TLSClient(client_ctx, std::move(*tcp));
    ASSERT_TRUE(c) << c.error().message();
    // Both handshakes must succeed before either connection is stored, so test bodies can rely on
    // client_ and server_ being set.
    auto s = server.get();
    ASSERT_TRUE(s) << s.error().message();
    client_ = std::move(*c);
    server_ = std::move(*s);
  }

  TestCert client_cert_ = MakeTestCert("client");
  TestCert server_cert_ = MakeTestCert("server");
  std::unique_ptr<TCPListener> listener_;
  std::string addr_;
  std::unique_ptr<TLSConn> client_;
  std::unique_ptr<TLSConn> server_;
};

TEST_F(TLSTest, HandshakeCarriesCertificatesAndData) {
  Connect(MakeTestContext(&client_cert_), MakeTestContext(&server_cert_));
  EXPECT_EQ(client_->Version(), "TLSv1.3");
  EXPECT_EQ(client_->PeerCertificateDER(), server_cert_.der);
  EXPECT_EQ(server_->PeerCertificateDER(), client_cert_.der);
  EXPECT_EQ(client_->RemoteAddr(), addr_);

  std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(client_->Write(msg));
  std::vector<uint8_t> got(5);
  ASSERT_TRUE(base::ReadFull(*server_, got));
  EXPECT_EQ(got, msg);
}

TEST_F(TLSTest, ClientWithoutCertificateHasNoPeerCertificate) {
  Connect(MakeTestContext(nullptr), MakeTestContext(&server_cert_));
  EXPECT_TRUE(server_->PeerCertificateDER().empty());
  EXPECT_EQ(client_->PeerCertificateDER(), server_cert_.der);
}

// One thread reads while another writes, in both directions at once: the
// session lock must never be held across a wait.
TEST_F(TLSTest, FullDuplexFromFourThreads) {
  Connect(MakeTestContext(&client_cert_), MakeTestContext(&server_cert_));
  // 8 << 20 is 8388608 bytes per direction. The two patterns differ (i*13+1 and i*7+3, mod 256),
  // so crossed or shifted streams fail the comparison.
  const size_t kSize = 8 << 20;
  std::vector<uint8_t> a(kSize), b(kSize);
  for (size_t i = 0; i < kSize; ++i) {
    a[i] = static_cast<uint8_t>(i * 13 + 1);
    b[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  std::vector<uint8_t> got_a(kSize), got_b(kSize);
  std::thread w1([&] { EXPECT_TRUE(base::WriteAll(*client_, a)); });
  std::thread w2([&] { EXPECT_TRUE(base::WriteAll(*server_, b)); });
  std::thread r1([&] { EXPECT_TRUE(base::ReadFull(*server_, got_a)); });
  std::thread r2([&] { EXPECT_TRUE(base::ReadFull(*client_, got_b)); });
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
}

TEST_F(TLSTest, EndOfStreamIsEOF) {
  Connect(MakeTestContext(&client_cert_), MakeTestContext(&server_cert_));
  uint8_t byte;
  {
    SCOPED_TRACE("close_notify sent");
    // CloseWrite sends close_notify, which the server's Read reports as ErrEOF; only the client's
    // sending half ends, so the server's Write and the client's Read still work below.
    ASSERT_TRUE(client_->CloseWrite());
    auto r = server_->Read({&byte, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(base::ErrEOF)) << r.error().message();
    // The other direction still works.
    ASSERT_TRUE(server_->Write(std::vector<uint8_t>{42}));
    ASSERT_TRUE(client_->Read({&byte, 1}));
    EXPECT_EQ(byte, 42);
  }
  {
    SCOPED_TRACE("plain TCP close");
    // Closing the server's socket directly sends no close_notify; the client's Read still reports
    // ErrEOF, the same error as a clean TLS close.
    ASSERT_TRUE(server_->tcp().Close());
    auto r = client_->Read({&byte, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(base::ErrEOF)) << r.error().message();
  }
}

TEST_F(TLSTest, CloseFromAnotherThreadBreaksBlockedReadAndWrite) {
  Connect(MakeTestContext(&client_cert_), MakeTestContext(&server_cert_));
  // The writer blocks too: nobody reads the client side.
  std::thread writer([&] {
    // 32 << 20 is 33554432 bytes, which the server, never reading, does not take in full, so
    // WriteAll ends only when Close breaks it with ErrClosed.
    std::vector<uint8_t> big(32 << 20);
    auto st = base::WriteAll(*client_, big);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrClosed)) << st.error().message();
  });
  std::thread closer([&] {
    // The pause lets the Read below and the writer start waiting first, so the test covers waking
    // blocked calls rather than calls on an already closed connection.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(client_->Close());
  });
  auto start = base::Clock::now();
  uint8_t byte;
  auto r = client_->Read({&byte, 1});
  closer.join();
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed)) << r.error().message();
  // No deadline is set, so staying under 2 s shows Close itself woke the Read.
  EXPECT_LT(base::Clock::now() - start, 2s);
  EXPECT_TRUE(base::Is(client_->Write(std::vector<uint8_t>{1}).error(), base::ErrClosed));
}

TEST_F(TLSTest, ReadDeadline) {
  Connect(MakeTestContext(&client_cert_), MakeTestContext(&server_cert_));
  server_->SetReadDeadline(base::Clock::now() + 50ms);
  uint8_t byte;
  auto r = server_->Read({&byte, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout));
  EXPECT_EQ(r.error().message(),
            "read tcp " + server_->LocalAddr() + "->" + server_->RemoteAddr() + ": i/o timeout");
  // Clearing the deadline shows a timed-out connection stays usable: the next Read gets the byte
  // sent after it.
  server_->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(client_->Write(std::vector<uint8_t>{5}));
  ASSERT_TRUE(server_->Read({&byte, 1}));
  EXPECT_EQ(byte, 5);
}

TEST_F(TLSTest, HandshakeFailures) {
  auto server_ctx = MakeTestContext(&server_cert_);
  {
    SCOPED_TRACE("client never says hello: deadline");
    auto tcp = DialTCP(Background(), addr_);
    ASSERT_TRUE(tcp);
    auto accepted = listener_->Accept();
    ASSERT_TRUE(accepted);
    (*accepted)->SetDeadline(base::Clock::now() + 100ms);
    auto s = TLSServer(server_ctx, std::move(*accepted));
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::ErrTimeout)) << s.error().message();
    // The failed side was closed: the client reads the end.
    uint8_t b;
    // TLSServer closed the accepted socket on failure, so this client Read ends with an error
    // instead of waiting.
    auto r = (*tcp)->Read({&b, 1});
    EXPECT_FALSE(r);
  }
  {
    SCOPED_TRACE("context cancelled");
    auto tcp = DialTCP(Background(), addr_);
    ASSERT_TRUE(tcp);
    auto accepted = listener_->Accept();
    ASSERT_TRUE(accepted);
    // The context's 50 ms timeout ends the handshake with ErrDeadlineExceeded, distinct from the
    // socket deadline's ErrTimeout above.
    auto [ctx, cancel] = base::WithTimeout(Background(), 50ms);
    auto s = TLSServer(server_ctx, std::move(*accepted), ctx);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error().message();
  }
  {
    SCOPED_TRACE("peer speaks something else");
    auto tcp = DialTCP(Background(), addr_);
    ASSERT_TRUE(tcp);
    std::string junk = "GET / HTTP/1.0\r\n\r\n";
    // The bytes are sent before accept; the server's handshake reads them as a malformed hello,
    // and its error text must start with "tls: ", which rfind at position 0 checks.
    ASSERT_TRUE((*tcp)->Write({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()}));
    auto accepted = listener_->Accept();
    ASSERT_TRUE(accepted);
    auto s = TLSServer(server_ctx, std::move(*accepted));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind("tls: ", 0), 0u) << s.error().message();
  }
  {
    SCOPED_TRACE("peer hangs up before hello");
    auto tcp = DialTCP(Background(), addr_);
    ASSERT_TRUE(tcp);
    // Closing before the server starts its handshake makes TLSServer fail with the bare message
    // "EOF".
    ASSERT_TRUE((*tcp)->Close());
    auto accepted = listener_->Accept();
    ASSERT_TRUE(accepted);
    auto s = TLSServer(server_ctx, std::move(*accepted));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "EOF");
  }
}

}  // namespace
}  // namespace quorvale::net
