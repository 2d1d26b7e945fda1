// Splits a line of View text into runs of characters that share one look,
// reading the SGR escape sequences ("\x1b[...m") the styles write. Other
// escape sequences and control characters are dropped: nothing in the text
// reaches the terminal as a command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvale::tui {

struct TextLook {
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  bool reverse = false;
  int fg = -1;  // 0..255, -1 = the terminal's default
  int bg = -1;

  bool operator==(const TextLook&) const = default;
};

struct StyledRun {
  TextLook look;
  std::u32string text;  // invalid UTF-8 becomes U+FFFD; tabs are kept
};

// The runs of one line (no "\n" in it), empty runs left out.
std::vector<StyledRun> ParseStyledLine(std::string_view line);

// A colour of the 256-colour palette drawn with only `available` colours
// (8 or 16): the nearest of them.
int ReduceColor(int color256, int available);

}  // namespace quorvale::tui
