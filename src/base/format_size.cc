/*
 * Picks the largest binary unit the byte count reaches and prints two decimals; counts under 1024,
 * negatives included, print as whole bytes.
 */
#include "base/format_size.h"

#include "base/format.h"

namespace quorvale::base {

std::string formatSize(int64_t bytes) {
  constexpr int64_t kKB = 1024;
  constexpr int64_t kMB = kKB * 1024;
  constexpr int64_t kGB = kMB * 1024;
  const double value = static_cast<double>(bytes);
  if (bytes >= kGB) return base::Format("%.2f GB", value / kGB);
  if (bytes >= kMB) return base::Format("%.2f MB", value / kMB);
  if (bytes < kKB) return base::Format("%d B", bytes);
  return base::Format("%.2f KB", value / kKB);
}

}  // namespace quorvale::base
