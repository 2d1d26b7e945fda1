/*
 * Tests SpeedCalculator against a FakeClock that moves only when a test advances it, so every rate
 * is exact. A rate is the counter's progress divided by the seconds since the last accepted
 * sample, or since creation for the first one. Later rates are blended 0.7 old to 0.3 new.
 * RemainingSeconds turns a speed, total and counter into whole seconds, or -1 when unknown.
 */
#include "transfer/speed_calc.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvale::transfer {
namespace {

using std::chrono::milliseconds;

class FakeClock {
 public:
  // Starts an hour past the zero time point, so no reading equals a default-constructed TimePoint.
  base::TimePoint now = base::TimePoint() + std::chrono::hours(1);
  NowFunc Func() {
    // The lambda holds this, so the clock must outlive every calculator built from Func().
    return [this] { return now; };
  }
  void Advance(base::Duration d) { now += d; }
};

TEST(SpeedCalculator, FirstSampleRules) {
  FakeClock clock;
  SpeedCalculator calc(clock.Func());
  // Too soon after creation: ignored, nothing starts.
  clock.Advance(milliseconds(40));
  EXPECT_EQ(calc.Update(1000), 0);
  // No progress yet: ignored too.
  clock.Advance(milliseconds(60));
  EXPECT_EQ(calc.Update(0), 0);
  EXPECT_EQ(calc.Snapshot(), 0);
  // Accepted unchanged: 1000 bytes over the 0.2 s since creation.
  clock.Advance(milliseconds(100));
  EXPECT_EQ(calc.Update(1000), 5000);
  EXPECT_EQ(calc.Snapshot(), 5000);
}

TEST(SpeedCalculator, CloseSamplesIgnoredAndAverageSmoothed) {
  FakeClock clock;
  SpeedCalculator calc(clock.Func());
  clock.Advance(milliseconds(500));
  ASSERT_EQ(calc.Update(10000), 20000);
  // 0.1 s later: same value, and the sample time stays where it was.
  clock.Advance(milliseconds(100));
  EXPECT_EQ(calc.Update(50000), 20000);
  clock.Advance(milliseconds(100));
  EXPECT_EQ(calc.Update(50000), 20000);
  // 0.4 s after the accepted sample: instant = 40000 / 0.4 = 100000.
  clock.Advance(milliseconds(200));
  // (50000 - 10000) / 0.4 = 100000, blended with 20000 gives 44000.
  EXPECT_EQ(calc.Update(50000), static_cast<int64_t>(0.7 * 20000 + 0.3 * 100000));
}

TEST(SpeedCalculator, FallingCounterDecaysAndTruncates) {
  FakeClock clock;
  SpeedCalculator calc(clock.Func());
  clock.Advance(milliseconds(300));
  ASSERT_EQ(calc.Update(1000), 3333);  // 3333.33 truncated
  clock.Advance(milliseconds(300));
  // The counter fell, so the average is only scaled by 0.7: 0.7 × 3333.33 = 2333, computed from
  // the untruncated average.
  EXPECT_EQ(calc.Update(500), static_cast<int64_t>(0.7 * (1000 / 0.3)));
  clock.Advance(milliseconds(300));
  // Scaled again: 0.49 × 3333.33 = 1633.
  EXPECT_EQ(calc.Update(400), static_cast<int64_t>(0.49 * (1000 / 0.3)));
}

TEST(RemainingSeconds, Table) {
  struct Case {
    const char* name;
    int64_t speed, total, counter, want;
  };
  const Case cases[] = {
      {"no speed", 0, 1000, 0, -1},
      {"exactly 1024 is unknown", 1024, 1 << 20, 0, -1},
      {"1025 gives a number", 1025, 10250, 0, 10},
      {"whole seconds, rounded down", 2000, 10000, 1000, 4},
      {"done", 5000, 10000, 10000, 0},
      {"counter beyond total", 5000, 10000, 12000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemainingSeconds(c.speed, c.total, c.counter), c.want);
  }
}

}  // namespace
}  // namespace quorvale::transfer
