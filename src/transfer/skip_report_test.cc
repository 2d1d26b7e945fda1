/*
 * Checks the report bytes exactly for each mix of sections under a fixed time zone. Also checks
 * the path fallback chain through TMPDIR and /tmp, that rewriting truncates, the created file's
 * mode, and the open error text. Environment variables are restored afterwards so other tests see
 * the original values.
 */
#include "transfer/skip_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/test_temp_dir.h"

namespace quorvale::transfer {
namespace {

TEST(SkipReport, ExactBytes) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // UTC makes the local-time header the same on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t when = 1740837909;  // 2025-03-01 14:05:09 UTC

  struct Case {
    const char* name;
    SkipReport report;
    std::string body;  // after the header lines
  };
  const std::string head =
      "Quorvale Transfer Skip Report\n"
      "Time: 2025-03-01 14:05:09\n";
  const std::string rule = "========================================\n\n";
  const std::string dashes = "----------------------------------------\n";
  // Each case checks section order, the counts and the blank line that closes every section.
  const Case cases[] = {
      {"both lists",
       {7, 2, {"a/b.txt | open /x/a/b.txt: permission denied"}, {"gone1", "dir/gone2"}},
       "Files sent: 7, Files skipped: 2\n" + rule +
           "[Open Error] 1 files (virus/locked/permission)\n" + dashes +
           "a/b.txt | open /x/a/b.txt: permission denied\n\n" + "[Deleted/Missing] 2 files\n" +
           dashes + "gone1\ndir/gone2\n\n"},
      {"missing only",
       {0, 1, {}, {"x"}},
       "Files sent: 0, Files skipped: 1\n" + rule + "[Deleted/Missing] 1 files\n" + dashes +
           "x\n\n"},
      {"errors only",
       {3, 0, {"p | e"}, {}},
       "Files sent: 3, Files skipped: 0\n" + rule +
           "[Open Error] 1 files (virus/locked/permission)\n" + dashes + "p | e\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatSkipReport(c.report, when), head + c.body);
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SkipReport, PathAndFile) {
  EXPECT_EQ(SkipReportPath("/home/u"), "/home/u/quorvale-skip-report.txt");
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(SkipReportPath(""), "/var/tmp/quorvale-skip-report.txt");
  // An empty TMPDIR must fall back to /tmp, not yield a path at the root.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(SkipReportPath(""), "/tmp/quorvale-skip-report.txt");
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");

  base::TempDir tmp;
  std::string path = tmp.path() + "/r.txt";
  // A fixed umask makes the 0644 mode check independent of the calling environment.
  mode_t old_mask = umask(022);
  ASSERT_TRUE(WriteReportFile(path, "a much longer first report\n"));
  umask(old_mask);
  // A shorter second report over a longer one shows truncation; leftover tail bytes would fail the
  // comparison.
  ASSERT_TRUE(WriteReportFile(path, "second\n"));  // replaces, not appends
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "second\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The missing directory makes open fail, and the errno text is appended to the path.
  auto bad = WriteReportFile(tmp.path() + "/no/such/dir/r.txt", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "open " + tmp.path() + "/no/such/dir/r.txt: no such file or directory");
}

}  // namespace
}  // namespace quorvale::transfer
