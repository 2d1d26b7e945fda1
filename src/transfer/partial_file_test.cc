#include "transfer/partial_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "transfer/receiver_test_util.h"

// Cases list only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvale::transfer {
namespace {

namespace fs = std::filesystem;
using testutil::FaultyFileOps;
using testutil::ReadFileText;
using testutil::TempDir;
using testutil::WriteFileText;

struct OpenCase {
  std::string name;
  std::string partial_before;  // "" = no .partial file; "<empty>" = empty file
  bool final_before = true;
  std::vector<FaultyFileOps::Rule> faults;
  bool want_ok = true;
  bool want_final_written = false;  // written straight to the final path
  std::string want_log;
  bool want_final_kept = false;
  bool want_old = false;
};

TEST(OpenPartialFileTest, Strategies) {
  const std::vector<OpenCase> cases = {
      {.name = "fresh: old final removed, partial created", .want_final_kept = false},
      {.name = "nonempty partial truncated and reused",
       .partial_before = "stale content",
       .want_log = "  [传输] 续传失败, 截断重用 .partial",
       .want_final_kept = true},
      {.name = "create fails, existing empty partial truncated",
       .partial_before = "<empty>",
       .faults = {{"remove", ".partial", -1}, {"create", ".partial", -1}},
       .want_log = "  [传输] 创建失败, 截断重用 .partial"},
      {.name = "partial unusable until renamed to .old",
       .partial_before = "<empty>",
       .faults = {{"remove", ".partial", -1}, {"open", ".partial", 2}},
       .want_log = "  [传输] 重命名旧 .partial 后创建成功",
       .want_old = true},
      {.name = "no partial possible, final written directly",
       .faults = {{"open", ".partial", -1}},
       .want_final_written = true,
       .want_log = "  [传输] 无法使用 .partial, 直接写入最终路径"},
      {.name = "everything fails",
       .faults = {{"open", ".partial", -1}, {"open", "f.txt", -1}},
       .want_ok = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string final_path = dir.path() + "/f.txt";
    const std::string partial_path = final_path + ".partial";
    if (c.final_before) WriteFileText(final_path, "old final");
    if (!c.partial_before.empty()) {
      WriteFileText(partial_path, c.partial_before == "<empty>" ? "" : c.partial_before);
    }
    FaultyFileOps ops(c.faults);
    std::vector<std::string> logs;
    auto f = openPartialFile(final_path, partial_path, ops,
                             [&](const std::string& line) { logs.push_back(line); });
    if (!c.want_ok) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(),
                "cannot create file " + partial_path + " (all strategies failed)");
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->path, c.want_final_written ? final_path : partial_path);
    ASSERT_EQ(::write(f->fd.get(), "new", 3), 3);
    ASSERT_TRUE(f->fd.Close());
    EXPECT_EQ(ReadFileText(f->path), "new");  // truncated, old bytes gone
    if (c.want_log.empty()) {
      EXPECT_TRUE(logs.empty());
    } else {
      EXPECT_EQ(logs, std::vector<std::string>{c.want_log});
    }
    if (!c.want_final_written) {
      EXPECT_EQ(fs::exists(final_path), c.want_final_kept);
    }
    EXPECT_EQ(fs::exists(partial_path + ".old"), c.want_old);
  }
}

// An empty output directory skips the look and removes, but a failed first
// create must still lead through the other strategies.
TEST(OpenPartialFileTest, FreshOutputFallsBackToTheStrategies) {
  struct Case {
    std::string name;
    std::vector<FaultyFileOps::Rule> faults;
    bool want_final_written;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"first create works", {}, false, ""},
      {"first create refused once", {{"create", ".partial", 1}}, false, ""},
      {"no partial possible",
       {{"open", ".partial", -1}},
       true,
       "  [传输] 无法使用 .partial, 直接写入最终路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string final_path = dir.path() + "/f.txt";
    const std::string partial_path = final_path + ".partial";
    FaultyFileOps ops(c.faults);
    std::vector<std::string> logs;
    auto f = openPartialFile(
        final_path, partial_path, ops, [&](const std::string& line) { logs.push_back(line); },
        /*fresh=*/true);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->path, c.want_final_written ? final_path : partial_path);
    ASSERT_EQ(::write(f->fd.get(), "new", 3), 3);
    ASSERT_TRUE(f->fd.Close());
    EXPECT_EQ(ReadFileText(f->path), "new");
    EXPECT_EQ(logs, c.want_log.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.want_log});
  }
}

TEST(OpenResumedPartialTest, AppendsAfterTheAgreedOffset) {
  TempDir dir;
  const std::string partial = dir.path() + "/f.partial";
  WriteFileText(partial, "head");
  FaultyFileOps ops({});
  auto f = openResumedPartial(partial, 4, ops);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(::write(f->fd.get(), "tail", 4), 4);
  f->fd.Reset();
  EXPECT_EQ(ReadFileText(partial), "headtail");
}

// The sender sends only the bytes after the offset: without the head they
// must not land anywhere.
TEST(OpenResumedPartialTest, RefusesWhenTheHeadIsGoneOrChanged) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"vanished", std::nullopt, "no such file or directory"},
      {"shrunk", "he", "holds 2 bytes, resume offset is 4"},
      {"grew", "header", "holds 6 bytes, resume offset is 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string partial = dir.path() + "/f.partial";
    if (c.content) WriteFileText(partial, *c.content);
    FaultyFileOps ops({});
    auto f = openResumedPartial(partial, 4, ops);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message().starts_with("open partial file for resume: "));
    EXPECT_NE(f.error().message().find(c.want), std::string::npos) << f.error().message();
    if (c.content) {
      EXPECT_EQ(ReadFileText(partial), *c.content);
    } else {
      EXPECT_FALSE(fs::exists(partial));  // never created
    }
  }
}

struct RenameCase {
  std::string name;
  std::vector<FaultyFileOps::Rule> faults;
  std::string dst_before;  // "" = no destination file
  bool want_ok = true;
  std::string want_error;
};

TEST(FuseRenameTest, FallsBackUntilTheFileIsInPlace) {
  const std::vector<RenameCase> cases = {
      {.name = "plain rename"},
      {.name = "plain rename over existing", .dst_before = "older and longer content"},
      {.name = "second rename after removal",
       .faults = {{"rename", "src", 1}},
       .dst_before = "older and longer content"},
      {.name = "copy after failed retry",
       .faults = {{"rename", "src", -1}},
       .dst_before = "older and longer content"},
      {.name = "copy over destination that cannot be removed",
       .faults = {{"rename", "src", -1}, {"remove", "dst", -1}},
       .dst_before = "older and longer content"},
      {.name = "copy cannot open destination",
       .faults = {{"rename", "src", -1}, {"open", "dst", -1}},
       .want_ok = false,
       .want_error = "copy-replace open dst: open "},
      {.name = "copy cannot open source",
       .faults = {{"rename", "src", -1}, {"open", "src", -1}},
       .want_ok = false,
       .want_error = "copy-replace open src: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string src = dir.path() + "/src";
    const std::string dst = dir.path() + "/dst";
    WriteFileText(src, "new content");
    if (!c.dst_before.empty()) WriteFileText(dst, c.dst_before);
    FaultyFileOps ops(c.faults);
    auto st = fuseRename(src, dst, ops, std::chrono::milliseconds(1));
    if (!c.want_ok) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << st.error().message();
      EXPECT_TRUE(fs::exists(src));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadFileText(dst), "new content");
    EXPECT_FALSE(fs::exists(src));
  }
}

}  // namespace
}  // namespace quorvale::transfer
