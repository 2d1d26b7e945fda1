#include "transfer/scan_workers.h"

#include <iterator>

namespace quorvale::transfer::scan_internal {

void EntryQueue::Push(std::vector<protocol::FileEntry>& batch) {
  if (batch.empty()) return;
  std::unique_lock lock(mu_);
  // An empty queue takes any batch, so a batch larger than the capacity
  // cannot wait forever.
  not_full_.wait(lock, [&] { return items_.size() + batch.size() <= capacity_ || items_.empty(); });
  bool was_empty = items_.empty();
  items_.insert(items_.end(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
  batch.clear();
  if (was_empty) not_empty_.notify_one();
}

bool EntryQueue::PopAll(std::vector<protocol::FileEntry>& out) {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return false;
  out.swap(items_);
  not_full_.notify_all();
  return true;
}

void EntryQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_empty_.notify_all();
}

WalkerPool::~WalkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WalkerPool::TrySubmit(std::function<void()> task) {
  if (size_ <= 0 || !slots_.try_acquire()) return false;
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // A free slot means fewer than size_ tasks run or wait, so either a worker
  // is idle, one is about to look for work, or there is room for a new one.
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (static_cast<int>(threads_.size()) < size_) {
    threads_.emplace_back([this] { Work(); });
  }
  return true;
}

void WalkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stop_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    slots_.release();
    lock.lock();
  }
}

}  // namespace quorvale::transfer::scan_internal
