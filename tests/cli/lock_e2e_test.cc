// The single-instance lock between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "process.h"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;

const char kRefused[] =
    "Error: another Quorvale instance is already running, please close it first\n";

class LockE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempHome();
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string LockFile() const { return home_ + "/.quorvale/instance.lock"; }
  // Every command, including help and an unknown one, is refused with status 1, the message only
  // on standard error, and nothing on standard output.
  void ExpectRefusedForEveryCommand() {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"version"}, {"--help"}, {"send"}, {"send", "/nonexistent/x"}, {"nonsense"}}) {
      SCOPED_TRACE(args[0]);
      auto r = RunProgram(QUORVALE_BIN, args, home_);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, kRefused);
      EXPECT_EQ(r.out, "");
    }
  }

  std::string home_;
};

TEST_F(LockE2ETest, HeldByAnotherProcessRefusesEveryCommand) {
  fs::create_directories(home_ + "/.quorvale");
  // The test itself holds an exclusive non-blocking flock on the lock file, as a running copy
  // would.
  int fd = open(LockFile().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ExpectRefusedForEveryCommand();
  // Closing the descriptor releases the lock, after which a run succeeds and writes its own pid
  // with a newline.
  close(fd);

  auto r = RunProgram(QUORVALE_BIN, {"version"}, home_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(LockFile()), std::to_string(r.pid) + "\n");
}

TEST_F(LockE2ETest, RunningCopyRefusesOthersAndAKilledOneBlocksNothing) {
  // The first copy is blocked on its output while holding the lock.
  BlockedChild first(QUORVALE_BIN, {"version"}, home_);
  ASSERT_GT(first.pid(), 0);
  const std::string first_pid = std::to_string(first.pid()) + "\n";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(LockFile()) == first_pid; }))
      << "the first copy did not take the lock";

  ExpectRefusedForEveryCommand();
  EXPECT_EQ(ReadFile(LockFile()), first_pid) << "a refused copy leaves the file alone";

  // After SIGKILL the lock goes away with the process. The file still names the old pid, yet the
  // next run must succeed and write its own pid over it.
  first.Kill();
  auto r = RunProgram(QUORVALE_BIN, {"version"}, home_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Quorvale version " +
                       (std::string(QUORVALE_BUILT_VERSION).empty()
                            ? std::string("dev")
                            : std::string(QUORVALE_BUILT_VERSION)) +
                       "\n");
  EXPECT_EQ(ReadFile(LockFile()), std::to_string(r.pid) + "\n");
}

}  // namespace
}  // namespace quorvale::e2e
