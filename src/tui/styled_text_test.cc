/*
 * Checks that ParseStyledLine splits lines into runs with the expected looks and text, drops other
 * sequences and controls, and maps true colour through NearestColor256. It also checks that
 * ReduceColor picks the nearest of 8 or 16 colours.
 */
#include "tui/styled_text.h"

#include <gtest/gtest.h>

#include "tui/style.h"

namespace quorvale::tui {
namespace {

// Builds an expected look; only "bold", "reverse" and "underline" set a flag, and any other name
// is ignored.
TextLook Look(std::initializer_list<const char*> flags, int fg = -1, int bg = -1) {
  TextLook look;
  for (std::string f : flags) {
    if (f == "bold") look.bold = true;
    if (f == "reverse") look.reverse = true;
    if (f == "underline") look.underline = true;
  }
  look.fg = fg;
  look.bg = bg;
  return look;
}

TEST(ParseStyledLine, ReadsTheSgrSequencesOfStyles) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<StyledRun> runs;
  } const cases[] = {
      {"plain", "hello", {{Look({}), U"hello"}}},
      {"bold colours and reset",
       "a\x1b[1;38;5;212;48;5;236mbc\x1b[0md",
       {{Look({}), U"a"}, {Look({"bold"}, 212, 236), U"bc"}, {Look({}), U"d"}}},
      {"bold off and reverse",
       "\x1b[1mx\x1b[22;7my\x1b[27mz",
       {{Look({"bold"}), U"x"}, {Look({"reverse"}), U"y"}, {Look({}), U"z"}}},
      {"default colours",
       "\x1b[38;5;1;48;5;2mx\x1b[39my\x1b[49mz",
       {{Look({}, 1, 2), U"x"}, {Look({}, -1, 2), U"y"}, {Look({}), U"z"}}},
      {"empty parameters reset", "\x1b[1mx\x1b[my", {{Look({"bold"}), U"x"}, {Look({}), U"y"}}},
      {"basic and bright colours", "\x1b[31;102mx", {{Look({}, 1, 10), U"x"}}},
      {"underline", "\x1b[4mx\x1b[24my", {{Look({"underline"}), U"x"}, {Look({}), U"y"}}},
      {"wide characters", "\xE6\x97\xA5\xE6\x9C\xAC", {{Look({}), U"\u65E5\u672C"}}},
      {"invalid UTF-8", "a\xC3(\xFF", {{Look({}), U"a\uFFFD(\uFFFD"}}},
      {"overlong form", "\xC0\xAF", {{Look({}), U"\uFFFD\uFFFD"}}},
      {"other sequences and controls dropped",
       "a\x1b[2Jb\x1b]0;title\x07"
       "c\rd\x1b(Be",
       {{Look({}), U"abcde"}}},
      {"unfinished sequence at the end", "ab\x1b[1;3", {{Look({}), U"ab"}}},
      {"bad colour index ignored", "\x1b[38;5;300mx", {{Look({}), U"x"}}},
      {"tab kept", "a\tb", {{Look({}), U"a\tb"}}},
      {"only styles", "\x1b[1m\x1b[0m", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StyledRun> runs = ParseStyledLine(c.line);
    // The sizes are asserted first, so the loop below never indexes past either list.
    ASSERT_EQ(runs.size(), c.runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(runs[i].text, c.runs[i].text);
      EXPECT_EQ(runs[i].look, c.runs[i].look);
    }
  }
}

// 38;2 and 48;2 are read in one sequence, so the first colour must consume exactly four entries.
TEST(ParseStyledLine, TrueColourBecomesThePaletteColour) {
  const std::vector<StyledRun> runs = ParseStyledLine("\x1b[38;2;255;255;255;48;2;0;0;0mx");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].look.fg, NearestColor256(0xFFFFFF));
  EXPECT_EQ(runs[0].look.bg, NearestColor256(0x000000));
}

// Worked cases: 15 of 8 takes the bright-to-normal step to 7; 244 of 16 is grey 0x808080, nearest
// to base entry 8 (0x7F7F7F); 232 of 16 is 0x080808, nearest to black at 0.
TEST(ReduceColor, NearestOfTheColoursThereAre) {
  struct Case {
    int color;
    int available;
    int want;
  } const cases[] = {
      {-1, 8, -1},  {3, 8, 3},    {9, 16, 9},   {9, 8, 1},   {15, 8, 7},
      {196, 16, 9}, {196, 8, 1},  {46, 16, 10}, {21, 16, 4}, {232, 16, 0},
      {255, 16, 7}, {244, 16, 8}, {16, 8, 0},   {231, 8, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.color) + " of " + std::to_string(c.available));
    EXPECT_EQ(ReduceColor(c.color, c.available), c.want);
  }
}

}  // namespace
}  // namespace quorvale::tui
