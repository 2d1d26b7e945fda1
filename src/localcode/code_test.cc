/*
 * Tests the six-digit pairing code in two ways: GenerateFrom with a scripted source that counts
 * its draws, and Generate with real randomness. The scripted cases show that each four-byte draw
 * is reduced modulo one million and zero-padded. A draw at or above 4294000000 is drawn again, and
 * an exhausted source is an error rather than a code of zeros.
 */
#include "localcode/code.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvale::localcode {
namespace {

// Serves the given 32-bit values big-endian, one per draw.
RandomSource Script(std::vector<uint32_t> values, int* draws) {
  return [values, draws](uint8_t* buf, size_t len) {
    // A request for anything but four bytes, or a draw past the end of the script, fails; the
    // tests can therefore count the draws and also get a source that fails.
    if (len != 4 || *draws >= static_cast<int>(values.size())) return false;
    const uint32_t v = values[(*draws)++];
    buf[0] = v >> 24;
    buf[1] = v >> 16;
    buf[2] = v >> 8;
    buf[3] = v;
    return true;
  };
}

TEST(CodeTest, DrawsAreReducedPaddedAndRejectedAboveTheLastFullRange) {
  struct Case {
    std::vector<uint32_t> draws;
    std::string want;
    int used;
  };
  // 4294000000 is the end of the last whole range of 10^6 below 2^32. {4294000000, 7} rejects the
  // first draw and gives "000007" after two draws; 0xFFFFFFFF twice costs two draws before 123456.
  const std::vector<Case> cases = {
      {{42}, "000042", 1},
      {{0}, "000000", 1},
      {{999999}, "999999", 1},
      {{1000000}, "000000", 1},
      {{4293999999u}, "999999", 1},     // last value of the last full range
      {{4294000000u, 7}, "000007", 2},  // first value past it is drawn again
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 123456}, "123456", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    int used = 0;
    auto code = GenerateFrom(Script(c.draws, &used));
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, c.want);
    EXPECT_EQ(used, c.used);
  }
}

TEST(CodeTest, FailingSourceIsAnErrorNotZeros) {
  int used = 0;
  auto code = GenerateFrom(Script({}, &used));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "no random bytes for the pairing code");
}

TEST(CodeTest, GenerateGivesSixDigitsThatVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = Generate();
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
    seen.insert(code);
  }
  // With 10^6 possible codes, 200 draws expect about 0.02 collisions, so more than ten would point
  // to a broken source.
  EXPECT_GT(seen.size(), 190u);  // collisions among 200 of 10^6 are rare
}

}  // namespace
}  // namespace quorvale::localcode
