/*
 * Tests ProgressBar::ViewAs by parsing its output back into coloured cells and the text after
 * them. It checks the glyphs, colours and cell counts, and the trailing percentage, for boundary,
 * out-of-range and NaN fractions. It also checks that a cell's gradient colour depends on its
 * position in the bar.
 */
#include "tui/progress_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tui/style.h"

namespace quorvale::tui {
namespace {

struct Cell {
  int color;
  std::string glyph;
};

// The bar's cells with the colour each is drawn in, and the text after them.
std::vector<Cell> Cells(const std::string& view, std::string* rest) {
  std::vector<Cell> cells;
  int color = -1;
  size_t i = 0;
  // A colour escape sets the colour for the cells that follow, and a reset clears it. Text met
  // while no colour is set is the percentage, so the loop stops and leaves that text in rest.
  while (i < view.size()) {
    if (view.compare(i, 7, "\x1b[38;5;") == 0) {
      size_t m = view.find('m', i);
      color = std::stoi(view.substr(i + 7, m - i - 7));
      i = m + 1;
    } else if (view.compare(i, 4, "\x1b[0m") == 0) {
      color = -1;
      i += 4;
    } else if (color >= 0) {
      cells.push_back({color, view.substr(i, 3)});  // both glyphs are 3 bytes
      i += 3;
    } else {
      break;
    }
  }
  *rest = view.substr(i);
  return cells;
}

TEST(ProgressBar, DrawsFilledAndEmptyCellsThenThePercentage) {
  struct Case {
    double fraction;
    std::string percent;
    int filled;
    int empty;
  };
  // The bar gets 50 columns minus the percentage's width. " 0.0000%" is 8 columns and leaves 42
  // cells; a 9-column percentage leaves 41, where 0.421234 × 41 ≈ 17.3 rounds to 17; " 100.0000%"
  // leaves 40.
  const Case cases[] = {
      {0, " 0.0000%", 0, 42},   {0.5, " 50.0000%", 21, 20},  // 41 cells, half rounded up
      {1, " 100.0000%", 40, 0}, {0.421234, " 42.1234%", 17, 24}, {-0.5, " 0.0000%", 0, 42},
      {7, " 100.0000%", 40, 0}, {NAN, " 0.0000%", 0, 42},
  };
  ProgressBar bar;
  const int from = NearestColor256(bar.gradientFrom);
  const int to = NearestColor256(bar.gradientTo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    const std::string view = bar.ViewAs(c.fraction);
    EXPECT_EQ(DisplayWidth(StripStyles(view)), 50);
    std::string rest;
    const auto cells = Cells(view, &rest);
    EXPECT_EQ(rest, c.percent);
    ASSERT_EQ(cells.size(), size_t(c.filled + c.empty));
    for (int i = 0; i < int(cells.size()); ++i) {
      SCOPED_TRACE(i);
      if (i < c.filled) {
        EXPECT_EQ(cells[i].glyph, "█");
        // Any gradient colour passes here, as long as it is not the empty-cell grey.
        EXPECT_NE(cells[i].color, 239);
      } else {
        EXPECT_EQ(cells[i].glyph, "░");
        EXPECT_EQ(cells[i].color, 239);
      }
    }
    if (c.filled > 0) {
      EXPECT_EQ(cells.front().color, from);
    }
    // Only a full bar reaches t = 1 at its last cell, so the end colour is checked only then.
    if (c.filled == int(cells.size())) {
      EXPECT_EQ(cells.back().color, to);
    }
  }
}

TEST(ProgressBar, GradientFollowsTheCellPosition) {
  ProgressBar bar;
  bar.gradientFrom = 0x000000;
  bar.gradientTo = 0xFFFFFF;
  std::string rest;
  const auto cells = Cells(bar.ViewAs(1), &rest);
  ASSERT_EQ(cells.size(), 40u);
  // With black and white as the ends, the first and last cells should map to the 256-colour cube's
  // black and white corners.
  EXPECT_EQ(cells.front().color, 16);
  EXPECT_EQ(cells.back().color, 231);
  EXPECT_EQ(cells[20].color, NearestColor256(0x838383));  // 20/39 of the way
  // A cell keeps its colour whatever the fraction.
  const auto half = Cells(bar.ViewAs(0.5), &rest);
  EXPECT_EQ(half[10].color, NearestColor256(0x454545));
  // Fractions 0.5 and 0.9 both print a 9-column percentage, so both bars have 41 cells and cell 10
  // gets the same t = 10/40.
  EXPECT_EQ(half[10].color, Cells(bar.ViewAs(0.9), &rest)[10].color);
}

}  // namespace
}  // namespace quorvale::tui
