/*
 * Drives Client against FakeRelay, a loopback listener serving one connection. Its thread reads
 * the client's room frame, plays a scripted relay, then records every later byte and whether the
 * client closed. Join runs ConnectWithEvents with the short Fast timings and gathers the events
 * and the result into an Outcome. Each case builds its own relay and calls Finish before reading
 * the relay's records, because that thread writes them.
 */
#include "relay/client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "relay/frame.h"

namespace quorvale::relay {
namespace {

using namespace std::chrono_literals;
using Script = std::function<void(net::TCPConn&)>;

// The length prefix is four big-endian bytes, so Frame("ok") is 00 00 00 02 followed by ok.
std::string Frame(std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(payload);
}

// A failed ASSERT here returns from Send only; the test is marked failed and carries on.
void Send(net::TCPConn& c, const std::string& bytes) {
  ASSERT_TRUE(base::WriteAll(
      c, base::ConstBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

// A read error becomes its message in angle brackets, so a client that closed before sending
// anything shows as <EOF>.
std::string Expect(net::TCPConn& c) {
  c.SetReadDeadline(base::Clock::now() + 5s);
  auto f = readFrame(c);
  return f ? *f : "<" + f.error().message() + ">";
}

// A relay that plays one script against one client and then records whether
// the client closed the connection.
class FakeRelay {
 public:
  explicit FakeRelay(Script script) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    addr_ = "127.0.0.1:" + std::to_string(listener_->Port());
    // The thread captures this, so the relay must stay in place, and the destructor waits for the
    // thread before the members are destroyed.
    done_ = std::async(std::launch::async, [this, script] {
      auto c = listener_->Accept();
      if (!c) return;
      conn_ = std::move(*c);
      // The room frame is taken before the script runs, so every script starts at the relay's
      // first answer.
      std::string first = Expect(*conn_);
      {
        std::lock_guard lock(mu_);
        first_frame_ = first;
      }
      script(*conn_);
      // Everything after the script: the client's bytes, then its close.
      conn_->SetReadDeadline(base::Clock::now() + 5s);
      uint8_t buf[256];
      for (;;) {
        auto n = conn_->Read(buf);
        if (!n) {
          std::lock_guard lock(mu_);
          // Only EOF or a reset counts as closed; a client still open when the five-second
          // deadline passes leaves this false.
          client_closed_ = n.error().Is(base::ErrEOF) || n.error().Is(base::ErrConnReset);
          break;
        }
        std::lock_guard lock(mu_);
        after_.append(reinterpret_cast<char*>(buf), *n);
      }
    });
  }
  ~FakeRelay() { Finish(); }
  void Finish() {
    // get() invalidates the future, so the destructor's Finish after a test's own call does
    // nothing.
    if (done_.valid()) done_.get();
  }
  const std::string& addr() const { return addr_; }
  std::string first_frame() {
    std::lock_guard lock(mu_);
    return first_frame_;
  }
  bool client_closed() {
    std::lock_guard lock(mu_);
    return client_closed_;
  }
  std::string after() {
    std::lock_guard lock(mu_);
    return after_;
  }

 private:
  std::unique_ptr<net::TCPListener> listener_;
  std::unique_ptr<net::TCPConn> conn_;
  std::string addr_;
  std::future<void> done_;
  std::mutex mu_;
  std::string first_frame_;
  std::string after_;
  bool client_closed_ = false;
};

// Short limits so that the waits of the tests are short too.
ClientTimings Fast() {
  ClientTimings t;
  t.frame_timeout = 300ms;
  t.pair_wait = 400ms;
  t.read_window = 100ms;
  return t;
}

struct Outcome {
  std::vector<std::string> events;
  std::unique_ptr<net::TCPConn> conn;
  std::optional<base::Error> err;
};

Outcome Join(const FakeRelay& relay, const std::string& password, ClientTimings timings = Fast(),
             base::ContextPtr ctx = base::Background()) {
  Outcome out;
  auto got = Client(timings).ConnectWithEvents(
      ctx, relay.addr(), "room1", password, [&](const std::string& e) { out.events.push_back(e); });
  if (got) {
    out.conn = std::move(*got);
  } else {
    out.err = got.error();
  }
  return out;
}

TEST(RelayClientTest, Failures) {
  const std::string ka(5, '\x01');
  struct Case {
    const char* name;
    Script script;
    std::string password;
    std::string want_err;
    std::vector<std::string> want_events;
  };
  // The bytes 02 00 00 02 read as a big-endian length give 0x02000002 = 33554434. error: (6 bytes)
  // plus 4090 makes exactly 4096, the largest length accepted, while 4097 is refused.
  std::vector<Case> cases = {
      {"relay closes before answering",
       [](net::TCPConn& c) { c.CloseWrite(); },
       "",
       "read response: EOF",
       {}},
      {"zero-length frame",
       [](net::TCPConn& c) { Send(c, Frame("")); },
       "",
       "read response: invalid frame length: 0",
       {}},
      {"first byte 0x02",
       [](net::TCPConn& c) { Send(c, std::string("\x02\x00\x00\x02ok", 6)); },
       "",
       "read response: invalid frame length: 33554434",
       {}},
      {"4097-byte answer",
       [](net::TCPConn& c) { Send(c, Frame(std::string(4097, 'x'))); },
       "",
       "read response: invalid frame length: 4097",
       {}},
      {"4096-byte answer is read whole",
       [](net::TCPConn& c) { Send(c, Frame("error:" + std::string(4090, 'y'))); },
       "",
       "relay error: " + std::string(4090, 'y'),
       {}},
      {"error answer",
       [](net::TCPConn& c) { Send(c, Frame("error:room full")); },
       "",
       "relay error: room full",
       {}},
      {"other answer",
       [](net::TCPConn& c) { Send(c, Frame("okay")); },
       "",
       "unexpected response: okay",
       {}},
      {"auth wanted, no password",
       [](net::TCPConn& c) { Send(c, Frame("auth-required")); },
       "",
       "relay requires password but none provided",
       {}},
      {"wrong password",
       [](net::TCPConn& c) {
         Send(c, Frame("auth-required"));
         EXPECT_EQ(Expect(c), "auth:pw");
         Send(c, Frame("error:invalid password"));
       },
       "pw",
       "relay error: invalid password",
       {}},
      {"relay gone after auth",
       [](net::TCPConn& c) {
         Send(c, Frame("auth-required"));
         // Consumes the auth frame; left unread, it would land in after() and fail the check that
         // the client sent nothing extra.
         Expect(c);
         // The half-close gives the client EOF while the relay can still read, so the client's own
         // close is seen.
         c.CloseWrite();
       },
       "pw",
       "read auth response: EOF",
       {}},
      {"auth answered oddly",
       [](net::TCPConn& c) {
         Send(c, Frame("auth-required"));
         Expect(c);
         // A second auth-required is neither ok nor error:, so it fails as an unexpected response
         // and does not start another auth round.
         Send(c, Frame("auth-required"));
       },
       "pw",
       "unexpected response: auth-required",
       {}},
      {"error while waiting",
       [&](net::TCPConn& c) { Send(c, Frame("ok") + ka + Frame("ok") + Frame("error:bye")); },
       "",
       "relay error: bye",
       {"registered"}},
      {"relay gone while waiting",
       [](net::TCPConn& c) {
         Send(c, Frame("ok"));
         // The EOF comes after registration, so the failure is reported by the pair wait.
         c.CloseWrite();
       },
       "",
       "waiting for pair: EOF",
       {"registered"}},
      {"bad frame while waiting",
       [](net::TCPConn& c) { Send(c, Frame("ok") + Frame("")); },
       "",
       "waiting for pair: invalid frame length: 0",
       {"registered"}},
  };
  // Every failure must close the connection and send nothing beyond the frames each script reads.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.script);
    Outcome out = Join(relay, c.password);
    ASSERT_TRUE(out.err.has_value());
    EXPECT_EQ(out.err->message(), c.want_err);
    EXPECT_EQ(out.events, c.want_events);
    relay.Finish();
    EXPECT_EQ(relay.first_frame(), "room:room1");
    EXPECT_TRUE(relay.client_closed()) << "connection left open";
    EXPECT_EQ(relay.after(), "") << "client sent more than it should";
  }
}

TEST(RelayClientTest, PairsThroughKeepAlivesAndIgnoredFrames) {
  const std::string ka(3, '\x01');
  struct Case {
    const char* name;
    Script script;
    std::string password;
  };
  std::vector<Case> cases = {
      {"plain", [](net::TCPConn& c) { Send(c, Frame("ok") + Frame("paired") + "peer"); }, ""},
      {"keep-alives everywhere, in pieces",
       [&](net::TCPConn& c) {
         Send(c, ka);
         Send(c, Frame("ok"));
         Send(c, ka);
         // 150 ms is more than the 100 ms read window, so a window ends with nothing begun and the
         // client loops, still inside the 400 ms pair wait.
         std::this_thread::sleep_for(150ms);  // more than one read window
         // The repeated ok and the hello frame are read and ignored while waiting.
         Send(c, ka + Frame("ok") + Frame("hello") + ka);
         // peer shares the write with paired, so the client must read no further than the end of
         // the paired frame.
         Send(c, Frame("paired") + "peer");
       },
       ""},
      {"with password",
       [](net::TCPConn& c) {
         Send(c, Frame("auth-required"));
         EXPECT_EQ(Expect(c), "auth:s3cret");
         Send(c, Frame("ok") + Frame("paired") + "peer");
       },
       "s3cret"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.script);
    Outcome out = Join(relay, c.password);
    ASSERT_FALSE(out.err.has_value()) << out.err->message();
    EXPECT_EQ(out.events, (std::vector<std::string>{"registered", "paired"}));
    // The peer's bytes right after "paired" are left for the caller.
    char buf[4];
    ASSERT_TRUE(base::ReadFull(*out.conn, base::Bytes(reinterpret_cast<uint8_t*>(buf), 4)));
    EXPECT_EQ(std::string(buf, 4), "peer");
    // The relay records back and then the EOF from Close, which shows the stream still reaches the
    // relay after pairing.
    Send(*out.conn, "back");
    out.conn->Close();
    relay.Finish();
    EXPECT_EQ(relay.after(), "back");
  }
}

TEST(RelayClientTest, FrameThatStallsInTheMiddle) {
  // Fast(): one read window is 100 ms, a control frame has 300 ms.
  struct Case {
    const char* name;
    std::string first;  // sent after "ok"
    base::Duration stall;
    bool want_paired;
  };
  const std::string paired = Frame("paired");
  // Frame("paired") is 10 bytes: substr(0, 2) stops inside the length, and substr(0, 7) stops
  // after the length and pai. A 500 ms stall passes the 300 ms frame time; 150 ms passes only one
  // 100 ms window. A 400 ms stall after keep-alives only ends windows with nothing begun.
  std::vector<Case> cases = {
      {"in the length, past the frame time", paired.substr(0, 2), 500ms, false},
      {"in the payload, past the frame time", paired.substr(0, 7), 500ms, false},
      {"after keep-alives only: not begun", "\x01\x01", 400ms, true},
      {"in the payload, past a read window only", paired.substr(0, 7), 150ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the keep-alive case the whole paired frame follows; otherwise only the bytes after the
    // prefix already sent.
    std::string rest = c.first.starts_with('\x01') ? paired : paired.substr(c.first.size());
    FakeRelay relay([&](net::TCPConn& conn) {
      Send(conn, Frame("ok") + c.first);
      std::this_thread::sleep_for(c.stall);
      // Out of step, a client would take these bytes for a new frame.
      (void)base::WriteAll(
          conn, base::ConstBytes(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
    });
    ClientTimings timings = Fast();
    // Raised to 2 s so that the pair wait never decides these cases.
    timings.pair_wait = 2s;
    auto start = base::Clock::now();
    Outcome out = Join(relay, "", timings);
    auto took = base::Clock::now() - start;
    if (c.want_paired) {
      ASSERT_FALSE(out.err.has_value()) << out.err->message();
      EXPECT_EQ(out.events, (std::vector<std::string>{"registered", "paired"}));
      out.conn->Close();
      relay.Finish();
      continue;
    }
    ASSERT_TRUE(out.err.has_value());
    EXPECT_TRUE(out.err->Is(base::ErrTimeout)) << out.err->message();
    EXPECT_TRUE(out.err->message().starts_with("waiting for pair: incomplete frame: "))
        << out.err->message();
    EXPECT_EQ(out.events, std::vector<std::string>{"registered"});
    // The frame deadline is set once the first byte is seen, so the error comes about 300 ms in,
    // before the 500 ms stall ends.
    EXPECT_LT(took, 500ms);  // at the frame time, not at the end of the stall
    relay.Finish();
    EXPECT_TRUE(relay.client_closed());
  }
}

TEST(RelayClientTest, PairedStreamHasNoDeadlines) {
  // Frame and window limits of 300 ms and 100 ms must not outlive the pair.
  FakeRelay relay([](net::TCPConn& c) {
    Send(c, Frame("ok") + Frame("paired"));
    // 500 ms outlasts both the 300 ms frame time and the 100 ms window, so the read below succeeds
    // only if pairing cleared the deadlines.
    std::this_thread::sleep_for(500ms);
    Send(c, "late");
  });
  Outcome out = Join(relay, "");
  ASSERT_FALSE(out.err.has_value()) << out.err->message();
  char buf[4];
  auto st = base::ReadFull(*out.conn, base::Bytes(reinterpret_cast<uint8_t*>(buf), 4));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(std::string(buf, 4), "late");
}

TEST(RelayClientTest, PairWaitEndsWithTheTimeoutError) {
  EXPECT_EQ(ErrPairWaitTimeout.message(), "relay pair wait timeout after 3m0s");
  FakeRelay relay([](net::TCPConn& c) {
    Send(c, Frame("ok"));
    // Keep-alives keep coming; they must not extend the wait.
    for (int i = 0; i < 10; ++i) {
      // Every 60 ms falls inside each 100 ms window, so no window times out and only the 400 ms
      // pair wait ends the client's loop. The writes stop once one fails after the client has
      // closed.
      std::this_thread::sleep_for(60ms);
      if (!base::WriteAll(c, base::ConstBytes(reinterpret_cast<const uint8_t*>("\x01"), 1))) break;
    }
  });
  auto start = base::Clock::now();
  Outcome out = Join(relay, "");
  auto took = base::Clock::now() - start;
  ASSERT_TRUE(out.err.has_value());
  EXPECT_TRUE(out.err->Is(ErrPairWaitTimeout)) << out.err->message();
  EXPECT_GE(took, 400ms);
  EXPECT_EQ(out.events, std::vector<std::string>{"registered"});
  relay.Finish();
  EXPECT_TRUE(relay.client_closed());
}

TEST(RelayClientTest, CancellingTheWaitReturnsTheContextErrorAndCloses) {
  FakeRelay relay([](net::TCPConn& c) {
    Send(c, Frame("ok"));
    std::this_thread::sleep_for(300ms);
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ClientTimings timings = Fast();
  timings.pair_wait = 60s;
  timings.read_window = 5s;  // cancelling must not wait for the window to end
  std::thread canceller;
  auto start = base::Clock::now();
  // The callback runs on the connecting thread and starts a canceller that fires 100 ms after
  // registering. It is joined after the call returns, because destroying a joinable std::thread
  // terminates the program.
  auto got = Client(timings).ConnectWithEvents(ctx, relay.addr(), "room1", "",
                                               [&, cancel = cancel](const std::string& e) {
                                                 if (e != "registered") return;
                                                 canceller = std::thread([cancel] {
                                                   std::this_thread::sleep_for(100ms);
                                                   cancel();
                                                 });
                                               });
  auto took = base::Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got);
  // The context error is expected unchanged, not wrapped in a waiting-for-pair message.
  EXPECT_TRUE(got.error().SameAs(base::ErrCanceled)) << got.error().message();
  // This is well under the 5 s window, so the wait itself noticed the cancellation.
  EXPECT_LT(took, 5s);
  relay.Finish();
  EXPECT_TRUE(relay.client_closed());
}

TEST(RelayClientTest, SilentRelayTimesOutTheResponse) {
  // 600 ms of silence outlasts the 300 ms allowed for the first answer.
  FakeRelay relay([](net::TCPConn&) { std::this_thread::sleep_for(600ms); });
  Outcome out = Join(relay, "");
  ASSERT_TRUE(out.err.has_value());
  EXPECT_TRUE(out.err->Is(base::ErrTimeout)) << out.err->message();
  EXPECT_TRUE(out.err->message().starts_with("read response: ")) << out.err->message();
  relay.Finish();
  EXPECT_TRUE(relay.client_closed());
}

TEST(RelayClientTest, OversizeRoomIsRefusedBeforeSending) {
  FakeRelay relay([](net::TCPConn&) {});
  // room: (5 bytes) plus 4092 is 4097, one past the 4096 limit. The frame is refused before any
  // byte is written, so the relay's first read sees only the close, as <EOF>.
  auto got = Client(Fast()).Connect(base::Background(), relay.addr(), std::string(4092, 'r'), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "send room frame: frame too large: 4097 > 4096");
  relay.Finish();
  EXPECT_EQ(relay.first_frame(), "<EOF>");
}

TEST(RelayClientTest, DialFailures) {
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The port comes from a listener that is closed at once, so a dial there is expected to be
  // refused.
  std::string closed_addr = "127.0.0.1:" + std::to_string((*l)->Port());
  (*l)->Close();
  struct Case {
    std::string addr;
    const base::Error* cause;
  };
  // An address without a port fails at dialing; no particular cause is checked for it.
  for (const auto& c :
       std::vector<Case>{{"127.0.0.1", nullptr}, {closed_addr, &base::ErrConnRefused}}) {
    SCOPED_TRACE(c.addr);
    auto got = Client(Fast()).Connect(base::Background(), c.addr, "room1", "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("dial relay " + c.addr + ": "))
        << got.error().message();
    if (c.cause != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.cause)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace quorvale::relay
