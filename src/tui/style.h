// Styled text: 256-colour foreground and background, bold and padding,
// written as SGR escape sequences ("\x1b[...m") that the loop's renderer
// draws and StripStyles removes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::tui {

class Style {
 public:
  Style& Foreground(int color256);
  Style& Background(int color256);
  Style& Bold(bool on = true);
  // Blank rows above and below, blank columns left and right (drawn in the
  // style's background).
  Style& Padding(int rows, int columns);

  // The text in this style; every line of a text with "\n" is styled on
  // its own, and the sequence ends with a reset.
  std::string Render(std::string_view text) const;

 private:
  std::optional<int> fg_;
  std::optional<int> bg_;
  bool bold_ = false;
  int padRows_ = 0;
  int padColumns_ = 0;
};

// The text without its SGR escape sequences.
std::string StripStyles(std::string_view text);

// Terminal columns of UTF-8 text (escape sequences not counted): wide and
// emoji characters take two, combining marks and zero-width characters none.
int DisplayWidth(std::string_view text);
// Columns of one character: 0, 1 or 2 (control characters 0).
int CharWidth(char32_t c);

// The nearest colour of the 256-colour palette (cube and grey ramp) to a
// 0xRRGGBB colour.
int NearestColor256(uint32_t rgb);

}  // namespace quorvale::tui
