/*
 * Checks sanitizePath against a table of fixed inputs and against many random inputs built from
 * characters that stress its rules. sanitizeWindowsPath is also checked on its own.
 */
#include "transfer/sanitize.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvale::transfer {
namespace {

TEST(SanitizePathTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Backslash is not a separator here, so "a\\..\\b" passes through whole. Bytes 0x7f and above
  // are kept, since only bytes below 32 are removed.
  const std::vector<Case> cases = {
      {"../../etc/passwd", "etc/passwd"},
      {"/abs/file.txt", "abs/file.txt"},
      {"dir/CON.txt", "dir/CON.txt_"},
      {"a:b?.txt", "a_b_.txt"},
      {"<>:\"|?*", "_______"},
      {"dir/name. ", "dir/name"},
      {"name . .", "name"},
      {"con", "con_"},
      {"Aux", "Aux_"},
      {"x/nul.tar.gz", "x/nul.tar.gz_"},
      {"COM1.log", "COM1.log_"},
      {"lpt9", "lpt9_"},
      {"COM10", "COM10"},
      {"LPT0", "LPT0"},
      {"CONSOLE", "CONSOLE"},
      {" CON ", "CON_"},
      {"CON .", "CON_"},
      {"a\x01"
       "b\tc/d\n",
       "abc/d"},
      {"./x/./y", "x/y"},
      {"a//b///c", "a/b/c"},
      {"a/.../b/....", "a/b"},
      {". ./x", "x"},
      {"  spaced name  /f", "spaced name/f"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},
      {"\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x95 a.txt",
       "\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x95 a.txt"},
      {"a\\..\\b", "a\\..\\b"},
      {"del\x7f", "del\x7f"},
      {"bad\xff", "bad\xff"},
      {"", ""},
      {"..", ""},
      {"/", ""},
      {"../..", ""},
      {"ok/file.txt", "ok/file.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(sanitizePath(c.in), c.want);
  }
}

TEST(SanitizePathTest, WindowsCharactersOnly) {
  // Only the seven forbidden characters change; "..", "/" and the backslash are left as they are.
  EXPECT_EQ(sanitizeWindowsPath("../a<b>c:d\"e|f?g*h\\i"), "../a_b_c_d_e_f_g_h\\i");
}

// Whatever a sender writes, the result stays a plain relative path.
TEST(SanitizePathTest, RandomInputsStayConfined) {
  // Dots, slashes, spaces, a tab, a control byte, a colon, letters from reserved names, a
  // backslash and some non-ASCII bytes, so random strings often form "..", empty segments and
  // device names.
  const std::string alphabet = std::string("./ \t\x01.:CONaux\\") + "\xC2\xA0" + "\xff";
  // A fixed seed makes every round repeat exactly, so a failing input printed by SCOPED_TRACE can
  // be rerun.
  std::mt19937 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    // Lengths run from 0 to 23 bytes.
    int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) in.push_back(alphabet[rng() % alphabet.size()]);
    std::string out = sanitizePath(in);
    SCOPED_TRACE(testing::PrintToString(in) + " -> " + testing::PrintToString(out));
    ASSERT_FALSE(out.starts_with("/"));
    ASSERT_FALSE(out.ends_with("/"));
    ASSERT_EQ(out.find("//"), std::string::npos);
    std::string_view rest = out;
    while (!rest.empty()) {
      auto seg = rest.substr(0, rest.find('/'));
      ASSERT_NE(seg, "..");
      ASSERT_NE(seg, ".");
      for (char c : seg) ASSERT_GE(static_cast<unsigned char>(c), 32u);
      // std::min keeps the last segment, which has no "/" after it, from removing one byte past
      // the end.
      rest.remove_prefix(std::min(rest.size(), seg.size() + 1));
    }
  }
}

}  // namespace
}  // namespace quorvale::transfer
