// Transfer speed smoothed by an exponentially weighted moving average. One
// calculator per transfer, shared by everything that reports its progress.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/time.h"

namespace quorvale::transfer {

// Where a calculator reads the time; tests pass a fake clock.
using NowFunc = std::function<base::TimePoint()>;

class SpeedCalculator {
 public:
  // Samples closer together than this are ignored once the average runs.
  static constexpr double kMinSampleGap = 0.3;
  // The first sample needs at least this much time since creation.
  static constexpr double kMinFirstGap = 0.05;
  static constexpr double kKeep = 0.7;
  static constexpr double kNew = 0.3;

  explicit SpeedCalculator(NowFunc now = base::Clock::now);

  // Offers a new value of the transfer's byte counter; returns the smoothed
  // speed in bytes per second, truncated toward zero.
  int64_t Update(int64_t counter);
  // The current smoothed speed without taking a sample.
  int64_t Snapshot() const;

 private:
  const NowFunc now_;
  mutable std::mutex mu_;
  int64_t last_bytes_ = 0;
  base::TimePoint last_time_;
  double ewma_bps_ = 0;
  bool initialized_ = false;
};

// Seconds left at `speed` bytes per second, or -1 when the speed is too low
// (1024 B/s or less) to make a useful estimate.
int64_t RemainingSeconds(int64_t speed, int64_t total, int64_t counter);

}  // namespace quorvale::transfer
