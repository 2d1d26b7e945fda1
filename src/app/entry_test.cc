/*
 * Runs Main end to end with HOME pointed at a fresh temporary directory, so the configuration, the
 * debug log and the lock all land under home_/.quorvale. Run captures standard output and standard
 * error around one call of Main. The tests check the version text taken from the build option,
 * that only debug mode creates ai_logs with one log file, and that a held lock refuses the run
 * before anything is written.
 */
#include "app/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.h"
#include "singleton/singleton.h"

namespace quorvale::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test runs the entry with its own home directory.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    const char* old = getenv("HOME");
    // An unset HOME is kept as "", so TearDown then sets HOME to an empty value rather than
    // removing it.
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    singleton::Unlock();  // error paths leave it to the end of the process
    setenv("HOME", old_home_.c_str(), 1);
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome Run(const std::vector<std::string>& args, EntryOptions options) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = Main(args, options);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {status, out, ::testing::internal::GetCapturedStderr()};
  }
  // A path inside the program's directory under the test's home.
  std::string Q(const std::string& name) const { return home_ + "/.quorvale/" + name; }

  base::TempDir tmp_;
  std::string home_;
  std::string old_home_;
};

TEST_F(EntryTest, VersionTextComesFromTheBuildSetting) {
  // EntryOptions is {buildVersion, debugMode}; an empty version must show as "dev".
  auto built = Run({"version"}, {"4.15.7", false});
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(built.out, "Quorvale version 4.15.7\n");
  auto dev = Run({"version"}, {"", false});
  EXPECT_EQ(dev.out, "Quorvale version dev\n");
}

TEST_F(EntryTest, DebugModeDecidesTheLogDirectory) {
  auto off = Run({"version"}, {"", false});
  EXPECT_EQ(off.status, 0);
  // The configuration file is created even without debug mode, while the log directory is not.
  EXPECT_TRUE(fs::exists(Q("config.json")));
  EXPECT_FALSE(fs::exists(Q("ai_logs")));

  auto on = Run({"version"}, {"", true});
  EXPECT_EQ(on.status, 0);
  ASSERT_TRUE(fs::is_directory(Q("ai_logs")));
  std::vector<fs::path> files(fs::directory_iterator(Q("ai_logs")), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  // MatchesRegex must match the whole text, so the file holds the startup entry after its prefix,
  // ending in one line feed.
  EXPECT_THAT(text.str(), ::testing::MatchesRegex(".* \\[INFO  \\] CLI 启动\n"));
}

TEST_F(EntryTest, LockIsTakenFirstAndReleasedOnANormalEnd) {
  {
    singleton::InstanceLock other(home_ + "/.quorvale");
    ASSERT_TRUE(other.Lock());
    // Debug mode is on here to show the lock is checked before the log directory is made as well.
    auto refused = Run({"version"}, {"", true});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error: another Quorvale instance is already running, please close it first\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(Q("config.json"))) << "nothing else happens before the lock";
    EXPECT_FALSE(fs::exists(Q("ai_logs")));
  }
  EXPECT_EQ(Run({"version"}, {"", false}).status, 0);
  // Succeeds only if the normal end of the run above released the lock.
  singleton::InstanceLock after(home_ + "/.quorvale");
  EXPECT_TRUE(after.Lock()) << "a normal end unlocks";
}

}  // namespace
}  // namespace quorvale::app
