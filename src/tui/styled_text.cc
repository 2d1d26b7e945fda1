/*
 * Turns one line of styled text into runs of characters that share a look, and maps palette
 * colours onto 8- or 16-colour sets. ParseStyledLine walks the bytes and hands each ESC to
 * SkipEscape. Sequences ending in 'm' are read by SgrParams and applied by ApplySgr to one running
 * TextLook. ReduceColor compares RGB values from a table that Palette builds.
 */
#include "tui/styled_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "tui/style.h"
#include "tui/utf8.h"

namespace quorvale::tui {
namespace {

// The numbers of an SGR parameter list; an empty field counts as 0.
std::vector<int> SgrParams(std::string_view params) {
  // Example: "1;;38" gives {1, 0, 38} and "" gives {0}, which is why a bare ESC [ m resets the
  // look; bytes other than digits and separators are skipped.
  std::vector<int> out;
  int value = 0;
  for (char c : params) {
    if (c == ';' || c == ':') {
      out.push_back(value);
      value = 0;
    } else if (c >= '0' && c <= '9') {
      // Growth stops once the value reaches 100000, so a long run of digits cannot overflow int.
      if (value < 100000) value = value * 10 + (c - '0');
    }
  }
  out.push_back(value);
  return out;
}

// An extended colour at params[i] (after 38 or 48): "5;n" or "2;r;g;b".
// Advances i past what it used; -2 when the form is unknown.
int ExtendedColor(const std::vector<int>& params, size_t& i) {
  // i points just past the 38 or 48. "5;n" uses two entries even when n is out of range, so the
  // rest of the list is still read; 38;5;300 leaves the colour as it was.
  if (i + 1 < params.size() && params[i] == 5) {
    const int n = params[i + 1];
    i += 2;
    return n >= 0 && n <= 255 ? n : -2;
  }
  if (i + 3 < params.size() && params[i] == 2) {
    // Each channel keeps only its low 8 bits, and the result is mapped to a 256-colour index, so a
    // TextLook never holds a true colour.
    const auto channel = [&](size_t k) { return static_cast<uint32_t>(params[k] & 0xFF); };
    const uint32_t rgb = channel(i + 1) << 16 | channel(i + 2) << 8 | channel(i + 3);
    i += 4;
    return NearestColor256(rgb);
  }
  // An unknown or short form ends the parsing of the whole list.
  i = params.size();
  return -2;
}

void ApplySgr(TextLook& look, std::string_view paramText) {
  const std::vector<int> params = SgrParams(paramText);
  for (size_t i = 0; i < params.size();) {
    const int p = params[i++];
    if (p == 0) {
      look = TextLook{};
    } else if (p == 1) {
      look.bold = true;
    } else if (p == 2) {
      look.dim = true;
    } else if (p == 3) {
      look.italic = true;
    } else if (p == 4) {
      look.underline = true;
    } else if (p == 7) {
      look.reverse = true;
    } else if (p == 22) {
      // 22 clears dim as well as bold.
      look.bold = look.dim = false;
    } else if (p == 23) {
      look.italic = false;
    } else if (p == 24) {
      look.underline = false;
    } else if (p == 27) {
      look.reverse = false;
    } else if (p >= 30 && p <= 37) {
      look.fg = p - 30;
    } else if (p >= 40 && p <= 47) {
      look.bg = p - 40;
    } else if (p >= 90 && p <= 97) {
      look.fg = p - 90 + 8;
    } else if (p >= 100 && p <= 107) {
      look.bg = p - 100 + 8;
    } else if (p == 39) {
      look.fg = -1;
    } else if (p == 49) {
      look.bg = -1;
    } else if (p == 38 || p == 48) {
      const int color = ExtendedColor(params, i);
      if (color != -2) (p == 38 ? look.fg : look.bg) = color;
    }
  }
}

// The end of the escape sequence starting at s[i] == ESC; for a CSI
// sequence also its final byte and parameters.
size_t SkipEscape(std::string_view s, size_t i, char& final, std::string_view& params) {
  final = 0;
  if (i + 1 >= s.size()) return s.size();
  if (s[i + 1] == ']') {
    // An operating-system command runs to BEL or ESC backslash.
    for (size_t k = i + 2; k < s.size(); ++k) {
      if (s[k] == '\x07') return k + 1;
      if (s[k] == 0x1B && k + 1 < s.size() && s[k + 1] == '\\') return k + 2;
    }
    return s.size();
  }
  if (s[i + 1] != '[') {
    // ESC, intermediate bytes, one final byte (charset selection and such).
    size_t k = i + 1;
    // Example: for ESC ( B, '(' is an intermediate byte and 'B' the final, so three bytes are
    // skipped; final stays 0 and the caller applies nothing.
    while (k < s.size() && static_cast<unsigned char>(s[k]) >= 0x20 &&
           static_cast<unsigned char>(s[k]) <= 0x2F)
      ++k;
    return std::min(k + 1, s.size());
  }
  size_t k = i + 2;
  while (k < s.size() && static_cast<unsigned char>(s[k]) >= 0x20 &&
         static_cast<unsigned char>(s[k]) <= 0x3F)
    ++k;
  while (k < s.size() && static_cast<unsigned char>(s[k]) >= 0x20 &&
         static_cast<unsigned char>(s[k]) <= 0x2F)
    ++k;
  // An unfinished sequence runs to the end of the line with final 0, so "ab\x1b[1;3" applies no
  // style.
  if (k >= s.size()) return s.size();
  final = s[k];
  params = s.substr(i + 2, k - (i + 2));
  return k + 1;
}

std::array<uint32_t, 256> Palette() {
  std::array<uint32_t, 256> p{};
  const uint32_t base16[16] = {0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD,
                               0x00CDCD, 0xE5E5E5, 0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00,
                               0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  for (int i = 0; i < 16; ++i) p[i] = base16[i];
  const uint32_t level[6] = {0, 95, 135, 175, 215, 255};
  // Entries 16 to 231 form a 6x6x6 cube: index 196 is 16+180, giving levels 180/36=5, 180/6%6=0
  // and 180%6=0, that is 0xFF0000. Entries 232 to 255 are greys 8+10*i, from 0x080808 up to
  // 0xEEEEEE.
  for (int i = 0; i < 216; ++i)
    p[16 + i] = level[i / 36] << 16 | level[i / 6 % 6] << 8 | level[i % 6];
  for (int i = 0; i < 24; ++i) {
    const uint32_t g = 8 + 10 * i;
    p[232 + i] = g << 16 | g << 8 | g;
  }
  return p;
}

}  // namespace

std::vector<StyledRun> ParseStyledLine(std::string_view line) {
  std::vector<StyledRun> runs;
  TextLook look;
  const auto append = [&](char32_t cp) {
    // A run starts only when a character arrives under a changed look, so style changes with no
    // text after them make no run.
    if (runs.empty() || !(runs.back().look == look)) runs.push_back(StyledRun{look, {}});
    runs.back().text += cp;
  };
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1B) {
      char final = 0;
      std::string_view params;
      const size_t next = SkipEscape(line, i, final, params);
      if (final == 'm') ApplySgr(look, params);
      i = next;
      continue;
    }
    const char32_t cp = DecodeUtf8(line, i);
    // Of the control characters, only the tab is kept; DecodeUtf8 has already advanced i.
    if (cp == '\t') {
      append(cp);
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      continue;  // control characters are no text
    } else {
      append(cp);
    }
  }
  return runs;
}

int ReduceColor(int color256, int available) {
  // The default colour (-1) and colours the terminal has pass through.
  if (color256 < 0 || color256 < available) return color256;
  // Here color256 is 8 to 15 and 8 colours are available: 15 gives 7.
  if (color256 < 16 && available == 8) return color256 - 8;  // bright to normal
  static const std::array<uint32_t, 256> palette = Palette();
  const auto distance = [](uint32_t a, uint32_t b) {
    long d = 0;
    for (int shift : {16, 8, 0}) {
      const long x =
          static_cast<long>((a >> shift) & 0xFF) - static_cast<long>((b >> shift) & 0xFF);
      d += x * x;
    }
    return d;
  };
  const uint32_t want = palette[color256 & 0xFF];
  int best = 0;
  long bestDistance = std::numeric_limits<long>::max();
  // Nearest by squared RGB distance among at most the first 16 entries; only a strictly smaller
  // distance replaces best, so ties keep the lower index. Example: 196 with 16 available is
  // 0xFF0000, an exact match at index 9.
  for (int i = 0; i < available && i < 16; ++i) {
    const long d = distance(want, palette[i]);
    if (d < bestDistance) best = i, bestDistance = d;
  }
  return best;
}

}  // namespace quorvale::tui
