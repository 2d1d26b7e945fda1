/*
 * Tests InstanceLock in a temporary home. It covers refusal of a second holder, rewriting of the
 * pid, creation of the file with the umask applied, running on when the file cannot be opened, and
 * release when the holder is killed.
 */
#include "singleton/singleton.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.h"

namespace quorvale::singleton {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ + "/home/.quorvale";
  }
  std::string Content() const {
    std::ifstream in(dir_ + "/instance.lock");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string Pid(pid_t pid) { return std::to_string(pid) + "\n"; }

  base::TempDir tmp_;
  std::string root_;
  std::string dir_;
};

TEST_F(InstanceLockTest, SecondHolderRefusedUntilFirstUnlocks) {
  fs::create_directories(dir_);
  // The old text is longer than any pid, so leftover digits would show if the file were not
  // truncated first.
  std::ofstream(dir_ + "/instance.lock") << "123456789012345\n";  // left by an old copy

  InstanceLock first(dir_);
  ASSERT_TRUE(first.Lock());
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(Content(), Pid(getpid())) << "truncated and rewritten";

  // Two locks in one process still conflict, since each opens the file anew and flock locks belong
  // to the open file.
  InstanceLock second(dir_);
  auto refused = second.Lock();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAlreadyRunning));
  EXPECT_EQ(refused.error().message(),
            "another Quorvale instance is already running, please close it first");
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(Content(), Pid(getpid())) << "a refused copy leaves the holder's pid";

  first.Unlock();
  EXPECT_TRUE(fs::exists(dir_ + "/instance.lock")) << "the file is never deleted";
  EXPECT_TRUE(second.Lock());
}

TEST_F(InstanceLockTest, CreatesDirectoryAndFile) {
  InstanceLock lock(dir_);
  ASSERT_TRUE(lock.Lock());
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/instance.lock").c_str(), &st), 0);
  // umask is read only by setting it, so it is set and restored at once.
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(InstanceLockTest, UnopenableFileMeansNoLockAndNoError) {
  fs::create_directories(root_ + "/home");
  // A regular file at dir_ makes both directory creation and the open fail.
  std::ofstream(dir_) << "a file where the directory should be";
  InstanceLock lock(dir_);
  EXPECT_TRUE(lock.Lock());
  EXPECT_FALSE(lock.Held());
}

TEST_F(InstanceLockTest, KilledHolderNeverBlocks) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceLock lock(dir_);
    char ok = lock.Lock() && lock.Held() ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    // The child holds the lock until killed; 'y' tells the parent the lock is in place.
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(Content(), Pid(child));

  InstanceLock mine(dir_);
  EXPECT_FALSE(mine.Lock());

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // waitpid returns after the child, and so its lock, is gone.
  ASSERT_TRUE(mine.Lock());
  EXPECT_EQ(Content(), Pid(getpid()));
}

}  // namespace
}  // namespace quorvale::singleton
