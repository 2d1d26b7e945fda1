/*
 * Builds SGR-styled strings and the helpers around them. Style collects an optional 256-colour
 * foreground and background, bold and padding through chainable setters. Render wraps each line
 * separately in one opening sequence and a reset. StripStyles drops escape sequences using
 * CsiLength. NearestColor256 maps an RGB value to the 6×6×6 cube or to the grey ramp, whichever is
 * closer.
 */
#include "tui/style.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tui/utf8.h"

namespace quorvale::tui {
namespace {

// "a\nb" gives "a" and "b"; a trailing newline gives a last empty line, and empty text gives one
// empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

Style& Style::Foreground(int color256) {
  fg_ = color256;
  return *this;
}

Style& Style::Background(int color256) {
  bg_ = color256;
  return *this;
}

Style& Style::Bold(bool on) {
  bold_ = on;
  return *this;
}

Style& Style::Padding(int rows, int columns) {
  // Negative counts become 0.
  padRows_ = std::max(rows, 0);
  padColumns_ = std::max(columns, 0);
  return *this;
}

std::string Style::Render(std::string_view text) const {
  std::string open;
  // With nothing set there is no opening sequence, so a style with only padding emits plain
  // spaces.
  if (bold_ || fg_ || bg_) {
    std::string params;
    auto add = [&params](const std::string& p) {
      if (!params.empty()) params += ';';
      params += p;
    };
    // The order is bold, foreground, background: bold with foreground 196 opens
    // "\x1b[1;38;5;196m".
    if (bold_) add("1");
    if (fg_) add("38;5;" + std::to_string(*fg_));
    if (bg_) add("48;5;" + std::to_string(*bg_));
    open = "\x1b[" + params + "m";
  }
  const std::string pad(padColumns_, ' ');
  // Each line is a run of its own so that a renderer drawing line by line
  // never carries a style past the end of a line.
  auto styled = [&](std::string_view line) {
    std::string run = pad;
    run += line;
    run += pad;
    // An empty run gets no escape sequence, so empty lines without padding stay empty.
    if (open.empty() || run.empty()) return run;
    return open + run + "\x1b[0m";
  };

  const auto lines = SplitLines(text);
  std::string out;
  if (padRows_ > 0) {
    int widest = 0;
    // Blank rows take the widest line's display width plus the column padding. Shorter lines are
    // not widened.
    for (auto line : lines) widest = std::max(widest, DisplayWidth(line));
    const std::string blank = styled(std::string(widest, ' '));
    for (int r = 0; r < padRows_; ++r) out += blank + "\n";
    for (auto line : lines) out += styled(line) + "\n";
    // The last blank row gets no newline, just as the unpadded path ends without one.
    for (int r = 0; r < padRows_; ++r) {
      out += blank;
      if (r + 1 < padRows_) out += "\n";
    }
    return out;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += styled(lines[i]);
  }
  return out;
}

std::string StripStyles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A nonzero length skips the whole sequence; otherwise the byte is copied.
    if (size_t n = CsiLength(text, i)) {
      i += n;
      continue;
    }
    out += text[i++];
  }
  return out;
}

int NearestColor256(uint32_t rgb) {
  const int r = (rgb >> 16) & 0xFF;
  const int g = (rgb >> 8) & 0xFF;
  const int b = rgb & 0xFF;
  auto distance = [&](int cr, int cg, int cb) {
    return (r - cr) * (r - cr) + (g - cg) * (g - cg) + (b - cb) * (b - cb);
  };
  static constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};
  // The nearest cube colour is the nearest level in each channel.
  auto nearestLevel = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      // Strict < keeps the lower level on ties: 115 lies 20 from both 95 and 135 and maps to 95.
      if (std::abs(v - kCubeLevels[i]) < std::abs(v - kCubeLevels[best])) {
        best = i;
      }
    }
    return best;
  };
  const int ri = nearestLevel(r), gi = nearestLevel(g), bi = nearestLevel(b);
  // The cube index: 16 + 36r + 6g + b for level indexes 0..5.
  int best = 16 + 36 * ri + 6 * gi + bi;
  int bestDistance = distance(kCubeLevels[ri], kCubeLevels[gi], kCubeLevels[bi]);
  for (int k = 0; k < 24; ++k) {
    // Grey k is 8 + 10k (8..238) at index 232 + k, and strict < keeps the cube colour on ties. For
    // 0x808080 the cube gives 135 per channel at distance 147, while grey 12 is 128 at distance 0,
    // so the result is 244.
    const int grey = 8 + 10 * k;
    const int d = distance(grey, grey, grey);
    if (d < bestDistance) {
      best = 232 + k;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace quorvale::tui
