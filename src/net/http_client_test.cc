/*
 * Runs HttpClient against a local httplib server on a free loopback port that serves on its own
 * thread, and against raw sockets for failure cases. The handlers echo headers, target and body,
 * answer 404, send 4096 bytes, block until teardown, or trickle a byte every 20ms. Hold, Released
 * and TearDown share released_ under mu_. TearDown must set it and notify before server_.stop, so
 * that blocked handlers return and the server thread can be joined.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvale::net {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A local server whose slow handlers can be held until the test ends.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      res.set_content("hi " + req.get_header_value("X-Probe") + " " + req.target, "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    // Holds the handler's thread until TearDown sets released_; the client gets no status line and
    // no headers.
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response&) { Hold(); });
    // Headers at once, then one body byte at a time until released: no
    // single read waits long, only the whole exchange does.
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // Ends the chunked body once the test is over; without this check the provider would keep
        // writing and stop could not finish.
        if (Released()) return false;
        std::this_thread::sleep_for(20ms);
        return sink.write("x", 1);
      });
    });
    // Binding before the thread starts makes port_ known and usable as soon as SetUp returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    {
      // released_ is set and all waiters woken before stop, because a handler still inside Hold
      // would keep its thread, and with it the join, from ending.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  bool Released() {
    std::lock_guard lock(mu_);
    return released_;
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(HttpClientTest, GetAndPostCarryHeadersBodyAndStatus) {
  HttpClient client(5s);
  HttpRequest get{"GET", URL("/hello?a=1"), {{"X-Probe", "p1"}}, {}};
  auto res = client.Do(get);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  // The server echoes the header value and the full target, so the query string must arrive
  // unchanged.
  EXPECT_EQ(res->body, "hi p1 /hello?a=1");

  auto post = client.Post(URL("/echo"), "application/json", R"({"m":"x"})");
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, R"(application/json|{"m":"x"})");

  // A status other than 2xx is an answer, not a failure.
  auto missing = client.Get(URL("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  HttpClient client(300ms);
  // 300ms against both cases: /hang never answers, and /trickle never lets a single read wait
  // long. Both must still fail with ErrDeadlineExceeded, which shows the watchdog limits the whole
  // exchange.
  for (const char* path : {"/hang", "/trickle"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(URL(path));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(base::ErrDeadlineExceeded)) << res.error().message();
    EXPECT_THAT(res.error().message(),
                HasSubstr("Get \"" + URL(path) + "\": context deadline exceeded"));
  }
}

TEST_F(HttpClientTest, ContextEndsTheExchange) {
  HttpClient client(60s);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel comes after 100ms while the request blocks on /hang; the 60s limit ensures the
  // error comes from the context.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto res = client.Get(URL("/hang"), ctx);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrCanceled)) << res.error().message();

  // An already ended context sends nothing.
  auto again = client.Get(URL("/hello"), ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrCanceled));
}

TEST_F(HttpClientTest, BodyLargerThanTheLimitFails) {
  // The 4096-byte body exceeds a limit of 1000; with a limit of exactly 4096 the same answer
  // passes, so a body equal to the limit is allowed.
  auto res = HttpClient(5s, 1000).Get(URL("/big"));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("response body larger than 1000 bytes"));
  EXPECT_TRUE(HttpClient(5s, 4096).Get(URL("/big")));
}

// Binds `fd` to a free port on 127.0.0.1; the port, or -1.
int BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is zero, so bind picks a free port and getsockname reads back which one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

TEST(HttpClientErrorsTest, NothingListening) {
  // A port that was just free: bound, then closed without listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int port = BindLoopback(fd);
  ASSERT_GT(port, 0);
  ::close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto res = HttpClient(2s).Post(url, "application/json", "{}");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("Post \"" + url + "\": "));

  auto bad = HttpClient(2s).Get("ftp://127.0.0.1/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClientErrorsTest, CutWhileWritingEndsAtTheLimit) {
  // A server that accepts and never reads: the large body fills the socket
  // buffers, and the time limit cuts the connection under the blocked write.
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  const int port = BindLoopback(ls);
  ASSERT_GT(port, 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/log";
  // The listener never accepts or reads: the connection completes through the backlog, and the 64
  // MiB body blocks in write until the 300ms limit cuts it.
  auto res = HttpClient(300ms).Post(url, "application/octet-stream", std::string(64 << 20, 'x'));
  ::close(ls);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrDeadlineExceeded)) << res.error().message();
}

TEST(ParseHttpURLTest, Cases) {
  struct Case {
    std::string url;
    bool ok;
    bool https = false;
    std::string host = "";
    int port = 0;
    std::string target = "";
  };
  // The fragment is dropped ("#frag"), a bare query gains a leading "/", and ports 0, 65536 and
  // "12x" are rejected.
  const std::vector<Case> cases = {
      {"http://example.test/relays", true, false, "example.test", 80, "/relays"},
      {"https://example.test", true, true, "example.test", 443, "/"},
      {"http://127.0.0.1:61000/log", true, false, "127.0.0.1", 61000, "/log"},
      {"http://[::1]:8080/a?b=c#frag", true, false, "::1", 8080, "/a?b=c"},
      {"http://h?q=1", true, false, "h", 80, "/?q=1"},
      {"ftp://example.test/", false},
      {"example.test/relays", false},
      {"http://", false},
      {"http://:80/", false},
      {"http://h:0/", false},
      {"http://h:65536/", false},
      {"http://h:12x/", false},
      {"http://[::1/", false},
      {"http://user@h/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseHttpURL(c.url);
    ASSERT_EQ(url.has_value(), c.ok) << (url ? "" : url.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

}  // namespace
}  // namespace quorvale::net
