/*
 * Checks the path helpers against tables of rooted, relative, empty and ".."-bearing inputs. It
 * also checks that AbsPath resolves relative input against the real working directory.
 */
#include "transfer/scan_paths.h"

#include <gtest/gtest.h>

namespace quorvale::transfer {
namespace {

TEST(ScanPaths, CleanParentBaseJoin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* parent;
    const char* base;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"/a/b/", "/a/b", "/a/b", "b"},
      {"/a/b", "/a/b", "/a", "b"},
      {"//a//b/./c/..", "/a/b", "/a/b/c", ".."},
      {"/../x", "/x", "/", "x"},
      {"a/../../b", "../b", "a/../..", "b"},
      {"photos", "photos", ".", "photos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    // The parent column is cleaned before comparing, so it can be written in raw form such as
    // "a/../..".
    EXPECT_EQ(ParentDir(c.in), CleanPath(c.parent));
    // BaseName works on the raw text, so "//a//b/./c/.." yields "..".
    EXPECT_EQ(BaseName(c.in), c.base);
  }
  EXPECT_EQ(JoinPath("/home/u", "photos/a.jpg"), "/home/u/photos/a.jpg");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("/tmp/", ""), "/tmp");
}

TEST(ScanPaths, RelPath) {
  struct Case {
    const char* base;
    const char* target;
    std::optional<std::string> want;
  };
  // The last two cases give nothing: the first mixes a relative and a rooted path, the second has
  // a base starting with "..".
  const Case cases[] = {
      {"/home/u", "/home/u/photos", "photos"},
      {"/home/u", "/home/u/photos/a.jpg", "photos/a.jpg"},
      {"/home/u", "/home/u", "."},
      {"/", "/etc", "etc"},
      {"/a/b", "/a/c/d", "../c/d"},
      {"/a/b/c", "/x", "../../../x"},
      {"/a/b", "/a", ".."},
      {"a", "/a", std::nullopt},
      {"../a", "b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    EXPECT_EQ(RelPath(c.base, c.target), c.want);
  }
}

TEST(ScanPaths, AbsPathUsesWorkingDirectory) {
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // "x/../y" cleans to "y", so the result is the working directory joined with "y".
  EXPECT_EQ(*abs, JoinPath(cwd, "y"));
  EXPECT_EQ(*AbsPath("/a/./b/"), "/a/b");
}

}  // namespace
}  // namespace quorvale::transfer
