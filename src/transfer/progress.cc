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

FileProgressReporter::FileProgressReporter(ProgressCallback callback, SpeedCalculator& calc,
                                           FileProgress file, ProgressTicker& ticker)
    : callback_(std::move(callback)),
      calc_(calc),
      file_(std::move(file)),
      period_(),
      shared_(&ticker) {
  if (!callback_) {
    stopped_ = true;
    return;
  }
  shared_->Attach(this);
}

FileProgressReporter::~FileProgressReporter() { Stop(); }

void FileProgressReporter::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (shared_) {
    shared_->Detach(this);
  } else {
    thread_.request_stop();
    thread_.join();
  }
  Report();
}

ProgressTicker::~ProgressTicker() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

// Attach and Detach wake nobody: the thread never sleeps past a tick that is
// due, because a tick set by Attach lies one period after the thread's last
// look, no earlier than it meant to wake anyway. A file of a few KiB thus
// costs two uncontended locks.
void ProgressTicker::Attach(FileProgressReporter* reporter) {
  std::lock_guard lock(mu_);
  current_ = reporter;
  next_ = base::Clock::now() + period_;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
}

void ProgressTicker::Detach(FileProgressReporter* reporter) {
  std::lock_guard lock(mu_);
  if (current_ == reporter) current_ = nullptr;
}

void ProgressTicker::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    base::TimePoint now = base::Clock::now();
    if (current_ && now >= next_) {
      // Under mu_, so that Detach waits for a report that has begun.
      current_->Report();
      // A slow callback drops ticks instead of firing a burst of them.
      now = base::Clock::now();
      next_ += period_;
      if (next_ <= now) next_ = now + period_;
    }
    const base::TimePoint wake = current_ ? next_ : now + period_;
    cv_.wait_until(lock, stop, wake, [] { return false; });
  }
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
