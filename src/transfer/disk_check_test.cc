#include "transfer/disk_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "transfer/receiver_test_util.h"

namespace quorvale::transfer {
namespace {

namespace fs = std::filesystem;
using protocol::FileEntry;
using testutil::TempDir;
using testutil::WriteFileText;

struct Recorded {
  std::vector<protocol::ManifestProgress> progress;
  std::vector<ConnectionStatus> status;
  std::vector<std::string> logs;
  DiskCheckHooks Hooks() {
    return {[this](const protocol::ManifestProgress& p) { progress.push_back(p); },
            [this](ConnectionStatus s) { status.push_back(s); },
            [this](const std::string& l) { logs.push_back(l); }};
  }
};

FileEntry File(std::string path, int64_t size) {
  FileEntry f;
  f.Path = std::move(path);
  f.Size = size;
  f.ModTime = 0;
  return f;
}

std::vector<const FileEntry*> Pointers(const std::vector<FileEntry>& files) {
  std::vector<const FileEntry*> out;
  for (const auto& f : files) out.push_back(&f);
  return out;
}

// One output directory that holds every situation the check tells apart.
// Parameters: one walk of the tree (else file by file), openat2 (else the
// walk component by component).
class DiskCheckTest : public testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    const std::string out = dir_.path();
    if (!testutil::RecordsSupported(out)) GTEST_SKIP() << "no user xattrs here";
    auto partial = [&](const std::string& rel, const std::string& text,
                       std::optional<SourceRecord> record) {
      ASSERT_TRUE(testutil::WritePartial(out + "/" + rel, text, record));
    };
    WriteFileText(out + "/same.txt", "12345");                  // same size: skip
    WriteFileText(out + "/other.txt", "different");             // same size, other bytes: skip
    WriteFileText(out + "/grown.txt", "123");                   // size differs: need
    partial("sub/part.bin.partial", "ab", SourceRecord{6, 0});  // 0 < 2 < 6: resume at 2
    partial("empty.partial", "", SourceRecord{4, 0});           // empty partial: need
    partial("full.bin.partial", "123456", SourceRecord{6, 0});  // partial as large: need
    WriteFileText(out + "/both.bin", "x");                      // final of wrong size and
    partial("both.bin.partial", "abc", SourceRecord{9, 0});     // a partial: resume at 3
    WriteFileText(out + "/etc/passwd", "root");                 // reached via ../../: skip
    fs::create_directories(out + "/adir");                      // a directory is no file
    WriteFileText(out + "/CON.txt_", "dev");                    // the sanitized name: skip
    partial("planted.bin.partial", "xy", std::nullopt);         // no record: need
    partial("edited.bin.partial", "xy", SourceRecord{5, 1});    // source edited since: need
    partial("resized.partial", "xy", SourceRecord{7, 0});       // source resized since: need
    // Links inside the output directory to things outside it count for
    // nothing, whatever they point at.
    const std::string away = outside_.path();
    WriteFileText(away + "/four", "4444");
    ASSERT_TRUE(testutil::WritePartial(away + "/ab", "ab", SourceRecord{6, 0}));
    WriteFileText(away + "/dir/f.txt", "abc");
    fs::create_symlink(away + "/four", out + "/linked.txt");
    fs::create_symlink(away + "/ab", out + "/linkp.bin.partial");
    fs::create_directory_symlink(away + "/dir", out + "/ldir");
    files_ = {
        File("same.txt", 5),    File("other.txt", 9),
        File("grown.txt", 5),   File("sub/part.bin", 6),
        File("empty", 4),       File("full.bin", 6),
        File("both.bin", 9),    File("../../etc/passwd", 4),
        File("adir", 4096),  // a directory's own size must not pass for the file
        File("CON.txt", 3),     File("missing", 1),
        File("planted.bin", 5), File("edited.bin", 5),
        File("resized", 5),     File("linked.txt", 4),
        File("linkp.bin", 6),   File("ldir/f.txt", 3),
    };
    auto opened = OutputDir::Open(out, UseOpenat2());
    ASSERT_TRUE(opened) << opened.error().message();
    out_ = std::move(*opened);
  }

  bool Walk() const { return std::get<0>(GetParam()); }
  bool UseOpenat2() const { return std::get<1>(GetParam()); }

  DiskCheckOptions Options() {
    DiskCheckOptions o;
    o.walk_threshold = Walk() ? 1 : 1000000;
    o.progress_interval = std::chrono::hours(1);
    return o;
  }

  TempDir outside_;
  TempDir dir_;
  std::unique_ptr<OutputDir> out_;
  std::vector<FileEntry> files_;
};

TEST_P(DiskCheckTest, SkipsSameSizeAndResumesShortPartials) {
  Recorded rec;
  auto files = Pointers(files_);
  DiskCheckResult r = checkExistingFiles(out_.get(), files, Options(), rec.Hooks());
  // Skipped: 0 same, 1 other, 7 passwd, 9 CON.txt.
  EXPECT_EQ(r.bitmap, (std::vector<uint8_t>{0b1000'0011, 0b0000'0010, 0}));
  EXPECT_EQ(r.skipped, 4);
  EXPECT_EQ(r.skipped_size, 5 + 9 + 4 + 3);
  ASSERT_EQ(r.resume.size(), 2u);
  EXPECT_EQ(r.resume[0].Index, 3);
  EXPECT_EQ(r.resume[0].Offset, 2);
  EXPECT_EQ(r.resume[1].Index, 6);
  EXPECT_EQ(r.resume[1].Offset, 3);

  ASSERT_EQ(rec.progress.size(), 1u);  // the first one only, interval is long
  EXPECT_EQ(rec.progress[0].TotalFiles, 17);
  EXPECT_EQ(rec.progress[0].Checked, 0);
  ASSERT_FALSE(rec.status.empty());
  EXPECT_EQ(rec.status.back().Phase, "checked_files");
  EXPECT_EQ(rec.status.back().Index, 4);
  EXPECT_EQ(rec.status.back().Total, 17);
  EXPECT_EQ(rec.logs.back(), "  [传输] 文件检查完成: need=13, skip=4 (0.00 MB), resume=2");
  if (Walk()) {
    ASSERT_EQ(rec.status.size(), 3u);
    EXPECT_EQ(rec.status[0].Phase, "checking_files");
    EXPECT_EQ(rec.status[0].Total, 17);
    EXPECT_EQ(rec.status[1].Phase, "checking_files");
    EXPECT_EQ(rec.status[1].Address, "6");  // regular files that are not .partial
    EXPECT_EQ(rec.status[1].Index, 6 + 7);
    EXPECT_EQ(rec.logs[0], "  [传输] 目标目录已有 6 个文件, 7 个 .partial 文件");
  } else {
    ASSERT_EQ(rec.status.size(), 1u);
    EXPECT_EQ(rec.logs[0], "  [传输] 逐文件检查(17 个文件)");
  }
}

// Progress is sent when the interval has passed since the previous message,
// counting the first interval from the start of the check.
TEST_P(DiskCheckTest, ProgressAtMostOncePerInterval) {
  Recorded rec;
  auto files = Pointers(files_);
  DiskCheckOptions o = Options();
  o.progress_interval = std::chrono::milliseconds(300);
  int64_t ticks = 0;
  o.now = [&] { return base::TimePoint(std::chrono::milliseconds(100 * ++ticks)); };
  checkExistingFiles(out_.get(), files, o, rec.Hooks());
  std::vector<int> checked;
  for (const auto& p : rec.progress) {
    EXPECT_EQ(p.TotalFiles, 17);
    checked.push_back(p.Checked);
  }
  EXPECT_EQ(checked, (std::vector<int>{0, 3, 6, 9, 12, 15}));
  EXPECT_EQ(rec.progress[3].Existing, 3);  // files 0, 1 and 7 by then
  EXPECT_EQ(rec.progress[3].Partial, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskCheckTest, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Walk" : "EachFile") +
                                  (std::get<1>(info.param) ? "Openat2" : "NoFollow");
                         });

TEST(DiskCheckEmptyTest, MissingOrEmptyOutputNeedsEverything) {
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "empty directory" : "missing directory");
    TempDir dir;
    const std::string out = dir.path() + "/out";
    if (create) fs::create_directories(out);
    // A stray .partial beside the output must not count.
    WriteFileText(dir.path() + "/a.partial", "x");
    std::vector<FileEntry> files = {File("a", 5), File("b", 0)};
    Recorded rec;
    auto opened = OutputDir::Open(out);
    EXPECT_EQ(opened.has_value(), create);
    DiskCheckResult r =
        checkExistingFiles(opened ? opened->get() : nullptr, Pointers(files), {}, rec.Hooks());
    EXPECT_EQ(r.bitmap, std::vector<uint8_t>{0});
    EXPECT_EQ(r.skipped, 0);
    EXPECT_TRUE(r.resume.empty());
    ASSERT_EQ(rec.progress.size(), 1u);
    EXPECT_EQ(rec.progress[0].TotalFiles, 2);
    EXPECT_EQ(rec.logs[0], "  [传输] 目标目录为空, 跳过文件检查, 全部 need (2 个文件)");
  }
}

TEST(WalkOutputTreeTest, RecordsFilesAndLinksWithoutFollowing) {
  TempDir dir;
  const std::string out = dir.path();
  WriteFileText(out + "/a/b/c.txt", "abc");
  WriteFileText(out + "/a/d.txt.partial", "dd");
  WriteFileText(dir.path() + "/elsewhere/big", "0123456789");
  fs::create_directory_symlink(dir.path() + "/elsewhere", out + "/link");
  fs::create_symlink(dir.path() + "/elsewhere/big", out + "/a/file-link");
  auto root = OutputDir::Open(out);
  ASSERT_TRUE(root);
  OutputTree tree = walkOutputTree(**root);
  EXPECT_EQ(tree.existing.at("a/b/c.txt"), 3);
  EXPECT_EQ(tree.partial.at("a/d.txt"), 2);
  EXPECT_EQ(tree.existing.count("link/big"), 0u);
  // Only regular files count: a link is no file the receiver has.
  EXPECT_EQ(tree.existing.count("link"), 0u);
  EXPECT_EQ(tree.existing.count("a/file-link"), 0u);
  EXPECT_EQ(tree.existing.size(), 2u);  // a/b/c.txt and elsewhere/big
}

}  // namespace
}  // namespace quorvale::transfer
