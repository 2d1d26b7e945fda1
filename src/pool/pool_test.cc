/*
 * Tests the relay pool code in four steps. The parser runs on table cases. QueryRelays runs
 * against a loopback HTTP server whose path prefix picks the answer. RelayCache runs over scripted
 * answers and a clock moved by hand, including concurrent callers. The process-wide
 * QueryRelayAddrs is exercised last.
 */
#include "pool/pool.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "config/build_settings.h"

namespace quorvale::pool {
namespace {

using namespace std::chrono_literals;

TEST(ParseRelayListTest, Answers) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;  // addresses
    // A case that leaves ok out defaults to expecting success.
    bool ok = true;
  };
  // Unknown keys and nulls are accepted, while a field of the wrong type or a body that is not an
  // object fails.
  std::vector<Case> cases = {
      {"full entries, unknown keys",
       R"({"relays":[{"address":"a.example:7788","country":"NL","lastSeen":1700000000,)"
       R"("firstSeen":1600000000,"sessions":12,"bytesRelayed":9000000000,"extra":[1]},)"
       R"({"address":"10.0.0.1:7788"}],"version":3})",
       {"a.example:7788", "10.0.0.1:7788"}},
      {"empty list", R"({"relays":[]})", {}},
      {"no relays key", R"({})", {}},
      {"null relays", R"({"relays":null})", {}},
      {"null body", "null", {}},
      {"not JSON", "<html>", {}, false},
      {"array body", R"([{"address":"a:1"}])", {}, false},
      {"relays not a list", R"({"relays":{"address":"a:1"}})", {}, false},
      {"address not a string", R"({"relays":[{"address":7788}]})", {}, false},
      {"sessions not a number", R"({"relays":[{"address":"a:1","sessions":"many"}]})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRelayList(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!got) continue;
    std::vector<std::string> addrs;
    for (const auto& r : got->Relays) addrs.push_back(r.Address);
    EXPECT_EQ(addrs, c.want);
  }
  auto full = ParseRelayList(cases[0].body);
  ASSERT_TRUE(full);
  const RelayEntry& e = full->Relays[0];
  EXPECT_EQ(e.Country, "NL");
  EXPECT_EQ(e.LastSeen, 1700000000);
  EXPECT_EQ(e.FirstSeen, 1600000000);
  EXPECT_EQ(e.Sessions, 12);
  // 9000000000 does not fit in 32 bits, so this checks the int64 field.
  EXPECT_EQ(e.BytesRelayed, 9000000000);
}

// A pool stand-in whose answers are chosen per path prefix.
class FakePool {
 public:
  FakePool() {
    // Only the "ok" route counts requests; the cache tests rely on that count.
    http_.Get("/ok/relays", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(R"({"relays":[{"address":"a:1"},{"address":"b:2"}]})", "application/json");
    });
    http_.Get("/500/relays",
              [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    http_.Get("/bad/relays", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"relays\":[", "application/json");
    });
    http_.Get("/slowhead/relays", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(600ms);
      res.set_content("{}", "application/json");
    });
    // Headers at once, the body too late: the limit covers the body too.
    http_.Get("/slowbody/relays", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        // 10 is the byte length of {"relays":, so the headers and part of the body go out before
        // the delay.
        sink.write("{\"relays\":", 10);
        std::this_thread::sleep_for(600ms);
        sink.write("[]}", 3);
        sink.done();
        return true;
      });
    });
    // The server binds an ephemeral loopback port before the listener thread starts, so Base knows
    // the port. The loop below waits until the server is accepting.
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakePool() {
    // The server is stopped before the join; otherwise listen_after_bind would never return.
    http_.stop();
    thread_.join();
  }
  std::string Base(const std::string& kind) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + kind;
  }
  int requests() const { return requests_; }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

TEST(QueryRelaysTest, Outcomes) {
  FakePool pool;
  // This runs with the default timeout.
  auto ok = QueryRelays(pool.Base("ok"));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].Address, "b:2");

  struct Case {
    const char* kind;
    std::string want_prefix;
  };
  // The slow answers would succeed after 600 ms: only the limit fails them.
  std::vector<Case> cases = {
      {"500", "pool returned 500"},
      {"bad", "pool json decode: "},
      {"slowhead", "pool query failed: "},
      {"slowbody", "pool query failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The 250 ms limit is below the 600 ms delays, so both slow routes fail at the limit.
    auto got = QueryRelays(pool.Base(c.kind), 250ms);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << got.error().message();
  }
  // Nothing is expected to listen on loopback port 1, so the connection fails in the query stage.
  auto refused = QueryRelays("http://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("pool query failed: "));
}

// A cache over a scripted pool and a hand-moved clock.
struct ScriptedPool {
  // answers is consumed in order, one per call. at() throws if the cache asks more often than
  // scripted.
  std::vector<base::Result<std::vector<RelayEntry>>> answers;
  int calls = 0;
  base::TimePoint now{};

  RelayCache Cache() {
    // RelayCache holds a mutex and cannot be moved. Returning the prvalue works through guaranteed
    // copy elision.
    return RelayCache(
        kCacheTTL,
        [this](const std::string&) -> base::Result<std::vector<RelayEntry>> {
          return answers.at(calls++);
        },
        [this] { return now; });
  }
};

std::vector<RelayEntry> Entries(std::vector<std::string> addrs) {
  std::vector<RelayEntry> out;
  for (auto& a : addrs) {
    RelayEntry e;
    e.Address = a;
    out.push_back(e);
  }
  return out;
}

TEST(RelayCacheTest, KeepsANonEmptyAnswerFor300Seconds) {
  ScriptedPool p;
  p.answers = {Entries({"a:1", "b:2"}), Entries({"c:3"})};
  RelayCache cache = p.Cache();
  const std::vector<std::string> ab = {"a:1", "b:2"};
  // StdLogf writes to stderr. The address list is formatted as space-separated items in brackets.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache.QueryRelayAddrs("x"), ab);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.ends_with(" [pool] discovered 2 relays: [a:1 b:2]\n")) << log;
  // Trace: at 299 s the cached list is served; at 300 s the strict comparison fails, so the second
  // answer is fetched.
  p.now += 299s;
  EXPECT_EQ(cache.QueryRelayAddrs("x"), ab);
  EXPECT_EQ(p.calls, 1);
  p.now += 1s;
  EXPECT_EQ(cache.QueryRelayAddrs("x"), std::vector<std::string>{"c:3"});
  EXPECT_EQ(p.calls, 2);
}

// Four queries are expected. The empty answer is not served, so the second call asks again. After
// 301 s the 503 is logged and clears the list, and the next call asks again without the clock
// moving.
TEST(RelayCacheTest, EmptyAnswersAndFailuresAreNotServedFromTheCache) {
  ScriptedPool p;
  p.answers = {Entries({}), Entries({"a:1"}), base::Fail(base::Error("pool returned 503")),
               Entries({"b:2"})};
  RelayCache cache = p.Cache();
  EXPECT_EQ(cache.QueryRelayAddrs("x"), std::vector<std::string>{});
  EXPECT_EQ(cache.QueryRelayAddrs("x"), std::vector<std::string>{"a:1"});  // asked again
  p.now += 301s;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache.QueryRelayAddrs("x"), std::vector<std::string>{});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.ends_with(" [pool] query failed: pool returned 503\n")) << log;
  // The failure emptied the cache and is not remembered.
  EXPECT_EQ(cache.QueryRelayAddrs("x"), std::vector<std::string>{"b:2"});
  EXPECT_EQ(p.calls, 4);
}

TEST(RelayCacheTest, ConcurrentCallersShareOneQuery) {
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The query blocks until release. The cache holds its lock across the query, so the other
  // callers wait on the mutex and then find a fresh, non-empty list.
  RelayCache cache(kCacheTTL, [&](const std::string&) -> base::Result<std::vector<RelayEntry>> {
    ++calls;
    released.wait();
    return Entries({"a:1"});
  });
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return cache.QueryRelayAddrs("x"); }));
  }
  // The pause lets the callers queue up first. A caller arriving later still hits the cache, so
  // calls stays at 1.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  for (auto& c : callers) EXPECT_EQ(c.get(), std::vector<std::string>{"a:1"});
  EXPECT_EQ(calls, 1);
}

TEST(QueryRelayAddrsTest, ProcessWideCacheOverHTTP) {
  // With no endpoint at all nothing is asked and nothing is logged.
  if (std::string(config::kRelayPoolEndpoint).empty()) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(QueryRelayAddrs("").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // The process-wide cache is shared by every test in this process. The second call is served from
  // it, which leaves the server with a single request.
  FakePool pool;
  EXPECT_EQ(QueryRelayAddrs(pool.Base("ok")), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(QueryRelayAddrs(pool.Base("ok")), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(pool.requests(), 1);
}

}  // namespace
}  // namespace quorvale::pool
