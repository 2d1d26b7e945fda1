#include "tui/style.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wchar.h>

#include <string>

#include "tui/utf8.h"

namespace quorvale::tui {
namespace {

TEST(Style, RenderWritesOneStyledRunPerLine) {
  struct Case {
    std::string name;
    Style style;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bold", Style().Bold(), "x", "\x1b[1mx\x1b[0m"},
      {"foreground", Style().Foreground(39), "title", "\x1b[38;5;39mtitle\x1b[0m"},
      {"background only", Style().Background(236), "x", "\x1b[48;5;236mx\x1b[0m"},
      {"code: all three and two columns of padding",
       Style().Bold().Foreground(212).Background(236).Padding(0, 2), "123456",
       "\x1b[1;38;5;212;48;5;236m  123456  \x1b[0m"},
      {"multi-line", Style().Foreground(245), "a\nbc",
       "\x1b[38;5;245ma\x1b[0m\n\x1b[38;5;245mbc\x1b[0m"},
      {"empty line stays bare", Style().Foreground(245), "a\n\nb",
       "\x1b[38;5;245ma\x1b[0m\n\n\x1b[38;5;245mb\x1b[0m"},
      {"no style: text unchanged", Style(), "a\nb", "a\nb"},
      {"no style, padding only", Style().Padding(1, 1), "ab\nc", "    \n ab \n c \n    "},
      {"bold off again", Style().Bold().Bold(false).Foreground(1), "x", "\x1b[38;5;1mx\x1b[0m"},
      {"padding rows as wide as the widest line", Style().Background(236).Padding(1, 1), "中x\ny",
       "\x1b[48;5;236m     \x1b[0m\n"
       "\x1b[48;5;236m 中x \x1b[0m\n"
       "\x1b[48;5;236m y \x1b[0m\n"
       "\x1b[48;5;236m     \x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.Render(c.text), c.want);
  }
}

TEST(Style, StripStylesLeavesTheVisibleText) {
  Style code = Style().Bold().Foreground(212).Background(236).Padding(0, 2);
  EXPECT_EQ(StripStyles(code.Render("123456")), "  123456  ");
  EXPECT_EQ(StripStyles(Style().Foreground(245).Render("a\nb\n")), "a\nb\n");

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain 📁 text", "plain 📁 text"},
      {"\x1b[1;38;5;2mX\x1b[0m\x1b[2J\x1b[?25l", "X"},
      {"a\x1b[", "a"},    // unfinished at the end
      {"a\x1b[12", "a"},  // unfinished with parameters
      {"\x1b"
       "b",
       "\x1b"
       "b"},                   // a lone ESC is not a CSI sequence
      {"x\x1b[3\ny", "x\ny"},  // a line feed ends a broken sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripStyles(c.in), c.want);
  }
}

TEST(Style, DisplayWidthCountsTerminalColumns) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"  📁 Quorvale", 13},
      {"📤📥🚪📱💻📄📡✅❌", 18},
      {"中文", 4},
      {"ｆｕｌｌ", 8},       // fullwidth forms
      {"e\xCC\x81", 1},      // e + combining acute
      {"❤\xEF\xB8\x8F", 1},  // variation selector takes nothing
      {"👩\u200D💻", 4},       // the joiner takes nothing
      {"a\u200Bb", 2},       // zero-width space
      {"✓…⚠◉▸·—", 7},
      {"\x1b[1;38;5;212mab\x1b[0m", 2},
      {"\xFF"
       "a",
       2},               // a malformed byte is one column
      {"\xE4\xB8", 2},   // a cut character: each byte one column
      {"tab\there", 7},  // control characters take none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

// The terminal lays out text with the C library's width function; the two
// must agree on the characters the screens show.
TEST(Style, DisplayWidthAgreesWithTheCLibrary) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  locale_t previous = uselocale(utf8);
  const char* samples[] = {"✓",      "…",   "⚠", "◉", "▸", "·",  "—",  "中",       "📁",
                           "📤",      "📥",   "🚪", "📱", "💻", "📄",  "📡",  "✅",        "❌",
                           "↑",      "↓",   "█", "░", "é", "ｆ", "한", "\xCC\x81", "\xEF\xB8\x8F",
                           "\u200D", "🙂"};
  for (const char* s : samples) {
    SCOPED_TRACE(s);
    size_t pos = 0;
    const char32_t c = DecodeUtf8(s, pos);
    EXPECT_EQ(CharWidth(c), wcwidth(static_cast<wchar_t>(c)));
  }
  uselocale(previous);
  freelocale(utf8);
}

TEST(Style, NearestColor256PicksCubeOrGrey) {
  struct Case {
    uint32_t rgb;
    int want;
  };
  const Case cases[] = {
      {0x000000, 16},  {0xFFFFFF, 231}, {0xFF0000, 196}, {0x00FF00, 46},
      {0x0000FF, 21},  {0x878787, 102},  // exact cube grey beats the ramp
      {0x808080, 244},                   // ramp 128
      {0x080808, 232}, {0xEEEEEE, 255}, {0x22C55E, 41},  {0x10B981, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rgb);
    EXPECT_EQ(NearestColor256(c.rgb), c.want);
  }
}

TEST(Utf8, RoundTripAndMalformedInput) {
  const std::string text = "aé中📁";
  const std::u32string wide = ToUtf32(text);
  EXPECT_EQ(wide, U"aé中📁");
  EXPECT_EQ(ToUtf8(wide), text);
  // Overlong, surrogate, cut short: each bad byte becomes one U+FFFD.
  EXPECT_EQ(ToUtf32("\xC0\xAF"), U"\uFFFD\uFFFD");
  EXPECT_EQ(ToUtf32("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(ToUtf32("x\xF0\x9F"), U"x\uFFFD\uFFFD");
}

}  // namespace
}  // namespace quorvale::tui
