/*
 * Tests the fallback chain of openPartialFile, the checks of openResumedPartial and the fallbacks
 * of fuseRename, using real files in temporary directories and a FaultyFileOps that makes chosen
 * operations fail. Each case builds its own directory, often with symbolic links aimed at a file
 * named "outside", and afterwards checks that this file's content, permissions and modification
 * time are unchanged. Tests that need a source record skip where the file system keeps no user
 * extended attributes.
 */
#include "transfer/partial_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// One row of the Strategies table: what stands in the directory before the call, which operations
// fail, and what the call must return and log.
struct OpenCase {
  std::string name;
  std::string partial_before;  // "" = no .partial file; "<empty>" = empty file
  bool final_before = true;
  std::vector<FaultyFileOps::Rule> faults;
  bool want_ok = true;
  bool want_final_written = false;  // written straight to the final path
  std::string want_log;
  // True when the case expects openPartialFile to have renamed the ".partial" to ".partial.old".
  bool want_old = false;
  // Links planted at these names (relative to the directory), all pointing
  // at one file outside it.
  std::vector<std::string> links;
};

TEST(OpenPartialFileTest, Strategies) {
  // Trace for "partial unusable until renamed to .old": the empty ".partial" fails
  // NonEmptyRegular, the remove fault keeps it, and for the rename log to appear the create open
  // and the truncate open must both fail while the open after the rename succeeds.
  const std::vector<OpenCase> cases = {
      {.name = "fresh: partial created, old final kept"},
      {.name = "nonempty partial truncated and reused",
       .partial_before = "stale content",
       .want_log = "  [传输] 续传失败, 截断重用 .partial"},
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
      {.name = "a link as the partial is replaced, never followed", .links = {"f.txt.partial"}},
      {.name = "a link as the final file stays until the rename", .links = {"f.txt"}},
      {.name = "a link that cannot be removed as the partial",
       .faults = {{"remove", ".partial", -1}},
       .want_log = "  [传输] 重命名旧 .partial 后创建成功",
       .want_old = true,
       .links = {"f.txt.partial"}},
      {.name = "a link as .old",
       .partial_before = "<empty>",
       .faults = {{"remove", ".partial", -1}, {"create", ".partial", 1}},
       .want_log = "  [传输] 创建失败, 截断重用 .partial",
       .links = {"f.txt.partial.old"}},
      {.name = "a link as .old replaced by the renamed partial",
       .partial_before = "<empty>",
       .faults = {{"remove", ".partial", -1}, {"open", ".partial", 2}},
       .want_log = "  [传输] 重命名旧 .partial 后创建成功",
       .want_old = true,
       .links = {"f.txt.partial.old"}},
      {.name = "a link as the final file in the last strategy",
       .faults = {{"open", ".partial", -1}},
       .want_final_written = true,
       .want_log = "  [传输] 无法使用 .partial, 直接写入最终路径",
       .links = {"f.txt"}},
      {.name = "a link as the final file that cannot be removed",
       .faults = {{"open", ".partial", -1}, {"remove", "f.txt", -1}},
       .want_ok = false,
       .links = {"f.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The single target of every planted link; any write through a link would show up in the
    // checks at the end of the loop.
    const std::string outside = dir.path() + "/outside";
    WriteFileText(outside, "outside");
    const auto outside_perms = fs::status(outside).permissions();
    const auto outside_time = fs::last_write_time(outside);
    const std::string in = dir.path() + "/in";
    fs::create_directory(in);
    const std::string final_path = in + "/f.txt";
    const std::string partial_path = final_path + ".partial";
    for (const auto& l : c.links) fs::create_symlink(outside, in + "/" + l);
    // "old final" is written only to a real final file, so a planted link at that name stays
    // exactly as planted.
    const bool final_is_link = fs::is_symlink(final_path);
    if (c.final_before && !final_is_link) WriteFileText(final_path, "old final");
    if (!c.partial_before.empty()) {
      // "<empty>" stands for an existing file of zero bytes, which openPartialFile treats
      // differently from one with content.
      WriteFileText(partial_path, c.partial_before == "<empty>" ? "" : c.partial_before);
    }
    FaultyFileOps ops(c.faults);
    std::vector<std::string> logs;
    auto f = openPartialFile(PlaceAt(final_path), PlaceAt(partial_path), ops,
                             [&](const std::string& line) { logs.push_back(line); });
    if (!c.want_ok) {
      ASSERT_FALSE(f);
      // The message names the ".partial" path even when the final path was the last name tried.
      EXPECT_EQ(f.error().message(),
                "cannot create file " + partial_path + " (all strategies failed)");
    } else {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->place.path, c.want_final_written ? final_path : partial_path);
      // Writing "new" and reading it back shows the descriptor refers to f->place and that any
      // earlier bytes were truncated.
      ASSERT_EQ(::write(f->fd.get(), "new", 3), 3);
      ASSERT_TRUE(f->fd.Close());
      EXPECT_FALSE(fs::is_symlink(f->place.path));
      EXPECT_EQ(ReadFileText(f->place.path), "new");  // truncated, old bytes gone
      if (c.want_log.empty()) {
        EXPECT_TRUE(logs.empty());
      } else {
        EXPECT_EQ(logs, std::vector<std::string>{c.want_log});
      }
      // Only the last strategy may touch the final file; every other case must leave it, or its
      // link, as it was.
      if (!c.want_final_written) {
        // The old file stays until the finished copy replaces it.
        if (final_is_link) {
          EXPECT_TRUE(fs::is_symlink(final_path));
        } else {
          EXPECT_EQ(ReadFileText(final_path), "old final");
        }
      }
      // A ".partial.old" is expected when the case renames to it or when a link was planted there;
      // is_symlink sees the link itself, whatever its target.
      EXPECT_EQ(fs::exists(partial_path + ".old") || fs::is_symlink(partial_path + ".old"),
                c.want_old || std::count(c.links.begin(), c.links.end(), "f.txt.partial.old"));
    }
    // None of the strategies may have changed the link target's content, mode or time.
    EXPECT_EQ(ReadFileText(outside), "outside");
    EXPECT_EQ(fs::status(outside).permissions(), outside_perms);
    EXPECT_EQ(fs::last_write_time(outside), outside_time);
  }
}

// A reused .partial file was started for another version: its record goes
// with its bytes.
TEST(OpenPartialFileTest, ReusedPartialLosesItsRecord) {
  TempDir dir;
  if (!testutil::RecordsSupported(dir.path())) GTEST_SKIP() << "no user xattrs here";
  const std::string final_path = dir.path() + "/f.txt";
  // The ".partial" carries content and a record of another version before the call.
  ASSERT_TRUE(testutil::WritePartial(final_path + ".partial", "stale", SourceRecord{9, 1}));
  FaultyFileOps ops({});
  // A null LogFunc makes an empty std::function, which Log skips.
  auto f = openPartialFile(PlaceAt(final_path), PlaceAt(final_path + ".partial"), ops, nullptr);
  ASSERT_TRUE(f) << f.error().message();
  // Truncate clears the record, so the reused file can never pass the resume check.
  EXPECT_EQ(readSourceRecord(f->fd.get()), std::nullopt);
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
  // "first create refused once": the exclusive create fails, no ".partial" exists to truncate, and
  // the create after the remove must succeed for the log to stay empty.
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
        PlaceAt(final_path), PlaceAt(partial_path), ops,
        [&](const std::string& line) { logs.push_back(line); },
        /*fresh=*/true);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->place.path, c.want_final_written ? final_path : partial_path);
    ASSERT_EQ(::write(f->fd.get(), "new", 3), 3);
    ASSERT_TRUE(f->fd.Close());
    EXPECT_EQ(ReadFileText(f->place.path), "new");
    EXPECT_EQ(logs, c.want_log.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.want_log});
  }
}

TEST(OpenResumedPartialTest, AppendsAfterTheAgreedOffset) {
  TempDir dir;
  if (!testutil::RecordsSupported(dir.path())) GTEST_SKIP() << "no user xattrs here";
  const std::string partial = dir.path() + "/f.partial";
  // A 4-byte head whose record says the whole file is 8 bytes long, so the 4-byte tail completes
  // it.
  ASSERT_TRUE(testutil::WritePartial(partial, "head", SourceRecord{8, 1700000000}));
  FaultyFileOps ops({});
  // Offset 4 equals the head's size and the record matches, so the file opens for appending.
  auto f = openResumedPartial(PlaceAt(partial), 4, SourceRecord{8, 1700000000}, ops);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(::write(f->fd.get(), "tail", 4), 4);
  f->fd.Reset();
  EXPECT_EQ(ReadFileText(partial), "headtail");
}

// The sender sends only the bytes after the offset: without the head of the
// same version they must not land anywhere.
TEST(OpenResumedPartialTest, RefusesWhenTheHeadIsGoneOrChanged) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    // The record every case uses unless it names another; it matches the one the call expects.
    std::optional<SourceRecord> record = SourceRecord{8, 5};
    bool link = false;
    std::string want;
  };
  // "a link": outside holds the right head and record, so only the refusal to open through the
  // link can stop the resume.
  const std::vector<Case> cases = {
      {"vanished", std::nullopt, {}, false, "no such file or directory"},
      {"shrunk", "he", {}, false, "holds 2 bytes, resume offset is 4"},
      {"grew", "header", {}, false, "holds 6 bytes, resume offset is 4"},
      {"no record", "head", std::nullopt, false, "was not started for this version of the file"},
      {"other mtime", "head", SourceRecord{8, 6}, false,
       "was not started for this version of the file"},
      {"other size", "head", SourceRecord{9, 5}, false,
       "was not started for this version of the file"},
      {"a link",
       std::nullopt,
       {},
       true,
       "a symbolic link inside the output directory, not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The skip ends the whole test, not just this case.
    if (!testutil::RecordsSupported(dir.path())) GTEST_SKIP() << "no user xattrs here";
    const std::string partial = dir.path() + "/f.partial";
    const std::string outside = dir.path() + "/outside";
    if (c.content) {
      ASSERT_TRUE(testutil::WritePartial(partial, *c.content, c.record));
    }
    if (c.link) {
      ASSERT_TRUE(testutil::WritePartial(outside, "head", SourceRecord{8, 5}));
      fs::create_symlink(outside, partial);
    }
    FaultyFileOps ops({});
    auto f = openResumedPartial(PlaceAt(partial), 4, SourceRecord{8, 5}, ops);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message().starts_with("open partial file for resume: "));
    EXPECT_NE(f.error().message().find(c.want), std::string::npos) << f.error().message();
    // A refused resume leaves the existing head exactly as it was.
    if (c.content) {
      EXPECT_EQ(ReadFileText(partial), *c.content);
    } else if (!c.link) {
      // Without O_CREAT the failed open leaves no file behind.
      EXPECT_FALSE(fs::exists(partial));  // never created
    }
    if (c.link) {
      // The link target keeps its bytes; nothing was appended through the link.
      EXPECT_EQ(ReadFileText(outside), "head");
    }
  }
}

// One row of the fuseRename table: which operations fail, what stands at the destination, and the
// expected outcome.
struct RenameCase {
  std::string name;
  std::vector<FaultyFileOps::Rule> faults;
  std::string dst_before;  // "" = no destination file; "<link>" = a link out
  bool want_ok = true;
  std::string want_error;
};

TEST(FuseRenameTest, FallsBackUntilTheFileIsInPlace) {
  // "copy over destination that cannot be removed" needs the reused destination to be truncated,
  // since the old content is longer than "new content".
  const std::vector<RenameCase> cases = {
      {.name = "plain rename"},
      {.name = "plain rename over existing", .dst_before = "older and longer content"},
      {.name = "plain rename over a link replaces the link", .dst_before = "<link>"},
      {.name = "second rename after removal",
       .faults = {{"rename", "src", 1}},
       .dst_before = "older and longer content"},
      {.name = "copy after failed retry",
       .faults = {{"rename", "src", -1}},
       .dst_before = "older and longer content"},
      {.name = "copy over destination that cannot be removed",
       .faults = {{"rename", "src", -1}, {"remove", "dst", -1}},
       .dst_before = "older and longer content"},
      {.name = "copy never writes through a link",
       .faults = {{"rename", "src", -1}, {"remove", "dst", -1}},
       .dst_before = "<link>",
       .want_ok = false,
       .want_error = "copy-replace open dst: open "},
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
    const std::string outside = dir.path() + "/outside";
    WriteFileText(outside, "outside");
    WriteFileText(src, "new content");
    // The source gets a fixed time and mode 0640 so the copy paths must carry them, not just the
    // rename.
    const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
    if (c.dst_before == "<link>") {
      fs::create_symlink(outside, dst);
    } else if (!c.dst_before.empty()) {
      WriteFileText(dst, c.dst_before);
    }
    FaultyFileOps ops(c.faults);
    // A 1 ms retry delay keeps the table fast.
    auto st = fuseRename(PlaceAt(src), PlaceAt(dst), ops, std::chrono::milliseconds(1));
    EXPECT_EQ(ReadFileText(outside), "outside");
    if (!c.want_ok) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << st.error().message();
      // A failed replace must leave the source in place.
      EXPECT_TRUE(fs::exists(src));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(fs::is_symlink(dst));
    EXPECT_EQ(ReadFileText(dst), "new content");
    EXPECT_FALSE(fs::exists(src));
    // A copy carries the time and permission bits too.
    struct stat info {};
    ASSERT_EQ(::stat(dst.c_str(), &info), 0);
    // Both the time and the permission bits of the source must survive on every path that
    // succeeds.
    EXPECT_EQ(info.st_mtime, 1500000000);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
  }
}

}  // namespace
}  // namespace quorvale::transfer
