#include "transfer/receiver_output_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "transfer/receiver_dirs.h"
#include "transfer/receiver_test_util.h"

namespace quorvale::transfer {
namespace {

namespace fs = std::filesystem;
using testutil::DescribeTree;
using testutil::TempDir;
using testutil::WriteFileText;

mode_t Umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Parameter: openat2 (else the walk one component at a time).
class OutputDirTest : public testing::TestWithParam<bool> {};

// A directory's mode is the manifest's (with the owner's rwx), or 0755 for
// one the manifest does not list, whether the directory thread or a file's
// parents make it first.
TEST_P(OutputDirTest, DirectoryModesDoNotDependOnWhoMakesThemFirst) {
  const mode_t mask = Umask();
  for (bool file_first : {true, false}) {
    SCOPED_TRACE(file_first ? "a file's parents first" : "the directory thread first");
    TempDir dir;
    auto out = OutputDir::Open(dir.path(), GetParam());
    ASSERT_TRUE(out) << out.error().message();
    DirModes modes;
    modes.Add("d", 0750);
    modes.Add("d/e", 0500);  // the owner must be able to fill it
    modes.Add("d/e", 0777);  // a second entry for the same path: the first wins
    modes.Add("s", 07777);   // special bits never come from a peer
    auto file_parents = [&] {
      ASSERT_TRUE((*out)->MakeDirs("d/e/unlisted", modes));
      ASSERT_TRUE((*out)->MakeDirs("s", modes));
    };
    if (file_first) file_parents();
    DirectoryCreator(out->get(), modes, {"d", "d/e", "s"}, nullptr).Wait();
    if (!file_first) file_parents();
    EXPECT_EQ(ModeOf(dir.path() + "/d"), 0750 & ~mask);
    EXPECT_EQ(ModeOf(dir.path() + "/d/e"), 0700 & ~mask);
    EXPECT_EQ(ModeOf(dir.path() + "/d/e/unlisted"), 0755 & ~mask);
    EXPECT_EQ(ModeOf(dir.path() + "/s"), 0777 & ~mask);
  }
}

// No link inside the output directory is followed, wherever it points; the
// error names the link. Nothing is made outside.
TEST_P(OutputDirTest, LinksAndFilesInTheWay) {
  struct Case {
    std::string name;
    std::string link_at;      // relative to the output directory; "" = none
    std::string link_target;  // "<away>" for the directory beside it
    std::string file_at;      // a regular file planted there
    std::string rel;          // what is asked for
    bool make;                // MakeDirs, else OpenDir
    std::string want_error;   // "" = success; <out> for the output path
  };
  const std::vector<Case> cases = {
      {"link out as the directory", "d", "<away>", "", "d", true,
       "mkdir <out>/d: a symbolic link inside the output directory, not followed"},
      {"link out on the way", "d", "<away>", "", "d/e/f", true,
       "mkdir <out>/d: a symbolic link inside the output directory, not followed"},
      {"link out deeper", "a/b", "<away>", "", "a/b/c", false,
       "open <out>/a/b: a symbolic link inside the output directory, not followed"},
      {"link inside the output directory", "d", "real", "", "d", false,
       "open <out>/d: a symbolic link inside the output directory, not followed"},
      {"dangling link", "d", "nowhere", "", "d/e", true,
       "mkdir <out>/d: a symbolic link inside the output directory, not followed"},
      {"a file in the way", "", "", "a/f", "a/f/g", true, "mkdir <out>/a/f: not a directory"},
      {"missing, not made", "", "", "", "x/y", false, "open <out>/x: no such file or directory"},
      {"made", "", "", "", "x/y/z", true, ""},
      {"the output directory itself", "", "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.path() + "/out";
    const std::string away = dir.path() + "/away";
    fs::create_directories(root + "/real");
    WriteFileText(away + "/inside", "inside");
    if (!c.link_at.empty()) {
      fs::create_directories(fs::path(root + "/" + c.link_at).parent_path());
      fs::create_directory_symlink(c.link_target == "<away>" ? away : c.link_target,
                                   root + "/" + c.link_at);
    }
    if (!c.file_at.empty()) WriteFileText(root + "/" + c.file_at, "file");
    const auto before = DescribeTree(dir.path(), "out");
    auto out = OutputDir::Open(root, GetParam());
    ASSERT_TRUE(out);
    DirModes modes;
    auto got = c.make ? (*out)->MakeDirs(c.rel, modes) : (*out)->OpenDir(c.rel, O_PATH);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      struct stat st {};
      ASSERT_EQ(::fstat(got->get(), &st), 0);
      struct stat want {};
      ASSERT_EQ(::stat((root + (c.rel.empty() ? "" : "/" + c.rel)).c_str(), &want), 0);
      EXPECT_EQ(st.st_ino, want.st_ino);
    } else {
      ASSERT_FALSE(got);
      std::string want = c.want_error;
      want.replace(want.find("<out>"), 5, root);
      EXPECT_EQ(got.error().message(), want);
    }
    EXPECT_EQ(DescribeTree(dir.path(), "out"), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Resolve, OutputDirTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "NoFollow"; });

TEST(OutputDirCreateTest, MakesTheOutputDirectoryAndItsParents) {
  TempDir dir;
  auto out = OutputDir::Create(dir.path() + "/a/b");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b"));
  auto missing = OutputDir::Open(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

}  // namespace
}  // namespace quorvale::transfer
