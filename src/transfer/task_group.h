// Threads of one connection attempt: each attempt runs on a thread of its
// own, and whoever owns the group joins them all before the data they use
// goes away.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"

namespace quorvale::transfer {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Joins every thread.
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `body` on a new thread; fails when the system gives none.
  base::Status Start(std::function<void()> body);
  // Joins every thread started so far, including those started by the
  // threads themselves while this waits. Not from a thread of the group.
  void Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace quorvale::transfer
