#include "discovery/task_pool.h"

#include <utility>

namespace quorvale::discovery {

TaskPool::TaskPool(size_t workers, size_t capacity)
    : worker_count_(workers == 0 ? 1 : workers), capacity_(capacity) {
  threads_.reserve(worker_count_);
  for (size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() { Shutdown(); }

bool TaskPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void TaskPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // our own caller: it ends when this job returns
    } else if (t.joinable()) {
      t.join();
    }
  }
}

size_t TaskPool::Pending() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void TaskPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      if (closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace quorvale::discovery
