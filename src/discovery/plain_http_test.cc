// The bare HTTP exchange of the scans against scripted servers on loopback:
// the answer's framings, broken answers, and the one limit over the whole
// exchange.
#include "discovery/plain_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace quorvale::discovery {
namespace {

using namespace std::chrono_literals;

// Answers each connection with `answer` (after reading the request), then
// closes it; with `silent` it reads and never answers until the test ends.
class ScriptedServer {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back. The
  // serving thread starts only after listen.
  ScriptedServer(std::string answer, bool silent = false)
      : answer_(std::move(answer)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // done_ ends both the accept loop and a silent wait, so join returns within one poll or sleep
  // period.
  ~ScriptedServer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Takes the lock because Serve writes request_ from its own thread.
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // Polls with a 10 ms timeout instead of blocking in accept, so done_ is seen soon after the
  // destructor sets it.
  void Serve() {
    while (!done_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) {
        std::lock_guard lock(mu_);
        // Only the first connection's request is kept.
        if (request_.empty()) request_.assign(buf, static_cast<size_t>(n));
      }
      while (silent_ && !done_.load()) std::this_thread::sleep_for(5ms);
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string answer_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string request_;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(PlainHTTPTest, AnswerFramings) {
  struct Case {
    const char* name;
    std::string answer;
    int status;  // 0: the exchange fails
    std::string body;
  };
  // Each case gets a fresh server. The failing ones cover a close before the declared length, a
  // non-HTTP status line, a close before the blank line, and a non-hex chunk size.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"length with extra bytes", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello", 200, "he"},
      {"until close", "HTTP/1.0 503 Service Unavailable\r\n\r\nbusy\n", 503, "busy\n"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello", 0, ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 0, ""},
      {"no head", "HTTP/1.1 200 OK\r\n", 0, ""},
      {"broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    // The 1000 ms limit bounds each case, so a framing that never completes fails instead of
    // hanging the test.
    auto got = PlainHTTPRequest(base::Background(), "127.0.0.1", server.port(), "GET",
                                "/api/localsend/v1/info", "", 1000ms);
    if (c.status == 0) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(PlainHTTPTest, SendsTheRequestWithItsBody) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto got = PlainHTTPRequest(base::Background(), "127.0.0.1", server.port(), "POST",
                              "/api/localsend/v1/register", R"({"a":1})", 1000ms);
  ASSERT_TRUE(got) << got.error().message();
  const std::string req = server.request();
  EXPECT_TRUE(req.starts_with("POST /api/localsend/v1/register HTTP/1.1\r\n")) << req;
  // {"a":1} is 7 bytes, hence Content-Length: 7.
  EXPECT_NE(req.find("Content-Type: application/json\r\nContent-Length: 7\r\n"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}")) << req;
}

TEST(PlainHTTPTest, OneLimitForTheWholeExchangeAndTheContextEndsItEarlier) {
  ScriptedServer silent("", /*silent=*/true);
  auto started = std::chrono::steady_clock::now();
  auto got =
      PlainHTTPRequest(base::Background(), "127.0.0.1", silent.port(), "GET", "/", "", 150ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  // The silent server never answers, so the read waits out nearly all of the 150 ms limit before
  // failing.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 400ms);

  // Second half: the limit is 2000 ms, but the parent context is canceled after 50 ms. The error
  // must therefore be ErrCanceled and arrive well before the limit.
  auto [ctx, cancelFunc] = base::WithCancel(base::Background());
  // The cancel function is captured by copy under a new name. The thread sleeps 50 ms, then ends
  // ctx while the request waits.
  std::thread canceler([&, cancel = cancelFunc] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  started = std::chrono::steady_clock::now();
  got = PlainHTTPRequest(ctx, "127.0.0.1", silent.port(), "GET", "/", "", 2000ms);
  took = std::chrono::steady_clock::now() - started;
  canceler.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().message();
  EXPECT_LT(took, 500ms);
}

}  // namespace
}  // namespace quorvale::discovery
