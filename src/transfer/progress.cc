#include "transfer/progress.h"

namespace quorvale::transfer {

FileProgressReporter::FileProgressReporter(ProgressCallback callback, SpeedCalculator& calc,
                                           FileProgress file, base::Duration period)
    : callback_(std::move(callback)), calc_(calc), file_(std::move(file)), period_(period) {
  if (!callback_) {
    stopped_ = true;  // nothing to report, ever
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
}

FileProgressReporter::~FileProgressReporter() { Stop(); }

void FileProgressReporter::Stop() {
  if (stopped_) return;
  stopped_ = true;
  thread_.request_stop();
  thread_.join();
  Report();
}

void FileProgressReporter::Tick(std::stop_token stop) {
  base::TimePoint next = base::Clock::now() + period_;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    Report();
    lock.lock();
    // A slow callback drops ticks instead of firing a burst of them.
    base::TimePoint now = base::Clock::now();
    next += period_;
    if (next <= now) next = now + period_;
  }
}

void FileProgressReporter::Report() {
  int64_t done = file_.counter->load(std::memory_order_relaxed);
  int64_t file_done = file_.file_done->load(std::memory_order_relaxed);
  int64_t speed = calc_.Update(done);
  callback_(file_done, file_.file_size, done, file_.total, file_.ordinal, file_.count, file_.path,
            speed, RemainingSeconds(speed, file_.total, done));
}

}  // namespace quorvale::transfer
