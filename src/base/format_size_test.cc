/*
 * Table test of formatSize at unit edges. Zero, negatives and INT64_MIN stay in bytes, and 1048575
 * prints as 1024.00 KB because the unit is chosen from the count before rounding.
 */
#include "base/format_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quorvale::base {
namespace {

TEST(FormatSizeTest, UnitsAndBoundaries) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // rounds up but stays in KB
      {1048576, "1.00 MB"},
      {5 * 1048576 + 524288, "5.50 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {int64_t{3} << 40, "3072.00 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatSize(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace quorvale::base
