// With the descriptor table full, listening, dialling, accepting and HTTP
// requests fail with an error naming the shortage, and a listener serves
// again once descriptors are back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/test_fd_exhaustion.h"
#include "net/http_client.h"
#include "net/tcp.h"

namespace quorvale::net {
namespace {

using namespace std::chrono_literals;
using base::Background;
using base::testing::Checks;
using base::testing::ExitWithFailures;
using base::testing::FdTableFill;

// A plain socket connected to 127.0.0.1:port; blocking, so that a connect
// completes through the listener's backlog without an accept.
int RawConnect(int fd, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

class NetFdExhaustionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = base::testing::ExhaustionUnsupported()) GTEST_SKIP() << why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(NetFdExhaustionTest, ListenDialAndHttpReportTheShortage) {
  EXPECT_EXIT(ExitWithFailures([] {
                Checks c;
                FdTableFill full;
                c.ExpectError(ListenTCP("127.0.0.1:0"),
                              "listen tcp 127.0.0.1:0: socket: too many open files", "listen");
                c.ExpectError(DialTCP(Background(), "127.0.0.1:9"),
                              "dial tcp 127.0.0.1:9: socket: too many open files", "dial");
                c.ExpectError(HttpClient(1s).Get("http://127.0.0.1:9/x"),
                              "Get \"http://127.0.0.1:9/x\": eventfd: too many open files", "http");
                // One descriptor: the socket, but not the connection's events.
                full.Free(1);
                c.ExpectError(ListenTCP("127.0.0.1:0"),
                              "listen tcp 127.0.0.1:0: eventfd: too many open files",
                              "listen with one descriptor");
                full.Free(1);  // the one that the failed listen gave back, and one more
                c.Expect(::dup(2) >= 0 && ::dup(2) >= 0, "a failed listen kept its descriptors");
                return c.failures();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(NetFdExhaustionTest, AcceptFailsTemporarilyThenServesAgain) {
  EXPECT_EXIT(
      ExitWithFailures([] {
        Checks c;
        auto l = ListenTCP("127.0.0.1:0");
        if (!l) return "listen: " + l.error().message() + "\n";
        int port = (*l)->Port();
        std::string prefix = "accept tcp 127.0.0.1:" + std::to_string(port) + ": ";
        int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FdTableFill full;
        c.Expect(RawConnect(first, port) == 0, "first client did not connect");
        c.Expect(RawConnect(second, port) == 0, "second client did not connect");

        auto r = (*l)->Accept();
        c.ExpectError(r, prefix + "accept: too many open files", "accept with no descriptor");
        c.Expect(!r && base::Is(r.error(), ErrTemporaryAccept), "EMFILE is not temporary");

        // A descriptor for the socket, none for its events: the connection
        // is refused and its socket closed, nothing leaks.
        full.Free(1);
        r = (*l)->Accept();
        c.ExpectError(r, prefix + "eventfd: too many open files", "accept with one descriptor");
        c.Expect(!r && base::Is(r.error(), ErrTemporaryAccept), "eventfd failure is not temporary");
        uint8_t b;
        c.Expect(::recv(first, &b, 1, 0) <= 0, "the refused client's socket is still open");
        int spare = ::dup(2);
        c.Expect(spare >= 0, "the refused connection kept its descriptor");
        ::close(spare);

        full.Release();
        auto ok = (*l)->Accept();
        c.Expect(ok.has_value(), "no connection once descriptors are back");
        if (ok) {
          c.Expect(::send(second, "x", 1, MSG_NOSIGNAL) == 1, "send");
          (*ok)->SetReadDeadline(base::Clock::now() + 2s);
          auto n = (*ok)->Read({&b, 1});
          c.Expect(n && *n == 1 && b == 'x', "the second client's byte did not arrive");
        }
        ::close(first);
        ::close(second);
        return c.failures();
      }),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvale::net
