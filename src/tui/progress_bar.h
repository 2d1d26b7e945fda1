// A progress bar drawn for a given fraction: filled cells coloured along a
// gradient, empty cells, then the percentage.
#pragma once

#include <cstdint>
#include <string>

namespace quorvale::tui {

class ProgressBar {
 public:
  int width = 50;                 // columns, the percentage included
  uint32_t gradientFrom = 0x22C55E;
  uint32_t gradientTo = 0x10B981;
  std::string percentFormat = " %.4f%%";

  // fraction is clamped to 0..1; the percentage is fraction × 100.
  std::string ViewAs(double fraction) const;
};

}  // namespace quorvale::tui
