/*
 * Smooths transfer speed with an exponential average under a mutex. The first sample needs 0.05 s
 * and some progress; later ones need 0.3 s. For example, an average of 1000 B/s and a new rate of
 * 2000 B/s give 0.7·1000 + 0.3·2000 = 1300.
 */
#include "transfer/speed_calc.h"

#include <chrono>

namespace quorvale::transfer {

SpeedCalculator::SpeedCalculator(NowFunc now) : now_(std::move(now)), last_time_(now_()) {}

int64_t SpeedCalculator::Update(int64_t counter) {
  std::lock_guard lock(mu_);
  base::TimePoint now = now_();
  double dt = std::chrono::duration<double>(now - last_time_).count();
  int64_t delta = counter - last_bytes_;
  // A counter moving backward counts as no progress.
  if (delta < 0) delta = 0;
  if (initialized_) {
    // A sample too soon leaves the baseline in place, so the next gap is measured from the last
    // sample taken.
    if (dt < kMinSampleGap) return static_cast<int64_t>(ewma_bps_);
    ewma_bps_ = kKeep * ewma_bps_ + kNew * (static_cast<double>(delta) / dt);
  } else {
    if (dt < kMinFirstGap || delta == 0) return 0;
    ewma_bps_ = static_cast<double>(delta) / dt;
    initialized_ = true;
  }
  last_bytes_ = counter;
  last_time_ = now;
  return static_cast<int64_t>(ewma_bps_);
}

int64_t SpeedCalculator::Snapshot() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(ewma_bps_);
}

int64_t RemainingSeconds(int64_t speed, int64_t total, int64_t counter) {
  if (speed <= 1024) return -1;
  int64_t left = total - counter;
  // 10240 bytes left at 2048 B/s give 5. A counter past the total gives 0.
  return left > 0 ? left / speed : 0;
}

}  // namespace quorvale::transfer
