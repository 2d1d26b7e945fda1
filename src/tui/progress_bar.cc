#include "tui/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tui/style.h"

namespace quorvale::tui {
namespace {

constexpr const char* kFilled = "█";
constexpr const char* kEmpty = "░";
constexpr int kEmptyColor = 239;

// The colour a fraction t (0..1) of the way from `from` to `to`, blended
// channel by channel.
uint32_t Blend(uint32_t from, uint32_t to, double t) {
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double a = (from >> shift) & 0xFF;
    const double b = (to >> shift) & 0xFF;
    const auto c = static_cast<uint32_t>(std::lround(a + (b - a) * t));
    out |= std::min<uint32_t>(c, 0xFF) << shift;
  }
  return out;
}

std::string Colored(int color, const std::string& cells) {
  return "\x1b[38;5;" + std::to_string(color) + "m" + cells + "\x1b[0m";
}

}  // namespace

std::string ProgressBar::ViewAs(double fraction) const {
  if (std::isnan(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);

  char percent[64];
  std::snprintf(percent, sizeof percent, percentFormat.c_str(), fraction * 100);
  const int barWidth = std::max(width - DisplayWidth(percent), 0);
  const int filled = static_cast<int>(std::lround(barWidth * fraction));

  // Cells of one colour share a styled run.
  std::string out;
  int runColor = -1;
  std::string run;
  auto addCell = [&](int color, const char* cell) {
    if (color != runColor && !run.empty()) {
      out += Colored(runColor, run);
      run.clear();
    }
    runColor = color;
    run += cell;
  };
  for (int i = 0; i < barWidth; ++i) {
    if (i < filled) {
      // The gradient spans the whole bar: a cell keeps its colour as the
      // bar fills up.
      const double t = barWidth > 1 ? double(i) / (barWidth - 1) : 0;
      addCell(NearestColor256(Blend(gradientFrom, gradientTo, t)), kFilled);
    } else {
      addCell(kEmptyColor, kEmpty);
    }
  }
  if (!run.empty()) out += Colored(runColor, run);
  return out + percent;
}

}  // namespace quorvale::tui
