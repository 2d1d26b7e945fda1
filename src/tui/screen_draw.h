// Draws View text on the terminal library's screen: lines split at "\n",
// SGR styles drawn as attributes and colour pairs, wide characters in two
// cells, everything past the screen's edges clipped. Loop thread only.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "tui/styled_text.h"

namespace quorvale::tui {

class ScreenPainter {
 public:
  // Replaces the whole screen with `view` and shows it.
  void Draw(const std::string& view);

 private:
  // The colour pair for a foreground and background (made on first use).
  short PairFor(int fg, int bg);
  void DrawLine(int row, const std::string& line, int columns);

  std::map<std::pair<int, int>, short> pairs_;
  short nextPair_ = 1;
  int defaultColors_ = -1;  // whether -1 (the terminal's own) is allowed; -1 = not asked yet
};

}  // namespace quorvale::tui
