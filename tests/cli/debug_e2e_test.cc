// The debug log of the built program: files in ~/.quorvale/ai_logs and
// records posted to the collector on port 61000, only when the build's
// debug setting is on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "process.h"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A collector on 127.0.0.1:61000, the port the program posts to.
class Collector {
 public:
  // Each POST to /log appends its body under the mutex. Binding happens before the listener thread
  // starts, so a taken port shows up through bound() instead of a thread that never serves.
  Collector() {
    server_.Post("/log", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
    });
    bound_ = server_.bind_to_port("127.0.0.1", 61000);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Collector() {
    // Stopping first lets listen_after_bind return; otherwise the join would wait forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  // A copy is returned under the lock because the server thread may append at the same time.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

class DebugE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempHome();
    ASSERT_FALSE(home_.empty());
    fs::create_directories(home_ + "/.quorvale");
    std::ofstream(home_ + "/.quorvale/config.json") << R"({"debug_collector": "127.0.0.1"})";
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string Logs() const { return home_ + "/.quorvale/ai_logs"; }

  std::string home_;
};

TEST_F(DebugE2ETest, DebugBuildLogsToFileAndCollector) {
  // The build setting is compared as text, so any value other than "true" skips the test.
  if (std::string(QUORVALE_BUILT_DEBUG_MODE) != "true") GTEST_SKIP() << "built with debug mode off";
  Collector collector;
  ASSERT_TRUE(collector.bound()) << "port 61000 on 127.0.0.1 is taken";
  // The child stays alive on a full output pipe, so the test can wait for the record without
  // racing the program's exit.
  BlockedChild child(QUORVALE_BIN, {"version"}, home_);
  ASSERT_TRUE(WaitUntil([&] { return !collector.bodies().empty(); }))
      << "no record reached the collector";

  auto record = nlohmann::json::parse(collector.bodies()[0]);
  char host[256] = {};
  // Passing one less than the buffer size keeps a terminating zero even for a host name that fills
  // the buffer.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(record["d"], host);
  EXPECT_EQ(record["l"], "INFO");
  EXPECT_EQ(record["m"], "CLI 启动");
  EXPECT_EQ(record["k"], "log");
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The record's time is in milliseconds since the epoch and must fall within 60 s of now.
  EXPECT_NEAR(record["t"].get<double>(), static_cast<double>(now_ms), 60'000);
  // Compact, keys in the collector's order.
  auto ordered = nlohmann::ordered_json::parse(collector.bodies()[0]);
  // Parsing with ordered_json keeps the key order, so a dump equal to the body proves the body is
  // compact with its keys in this order.
  EXPECT_EQ(ordered.dump(), collector.bodies()[0]);
  std::vector<std::string> keys;
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("d", "t", "l", "m", "k"));

  std::vector<fs::path> files(fs::directory_iterator(Logs()), fs::directory_iterator{});
  // Exactly one log file is expected for one run.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(),
              ::testing::MatchesRegex("quorvale_[0-9]{8}_[0-9]{6}\\.log"));
  EXPECT_THAT(
      ReadFile(files[0]),
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                              "\\[INFO  \\] CLI 启动\n"));
}

TEST_F(DebugE2ETest, DebugModeOffKeepsNoLogAndSendsNothing) {
  Collector collector;
  ASSERT_TRUE(collector.bound()) << "port 61000 on 127.0.0.1 is taken";
  // This is a build with debug mode off, run with the same config that enables the collector.
  BlockedChild child(QUORVALE_NODEBUG_BIN, {"version"}, home_);
  const std::string pid_line = std::to_string(child.pid()) + "\n";
  // The lock file holding this child's pid shows the child got past taking the lock, which happens
  // before it blocks.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(home_ + "/.quorvale/instance.lock") == pid_line; }));
  // Blocked in its command, past the point where a debug build starts its
  // log: a single thread, so no sending thread exists.
  EXPECT_EQ(ThreadCount(child.pid()), 1);
  // The test expects nothing to arrive within half a second; a shorter wait could miss a late
  // post.
  EXPECT_FALSE(WaitUntil([&] { return !collector.bodies().empty(); }, 500ms));
  EXPECT_FALSE(fs::exists(Logs()));
  child.Kill();

  // A run that finishes normally must also leave no log directory.
  auto r = RunProgram(QUORVALE_NODEBUG_BIN, {"version"}, home_);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(Logs()));
}

}  // namespace
}  // namespace quorvale::e2e
