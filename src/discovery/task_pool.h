// A fixed set of worker threads for the short background jobs of discovery
// (an announcement after a newcomer, a reply, a burst, a goodbye, a scan).
// Jobs wait in a queue with room for a fixed number; a job that does not fit
// is refused, so that a flood of datagrams can never make threads or grow
// memory without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvale::discovery {

class TaskPool {
 public:
  TaskPool(size_t workers, size_t capacity);
  // Shutdown.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`; false when the queue is full or the pool is shut down.
  bool Post(std::function<void()> job);
  // Refuses new jobs, drops the queued ones and waits for the running ones.
  // Called from one of the pool's own jobs, it does not wait for that job.
  void Shutdown();

  size_t workers() const { return worker_count_; }
  // Jobs queued and not yet started.
  size_t Pending() const;

 private:
  // Shared with the workers, so that a worker let go by Shutdown (the one
  // that called it) may outlive the pool.
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool closed = false;
  };
  static void Work(const std::shared_ptr<State>& state);

  const size_t worker_count_;
  const size_t capacity_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvale::discovery
