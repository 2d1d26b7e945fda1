/*
 * Runs posted jobs on a fixed number of threads fed from one bounded queue. The queue, mutex,
 * condition variable and closed flag live in a State shared by pointer with every worker. Post
 * refuses jobs once the pool is closed or the queue is full. Shutdown drops queued jobs, wakes all
 * workers and joins them.
 */
#include "discovery/task_pool.h"

#include <utility>

namespace quorvale::discovery {

TaskPool::TaskPool(size_t workers, size_t capacity)
    : worker_count_(workers == 0 ? 1 : workers), capacity_(capacity) {
  threads_.reserve(worker_count_);
  for (size_t i = 0; i < worker_count_; ++i) threads_.emplace_back(Work, state_);
}

TaskPool::~TaskPool() { Shutdown(); }

bool TaskPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->jobs.size() >= capacity_) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
  return true;
}

void TaskPool::Shutdown() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->jobs.clear();
  }
  state_->wake.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // our caller: it ends as soon as its job returns
    } else if (t.joinable()) {
      t.join();
    }
  }
}

size_t TaskPool::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

void TaskPool::Work(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(state->mu);
      state->wake.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
      // A closed pool makes workers return at once; Shutdown has already cleared the queue.
      if (state->closed) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    job();
  }
}

}  // namespace quorvale::discovery
