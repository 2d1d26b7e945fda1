/*
 * Runs scanPathSimple on real trees that the ScanTest fixture builds in a temporary directory. The
 * cases cover links and loops, special files, a single file, a missing path, an empty directory, a
 * large tree under several walker counts, and an unreadable directory. ExpectWalkOrder checks the
 * ordering that must hold however the walkers interleave. The tests themselves check exact
 * entries, sizes, permissions and the progress reports the callback received.
 */
#include "transfer/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/test_temp_dir.h"
#include "transfer/scan_paths.h"

namespace quorvale::transfer {
namespace {

namespace fs = std::filesystem;
using protocol::FileEntry;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every path the tests build lies under root_, which is also passed as the base, so manifest
    // paths start with the created name, such as "top".
    root_ = tmp_.path();
    // Traversable by anyone: one test walks it as an unprivileged user.
    chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    // Give back any permissions a test took away so the tree can be removed.
    for (auto& p :
         fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied)) {
      if (p.is_directory() && !p.is_symlink()) chmod(p.path().c_str(), 0755);
    }
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Calling chmod after writing sets the exact mode, since the mode given at creation is reduced
  // by the umask.
  void File(const std::string& rel, size_t size, mode_t mode = 0644) {
    std::ofstream(Path(rel)) << std::string(size, 'x');
    chmod(Path(rel).c_str(), mode);
  }
  void Dir(const std::string& rel, mode_t mode = 0755) {
    mkdir(Path(rel).c_str(), mode);
    chmod(Path(rel).c_str(), mode);  // not reduced by the umask
  }
  // The target is stored as given, so a relative target such as ".." resolves from the link's own
  // directory.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), Path(rel).c_str()), 0);
  }

  base::TempDir tmp_;
  std::string root_;
};

// Every directory's entry comes before anything below it, and siblings that
// share a parent come in name order.
void ExpectWalkOrder(const std::vector<FileEntry>& entries) {
  // This also fails on any path listed twice.
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_TRUE(pos.emplace(entries[i].Path, i).second) << "twice: " << entries[i].Path;
  }
  // A parent not yet seen maps to the empty string, which sorts before every name, so the first
  // child always passes.
  std::map<std::string, std::string> last_child;
  for (const auto& e : entries) {
    std::string parent = ParentDir(e.Path);
    // Only the scanned root's own entry has no parent in the list.
    if (parent == ".") continue;
    ASSERT_TRUE(pos.count(parent)) << e.Path;
    EXPECT_LT(pos[parent], pos[e.Path]) << e.Path;
    auto& prev = last_child[parent];
    // The comparison is strictly less, so siblings must come in byte order with none repeated.
    EXPECT_LT(prev, BaseName(e.Path)) << e.Path;
    prev = BaseName(e.Path);
  }
}

TEST_F(ScanTest, TreeWithLinksSpecialFilesAndLoops) {
  Dir("top", 0750);
  File("top/a.txt", 5, 0640);
  File("top/.hidden", 1);
  Dir("top/sub");
  File("top/sub/b.bin", 10, 04755);  // set-id bit dropped
  Dir("top/sub/deeper");
  File("top/sub/deeper/c", 0);
  Dir("top/empty");
  Link("a.txt", "top/link_to_a");
  Link("sub", "top/link_to_sub");
  Link(".", "top/loop");     // the directory itself
  Link("..", "top/sub/up");  // back to top
  Link("nowhere", "top/dangling");
  ASSERT_EQ(mkfifo(Path("top/fifo").c_str(), 0644), 0);

  // Guarded by a mutex because ticks arrive from the ticker thread while the final call comes from
  // this one.
  std::vector<ScanProgress> calls;
  std::mutex mu;
  auto got = scanPathSimple(Path("top"), root_, [&](const ScanProgress& p) {
    std::lock_guard lock(mu);
    calls.push_back(p);
  });
  ASSERT_TRUE(got) << got.error().message();

  struct Want {
    int64_t size;
    uint32_t perm;
    bool dir;
    std::string abs;
  };
  // "loop", "sub/up", "link_to_sub/up", "dangling" and "fifo" are absent. The three links lead to
  // top, which is an ancestor of each. The dangling link fails its stat, and the pipe is skipped.
  // The contents of sub appear twice, because link_to_sub reaches the same directory from a
  // sibling, not from an ancestor.
  const std::map<std::string, Want> want = {
      {"top", {0, 0750, true, ""}},
      {"top/.hidden", {1, 0644, false, Path("top/.hidden")}},
      {"top/a.txt", {5, 0640, false, Path("top/a.txt")}},
      {"top/empty", {0, 0755, true, ""}},
      {"top/link_to_a", {5, 0640, false, Path("top/link_to_a")}},
      {"top/link_to_sub", {0, 0755, true, ""}},
      {"top/link_to_sub/b.bin", {10, 0755, false, Path("top/link_to_sub/b.bin")}},
      {"top/link_to_sub/deeper", {0, 0755, true, ""}},
      {"top/link_to_sub/deeper/c", {0, 0644, false, Path("top/link_to_sub/deeper/c")}},
      {"top/sub", {0, 0755, true, ""}},
      {"top/sub/b.bin", {10, 0755, false, Path("top/sub/b.bin")}},
      {"top/sub/deeper", {0, 0755, true, ""}},
      {"top/sub/deeper/c", {0, 0644, false, Path("top/sub/deeper/c")}},
  };
  std::set<std::string> seen;
  struct stat st;
  for (const auto& e : *got) {
    SCOPED_TRACE(e.Path);
    auto it = want.find(e.Path);
    ASSERT_NE(it, want.end());
    seen.insert(e.Path);
    EXPECT_EQ(e.Size, it->second.size);
    EXPECT_EQ(e.Permissions, it->second.perm);
    EXPECT_EQ(e.IsDir, it->second.dir);
    // A followed link keeps its own path as AbsPath, not its target's path.
    EXPECT_EQ(e.AbsPath, it->second.abs);
    // stat follows links, so ModTime is compared with the target's time.
    ASSERT_EQ(stat(Path(e.Path).c_str(), &st), 0);
    EXPECT_EQ(e.ModTime, st.st_mtim.tv_sec);
  }
  EXPECT_EQ(seen.size(), want.size());
  ExpectWalkOrder(*got);

  // Never empty, since the final call always happens.
  ASSERT_FALSE(calls.empty());
  for (const auto& p : calls) {
    EXPECT_EQ(p.TotalFiles, p.ScannedFiles);
    EXPECT_EQ(p.CurrentFile, "");
    EXPECT_EQ(p.CurrentSize, 0);
    EXPECT_EQ(p.Phase, "counting");
  }
  // All 13 entries are counted, directories included.
  EXPECT_EQ(calls.back().TotalFiles, static_cast<int64_t>(want.size()));
  // The bytes are .hidden 1, a.txt 5, link_to_a 5, and b.bin 10 under both sub and link_to_sub; c
  // adds 0.
  EXPECT_EQ(calls.back().TotalBytes, 1 + 5 + 5 + 10 + 10);
}

TEST_F(ScanTest, SingleFileAndMissingPath) {
  File("one.txt", 7, 0600);
  int calls = 0;
  auto got = scanPathSimple(Path("one.txt"), root_, [&](const ScanProgress&) { ++calls; });
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // Path is relative to root_, the base.
  EXPECT_EQ((*got)[0].Path, "one.txt");
  EXPECT_EQ((*got)[0].AbsPath, Path("one.txt"));
  EXPECT_EQ((*got)[0].Size, 7);
  EXPECT_EQ((*got)[0].Permissions, 0600u);
  EXPECT_FALSE((*got)[0].IsDir);
  // A single file returns before any ticker starts or final call is made, so no progress is
  // reported at all.
  EXPECT_EQ(calls, 0);

  auto missing = scanPathSimple(Path("nope"), root_, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + Path("nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST_F(ScanTest, SpecialFileGivenByPathIsRefused) {
  // A pipe read to its end would block, a device like /dev/zero never ends.
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  // A character device is refused just as the pipe is.
  for (const std::string& path : {Path("pipe"), std::string("/dev/null")}) {
    auto got = scanPathSimple(path, root_, nullptr);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "not a regular file or directory: " + path);
  }
}

TEST_F(ScanTest, EmptyDirectoryReportsItselfOnce) {
  Dir("empty");
  std::vector<ScanProgress> calls;
  auto got =
      scanPathSimple(Path("empty"), root_, [&](const ScanProgress& p) { calls.push_back(p); },
                     {.progress_period = std::chrono::hours(1)});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Path, "empty");
  EXPECT_TRUE((*got)[0].IsDir);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].TotalFiles, 1);
  EXPECT_EQ(calls[0].ScannedFiles, 1);
  EXPECT_EQ(calls[0].TotalBytes, 0);
}

// Many entries, a queue far smaller than the tree, and every walker count
// from none to more than there are directories.
TEST_F(ScanTest, LargeTreeThroughSmallQueue) {
  Dir("big");
  std::vector<std::string> expected_order = {"big"};
  // Numbering names from 100 keeps them at three digits, so byte order matches number order; the
  // tree holds 1 + 30 + 30 × 40 = 1231 entries.
  for (int d = 0; d < 30; ++d) {
    std::string dir = "big/d" + std::to_string(100 + d);
    Dir(dir);
    expected_order.push_back(dir);
    for (int f = 0; f < 40; ++f) {
      std::string file = dir + "/f" + std::to_string(100 + f);
      File(file, 1);
      expected_order.push_back(file);
    }
  }
  // The counts run from no extra walkers to more walkers than the 30 directories.
  for (int walkers : {0, 1, 8, 64}) {
    SCOPED_TRACE(walkers);
    auto got = scanPathSimple(Path("big"), root_, nullptr,
                              {.extra_walkers = walkers, .queue_capacity = 16});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), expected_order.size());
    ExpectWalkOrder(*got);
    if (walkers == 0) {
      // One walker: depth first, in name order, fully fixed.
      for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i].Path, expected_order[i]);
    }
  }
}

TEST_F(ScanTest, UnreadableDirectoryContributesOnlyItself) {
  Dir("tree");
  File("tree/ok", 3);
  Dir("tree/locked", 0700);
  File("tree/locked/secret", 4);
  // Root reads anything: look as an unprivileged user when we are root.
  const bool root = geteuid() == 0;
  if (root) {
    // The locked directory must belong to root so that the lowered ids cannot read it.
    ASSERT_EQ(chown(Path("tree/locked").c_str(), 0, 0), 0);
    // The group is lowered before the user, since once the effective user is unprivileged it can
    // no longer change its group.
    if (setegid(65534) != 0 || seteuid(65534) != 0) GTEST_SKIP() << "cannot drop privileges";
  } else {
    // Mode 0 makes the directory unreadable even to its owner; TearDown gives back 0755 so it can
    // be removed.
    chmod(Path("tree/locked").c_str(), 0);
  }
  auto got = scanPathSimple(Path("tree"), root_, nullptr);
  if (root) {
    // Restored in the reverse order, user first, since only a privileged user may set the group
    // back.
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
  }
  ASSERT_TRUE(got);
  std::vector<std::string> paths;
  for (const auto& e : *got) paths.push_back(e.Path);
  // "locked" sorts before "ok", and its own entry is kept even though its listing fails.
  EXPECT_EQ(paths, (std::vector<std::string>{"tree", "tree/locked", "tree/ok"}));
}

}  // namespace
}  // namespace quorvale::transfer
