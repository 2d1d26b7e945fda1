#include "config/relay_addrs.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_temp_dir.h"
#include "config/build.h"
#include "config/config.h"
#include "debug/broadcast.h"

namespace quorvale::config {
namespace {

namespace fs = std::filesystem;

// Runs the process's debug log into a scratch home and hands back its text.
class DebugLogCapture {
 public:
  DebugLogCapture() {
    home_ = tmp_.path();
    if (const char* h = getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.c_str(), 1);
    debug::StartFileLog("test");
  }
  ~DebugLogCapture() {
    debug::Stop();
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  std::string Text() const {
    std::ifstream in(debug::DefaultLogger().CurrentFile(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  base::TempDir tmp_;
  std::string home_;
  std::optional<std::string> old_home_;
};

TEST(RelayAddrsTest, Branches) {
  struct Case {
    const char* name;
    std::vector<std::string> file_relays;
    std::string cli;
    std::vector<std::string> want;
    std::vector<std::string> want_log;
  };
  std::vector<Case> cases = {
      {"command line wins over the file",
       {"a:1"},
       "relay.example:7788",
       {"relay.example:7788"},
       {"[recv-trace] RelayAddrs: cliRelay=\"relay.example:7788\" 生效, 绕过 pool"}},
      {"file list",
       {"a:1", "b:2"},
       "",
       {"a:1", "b:2"},
       {"[recv-trace] RelayAddrs: 用户配置 2 个: [a:1 b:2]"}},
  };
  if (RelayPoolEndpoint().empty()) {
    cases.push_back({"no relays anywhere and no pool",
                     {},
                     "",
                     {},
                     {"[recv-trace] RelayAddrs: 未配置, 查询 pool  (code=\"123456\")...",
                      "[recv-trace] RelayAddrs: pool 返回 0 个: []"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLogCapture log;
    Config cfg;
    cfg.Relays = c.file_relays;
    EXPECT_EQ(cfg.RelayAddrs(c.cli, "123456"), c.want);
    std::string text = log.Text();
    for (const auto& line : c.want_log) EXPECT_NE(text.find(line), std::string::npos) << text;
    size_t lines = 0;
    for (size_t at = text.find("RelayAddrs:"); at != std::string::npos;
         at = text.find("RelayAddrs:", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.want_log.size()) << text;
  }
}

TEST(RelayAddrsTest, PoolIsAskedOnceWithin300Seconds) {
  httplib::Server pool;
  std::atomic<int> requests{0};
  pool.Get("/relays", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"relays":[{"address":"r1:7788"},{"address":"r2:7788"}]})",
                    "application/json");
  });
  int port = pool.bind_to_any_port("127.0.0.1");
  std::thread t([&] { pool.listen_after_bind(); });
  while (!pool.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> want = {"r1:7788", "r2:7788"};
  {
    DebugLogCapture log;
    EXPECT_EQ(lookupPublicRelaysAt(endpoint, "000042"), want);
    EXPECT_EQ(lookupPublicRelaysAt(endpoint, "999999"), want);
    std::string text = log.Text();
    EXPECT_NE(text.find("RelayAddrs: 未配置, 查询 pool " + endpoint + " (code=\"000042\")..."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("RelayAddrs: pool 返回 2 个: [r1:7788 r2:7788]"), std::string::npos)
        << text;
  }
  EXPECT_EQ(requests, 1);
  pool.stop();
  t.join();
}

}  // namespace
}  // namespace quorvale::config
