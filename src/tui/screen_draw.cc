#include "tui/screen_draw.h"

#include <curses.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <string_view>

namespace quorvale::tui {
namespace {

constexpr int kTabStop = 8;

attr_t AttributesOf(const TextLook& look) {
  attr_t a = A_NORMAL;
  if (look.bold) a |= A_BOLD;
  if (look.dim) a |= A_DIM;
  if (look.italic) a |= A_ITALIC;
  if (look.underline) a |= A_UNDERLINE;
  if (look.reverse) a |= A_REVERSE;
  return a;
}

// A colour the terminal can show: the palette's own, the nearest of 8 or 16,
// or the default (-1) where the library cannot keep the default.
int ColorFor(int color, bool defaultsAllowed, int fallback) {
  if (color < 0) return defaultsAllowed ? -1 : fallback;
  if (COLORS >= 256) return color;
  return ReduceColor(color, COLORS >= 16 ? 16 : 8);
}

}  // namespace

short ScreenPainter::PairFor(int fg, int bg) {
  if (!has_colors() || (fg < 0 && bg < 0)) return 0;
  const auto key = std::make_pair(fg, bg);
  if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
  // Pairs beyond what the terminal (or a short) holds draw in the default
  // colours; a screen of this program uses a few dozen at most.
  const int limit = std::min(COLOR_PAIRS, static_cast<int>(SHRT_MAX));
  if (nextPair_ >= limit) return 0;
  if (defaultColors_ < 0) defaultColors_ = use_default_colors() == OK ? 1 : 0;
  const bool defaults = defaultColors_ == 1;
  const short pair = nextPair_++;
  init_pair(pair, static_cast<short>(ColorFor(fg, defaults, COLOR_WHITE)),
            static_cast<short>(ColorFor(bg, defaults, COLOR_BLACK)));
  pairs_[key] = pair;
  return pair;
}

void ScreenPainter::DrawLine(int row, const std::string& line, int columns) {
  int column = 0;
  for (const StyledRun& run : ParseStyledLine(line)) {
    const attr_t attrs = AttributesOf(run.look);
    const short pair = PairFor(run.look.fg, run.look.bg);
    const std::u32string& text = run.text;
    for (size_t i = 0; i < text.size() && column < columns;) {
      if (text[i] == U'\t') {
        const int spaces = kTabStop - column % kTabStop;
        for (int k = 0; k < spaces && column < columns; ++k, ++column) {
          cchar_t cell;
          const wchar_t blank[] = {L' ', L'\0'};
          setcchar(&cell, blank, attrs, pair, nullptr);
          mvwadd_wch(stdscr, row, column, &cell);
        }
        ++i;
        continue;
      }
      // One cell: a character and the zero-width marks that follow it.
      wchar_t chars[CCHARW_MAX + 1] = {};
      int count = 0;
      const int width = wcwidth(static_cast<wchar_t>(text[i]));
      chars[count++] = static_cast<wchar_t>(text[i++]);
      while (i < text.size() && text[i] != U'\t' && wcwidth(static_cast<wchar_t>(text[i])) == 0) {
        if (count < CCHARW_MAX) chars[count++] = static_cast<wchar_t>(text[i]);
        ++i;
      }
      if (width <= 0) continue;  // nothing to show (or a mark with no base)
      if (column + width > columns) {
        column = columns;  // a wide character cut by the edge is left out
        break;
      }
      cchar_t cell;
      setcchar(&cell, chars, attrs, pair, nullptr);
      mvwadd_wch(stdscr, row, column, &cell);
      column += width;
    }
  }
}

void ScreenPainter::Draw(const std::string& view) {
  werase(stdscr);
  int rows = 0;
  int columns = 0;
  getmaxyx(stdscr, rows, columns);
  std::string_view rest = view;
  for (int row = 0; row < rows; ++row) {
    const size_t end = rest.find('\n');
    DrawLine(row, std::string(rest.substr(0, end)), columns);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  wnoutrefresh(stdscr);
  doupdate();
}

}  // namespace quorvale::tui
