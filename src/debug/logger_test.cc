/*
 * Tests Logger end to end against a temporary directory, a hand-moved clock and a local HTTP
 * collector. Each test sets TZ to UTC so file names and stamps are fixed strings. FakeCollector
 * records request bodies and content types and can block its handler to imitate a collector that
 * never answers. The cases cover the line format, switching on and off, the collector's JSON, a
 * full queue, an unreachable collector, rotation, concurrent writers and cleanup by age, name and
 * size.
 */
#include "debug/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/test_temp_dir.h"

namespace quorvale::debug {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A collector on 127.0.0.1 that keeps what it receives; it can hold every
// request until released, like a collector that does not answer.
class FakeCollector {
 public:
  // With hold set, each handler waits on cv_ after recording, so its request stays unanswered
  // until Release.
  explicit FakeCollector(bool hold) : hold_(hold) {
    server_.Post("/log", [this](const httplib::Request& req, httplib::Response&) {
      std::unique_lock lock(mu_);
      bodies_.push_back(req.body);
      types_.push_back(req.get_header_value("Content-Type"));
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
    });
    // Bound to a free port before the server thread starts, so port() is valid once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeCollector() {
    // Released before stop, so a held handler returns and the server thread can be joined.
    Release();
    server_.stop();
    thread_.join();
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits (boundedly) until `n` records arrived.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // After 10 s the wait gives up and returns what arrived, so a test fails on its expectations
    // instead of hanging.
    cv_.wait_for(lock, 10s, [&] { return bodies_.size() >= n; });
    return bodies_;
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mu_);
    return types_;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  std::vector<std::string> bodies_;
  std::vector<std::string> types_;
};

// A clock the test moves by hand.
class ManualClock {
 public:
  // Atomic, so logger threads can read it while the test advances it without a data race.
  SystemTime operator()() const { return SystemTime(std::chrono::milliseconds(ms_.load())); }
  void Advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  std::atomic<int64_t> ms_{1709622489045};  // 2024-03-05 07:08:09.045 UTC
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UTC makes LocalTime, and with it file names and stamps, independent of the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    root_ = tmp_.path();
    dir_ = root_ + "/ai_logs";
  }

  LoggerOptions Options() {
    LoggerOptions o;
    o.dir = dir_;
    // The logger reads the fixture's clock, so tests move time with Advance.
    o.now = [this] { return clock_(); };
    return o;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_)) return names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static size_t CountLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  base::TempDir tmp_;
  std::string root_;
  std::string dir_;
  ManualClock clock_;
};

TEST_F(LoggerTest, FileLineFormatAndOnOff) {
  Logger logger(Options());
  logger.Log("before start");
  // The directory is created only by Start.
  EXPECT_FALSE(fs::exists(dir_)) << "Log before Start touches nothing";

  logger.StartFileLog("host1");
  EXPECT_EQ(logger.Queued(), -1) << "no collector, no queue";
  logger.Log("CLI 启动");
  // 1001 ms later: the second stamp ends in .046 while the file name stays at the first second.
  clock_.Advance(1001ms);
  logger.Log("second");
  logger.Stop();
  logger.Log("after stop");

  // One file, named for the clock at Start.
  EXPECT_THAT(Files(), ElementsAre("quorvale_20240305_070809.log"));
  EXPECT_EQ(Read(dir_ + "/quorvale_20240305_070809.log"),
            "2024-03-05 07:08:09.045 [INFO  ] CLI 启动\n"
            "2024-03-05 07:08:10.046 [INFO  ] second\n");
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // Only the owner bits are checked; the directory is made with 0755.
  EXPECT_EQ(st.st_mode & 0700, 0700);
}

TEST_F(LoggerTest, CollectorGetsCompactRecordsInOrder) {
  FakeCollector collector(/*hold=*/false);
  LoggerOptions o = Options();
  o.collectorPort = collector.port();
  Logger logger(o);
  logger.StartFileLog("host1");
  std::string first_file = logger.CurrentFile();
  logger.Log("file only");
  // A second Start adds the collector and keeps the open file.
  logger.Start("host2", "127.0.0.1");
  EXPECT_EQ(logger.CurrentFile(), first_file);
  logger.Log("one \"q\"");
  logger.Log(std::string("bad \xff utf8"));
  // Only the two records logged after the collector was added reach it.
  auto bodies = collector.WaitFor(2);
  logger.Stop();

  // Both stamps are equal because the clock never moved; the quote is escaped and the invalid byte
  // replaced.
  EXPECT_THAT(bodies,
              ElementsAre(R"({"d":"host2","t":1709622489045,"l":"INFO","m":"one \"q\"","k":"log"})",
                          "{\"d\":\"host2\",\"t\":1709622489045,\"l\":\"INFO\",\"m\":\"bad "
                          "\xEF\xBF\xBD utf8\",\"k\":\"log\"}"));
  EXPECT_THAT(collector.types(), ElementsAre("application/json", "application/json"));
  // The file has all three lines, including the one logged before the collector.
  EXPECT_EQ(CountLines(Read(first_file)), 3u);
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(LoggerTest, BurstWithCollectorStuckNeverBlocksCallers) {
  FakeCollector collector(/*hold=*/true);
  LoggerOptions o = Options();
  o.collectorPort = collector.port();
  o.requestTimeout = 60s;  // the stuck request outlives the burst
  Logger logger(o);
  logger.Start("host", "127.0.0.1");
  logger.Log("first");
  // The held handler keeps that request open, so nothing more is popped.
  collector.WaitFor(1);  // the sending thread is now stuck in its request
  for (int i = 0; i < 5000; ++i) logger.Log("line " + std::to_string(i));
  // The queue stops at its capacity of 1000; the other 4000 records are dropped without blocking
  // Log.
  EXPECT_EQ(logger.Queued(), 1000);
  std::string file = logger.CurrentFile();
  // Stop cuts the stuck request: it returns although the collector never answers.
  logger.Stop();
  // Every line reaches the file, 1 + 5000, whatever the queue dropped.
  EXPECT_EQ(CountLines(Read(file)), 5001u);
}

TEST_F(LoggerTest, UnreachableCollectorIsHarmless) {
  LoggerOptions o = Options();
  o.collectorPort = 1;  // nothing listens there
  Logger logger(o);
  logger.Start("host", "127.0.0.1");
  // Failed posts in the sender leave the file writes unaffected.
  for (int i = 0; i < 100; ++i) logger.Log("x");
  std::string file = logger.CurrentFile();
  logger.Stop();
  EXPECT_EQ(CountLines(Read(file)), 100u);
}

TEST_F(LoggerTest, RotationKeepsTheCrossingLineWhole) {
  LoggerOptions o = Options();
  o.rotateBytes = 100;
  Logger logger(o);
  logger.StartFileLog("host");
  const std::string line = std::string(40, 'a');  // 74 bytes with stamp, level and line feed
  logger.Log(line);
  clock_.Advance(1000ms);
  logger.Log(line);  // crosses 100: stays whole, then a new file opens
  logger.Log("next");
  logger.Stop();

  ASSERT_THAT(Files(), ElementsAre("quorvale_20240305_070809.log", "quorvale_20240305_070810.log"));
  std::string old_text = Read(dir_ + "/quorvale_20240305_070809.log");
  // Two 74-byte lines: the first leaves 74 < 100, the second reaches 148 >= 100 and rotates after
  // being written whole.
  EXPECT_EQ(old_text.size(), 148u);
  EXPECT_EQ(CountLines(old_text), 2u);
  // The new file is named for the advanced clock, one second later.
  EXPECT_EQ(Read(dir_ + "/quorvale_20240305_070810.log"),
            "2024-03-05 07:08:10.045 [INFO  ] next\n");
}

TEST_F(LoggerTest, RotationWithinTheSameSecondAppendsToTheSameFile) {
  LoggerOptions o = Options();
  o.rotateBytes = 100;
  Logger logger(o);
  logger.StartFileLog("host");
  // After the second line each write crosses 100 bytes again, but the clock never moves, so every
  // rotation reopens the same name and appends.
  for (int i = 0; i < 5; ++i) logger.Log(std::string(40, 'a'));
  logger.Stop();
  ASSERT_THAT(Files(), ElementsAre("quorvale_20240305_070809.log"));
  EXPECT_EQ(CountLines(Read(dir_ + "/quorvale_20240305_070809.log")), 5u);
}

TEST_F(LoggerTest, ConcurrentLinesStayWholeAcrossRotations) {
  LoggerOptions o = Options();
  // Rotations then follow real time, so the number of files varies; only the lines are counted.
  o.now = nullptr;  // the real clock: rotations land in one or two files
  o.rotateBytes = 4096;
  Logger logger(o);
  logger.StartFileLog("host");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 500; ++i)
        logger.Log("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  logger.Stop();
  size_t lines = 0;
  // Two writes mixed within one line would break this shape.
  std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO  \] thread \d line \d+)");
  for (const auto& name : Files()) {
    std::istringstream in(Read(dir_ + "/" + name));
    for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
  }
  // 4 threads times 500 lines, none lost or split across rotations.
  EXPECT_EQ(lines, 2000u);
}

TEST_F(LoggerTest, StartCleansUpByAgeAndName) {
  fs::create_directories(dir_);
  auto make = [&](const std::string& name, std::chrono::hours age, bool dir = false) {
    std::string path = dir_ + "/" + name;
    if (dir) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "x";
    }
    auto t = std::chrono::system_clock::to_time_t(clock_() - age);
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // 73 h exceeds the 72 h default maxAge and is removed; 71 h stays.
  make("quorvale_20240302_060000.log", 73h);
  make("quorvale_20240302_080000.log", 71h);
  // These are older than maxAge but kept: two fail the name pattern, and the directory matches it
  // but is skipped as a directory.
  make("other.log", 100h);
  make("quorvale_old.txt", 100h);
  make("quorvale_dir.log", 100h, /*dir=*/true);

  Logger logger(Options());
  logger.StartFileLog("host");
  logger.Stop();
  // The file opened by Start is listed alongside the survivors.
  EXPECT_THAT(Files(),
              ElementsAre("other.log", "quorvale_20240302_080000.log",
                          "quorvale_20240305_070809.log", "quorvale_dir.log", "quorvale_old.txt"));
}

TEST_F(LoggerTest, CleanupKeepsTotalUnderOneGiBOldestFirst) {
  fs::create_directories(dir_);
  struct Case {
    const char* name;
    std::vector<int64_t> mib;  // oldest first
    std::vector<bool> kept;
  };
  // Sizes are oldest first against a 1 GiB limit; exactly 1 GiB is not over it, one byte more
  // removes the oldest, and -1 makes a 1-byte file.
  const std::vector<Case> cases = {
      {"three of 600 MiB", {600, 600, 600}, {false, false, true}},
      {"exactly 1 GiB stays", {512, 512}, {true, true}},
      {"one byte over", {512, 512, -1}, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.mib.size(); ++i) {
      // The index keeps names distinct while still passing IsLogName.
      std::string path = dir_ + "/quorvale_2024030" + std::to_string(i) + "_000000.log";
      std::ofstream(path).close();
      // Sparse files: the size counts, the disk stays empty.
      fs::resize_file(path, c.mib[i] < 0 ? 1 : static_cast<uintmax_t>(c.mib[i]) << 20);
      // File i is 10 - i hours old: all within maxAge, the first the oldest.
      auto t = std::chrono::system_clock::to_time_t(clock_() - std::chrono::hours(10 - i));
      timespec times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      paths.push_back(path);
    }
    CleanupOldLogs(dir_, clock_(), CleanupLimits{std::chrono::hours(72), 1073741824});
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(fs::exists(paths[i]), c.kept[i]) << i;
    // Removed between cases so each starts from an empty directory.
    for (const auto& p : paths) fs::remove(p);
  }
}

}  // namespace
}  // namespace quorvale::debug
