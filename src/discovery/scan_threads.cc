/*
 * Runs scan work on plain threads and keeps those that may outlive their caller until they end.
 * WorkerSet counts live workers atomically and sets an event when the last one finishes; Wait
 * blocks on that event together with the stop context. ScanThreads holds sets under a mutex and
 * drops finished ones on each add or count.
 */
#include "discovery/scan_threads.h"

#include <system_error>

#include "base/wait.h"

namespace quorvale::discovery {

WorkerSet::~WorkerSet() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerSet::Start(size_t count, const std::function<void()>& body) {
  // Set before any thread starts, so an early worker cannot drive the count to zero too soon.
  remaining_.store(count);
  threads_.reserve(count);
  // Only the call that takes remaining_ from 1 to 0 sets the event.
  auto finish = [this] {
    if (remaining_.fetch_sub(1) == 1) allDone_.Set();
  };
  for (size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([body, finish] {
        body();
        finish();
      });
    } catch (const std::system_error&) {
      // The workers that did start take every host; the ones missing count
      // as done.
      for (size_t j = i; j < count; ++j) finish();
      break;
    }
  }
  return threads_.size();
}

bool WorkerSet::Wait(const base::ContextPtr& stop) {
  while (!Finished()) {
    if (stop && stop->Done()) return false;
    // Without an event descriptor the flag is polled.
    const int fd = allDone_.fd();
    const std::optional<base::Duration> limit =
        fd < 0 ? std::optional<base::Duration>(std::chrono::milliseconds(10)) : std::nullopt;
    base::WaitFirst({fd, stop ? stop->fd() : -1}, limit);
  }
  return true;
}

ScanThreads::~ScanThreads() {
  std::list<std::unique_ptr<WorkerSet>> sets;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock and joining outside it keeps the mutex free while the threads end.
    sets.swap(sets_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  sets.clear();  // joins
}

bool ScanThreads::Run(std::function<void()> body, base::CancelFunc cancel) {
  auto set = std::make_unique<WorkerSet>();
  if (set->Start(1, body) == 0) return false;
  std::lock_guard lock(mu_);
  if (!cancel_) cancel_ = std::move(cancel);
  reapLocked();
  sets_.push_back(std::move(set));
  return true;
}

void ScanThreads::Keep(std::unique_ptr<WorkerSet> set) {
  std::lock_guard lock(mu_);
  reapLocked();
  sets_.push_back(std::move(set));
}

size_t ScanThreads::Active() {
  std::lock_guard lock(mu_);
  reapLocked();
  return sets_.size();
}

void ScanThreads::reapLocked() {
  // A finished set's threads are ending or gone: joining them is short.
  sets_.remove_if([](const std::unique_ptr<WorkerSet>& s) { return s->Finished(); });
}

}  // namespace quorvale::discovery
