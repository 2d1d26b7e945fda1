// Threads of connection attempts: each attempt runs on a thread of its own
// and may outlive the call that started it (the losers of a race); whoever
// owns the group joins them all before the data they use goes away.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"

namespace quorvale::transfer {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Joins every thread.
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `body` on a new thread; fails when the system gives none. Threads
  // that have ended are joined on the way, so a long-lived group does not
  // grow.
  base::Status Start(std::function<void()> body);
  // Joins every thread started so far, including those started by the
  // threads themselves while this waits. Not from a thread of the group.
  void Wait();
  // Threads still running (tests).
  size_t Running();

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;  // guarded by mu_
  };
  void reapLocked();

  std::mutex mu_;
  std::list<Entry> threads_;  // guarded by mu_
};

// The end of a race of attempts, on every way out of it: ends the losers'
// context, waits for them, and closes what they connected after the winner
// was taken (results with a `conn`).
template <class Result>
class RaceCleanup {
 public:
  RaceCleanup(base::CancelFunc& endLosers, TaskGroup& attempts, base::BoundedQueue<Result>& results)
      : endLosers_(endLosers), attempts_(attempts), results_(results) {}
  ~RaceCleanup() {
    endLosers_();
    attempts_.Wait();
    while (auto late = results_.TryPop()) {
      if (late->conn) (void)late->conn->Close();
    }
  }
  RaceCleanup(const RaceCleanup&) = delete;
  RaceCleanup& operator=(const RaceCleanup&) = delete;

 private:
  base::CancelFunc& endLosers_;
  TaskGroup& attempts_;
  base::BoundedQueue<Result>& results_;
};

}  // namespace quorvale::transfer
