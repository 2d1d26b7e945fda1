// The threads of the subnet scans. A scan runs a fixed set of workers sized
// by its concurrency that take hosts from a shared counter, so a whole /24
// never costs a thread per host. A scan that must return before its workers
// (the stop signal) hands them to ScanThreads, which joins them once they
// end, or at the latest when the owner goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/event.h"

namespace quorvale::discovery {

class WorkerSet {
 public:
  WorkerSet() = default;
  // Joins every worker.
  ~WorkerSet();
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Starts up to `count` threads that each run `body`; returns how many
  // started (fewer when the system refuses threads). Call once.
  size_t Start(size_t count, const std::function<void()>& body);
  // Waits until every worker returned (true) or `stop` ended (false).
  bool Wait(const base::ContextPtr& stop);
  bool Finished() const { return remaining_.load() == 0; }

 private:
  // Shared with the workers, which may outlive a Wait that gave up.
  std::atomic<size_t> remaining_{0};
  base::Event allDone_;
  std::vector<std::thread> threads_;
};

class ScanThreads {
 public:
  ScanThreads() = default;
  // Calls the cancel function given to Keep, then joins everything.
  ~ScanThreads();
  ScanThreads(const ScanThreads&) = delete;
  ScanThreads& operator=(const ScanThreads&) = delete;

  // Runs `body` on a thread of its own, kept here; false when none could be
  // made. `cancel` ends the body's waits when the owner goes.
  bool Run(std::function<void()> body, base::CancelFunc cancel);
  // Takes a worker set whose threads may still run.
  void Keep(std::unique_ptr<WorkerSet> set);
  // Sets that still have a running thread (tests and benchmarks).
  size_t Active();

 private:
  void reapLocked();

  std::mutex mu_;
  std::list<std::unique_ptr<WorkerSet>> sets_;
  base::CancelFunc cancel_;
};

}  // namespace quorvale::discovery
