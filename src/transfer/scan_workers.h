// The moving parts of a parallel directory walk: the bounded entry queue
// between walkers and the collector, a fixed set of walker threads that take
// a directory only when one is free, and a count of unfinished walks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "protocol/messages.h"

namespace quorvale::transfer::scan_internal {

// Entries on their way to the collector. Walkers push small batches (one
// lock per batch, not per entry) and wait while the queue is full.
class EntryQueue {
 public:
  explicit EntryQueue(size_t capacity) : capacity_(capacity) {}

  // Moves `batch` in and leaves it empty.
  void Push(std::vector<protocol::FileEntry>& batch);
  // Swaps everything waiting into `out` (which should be empty); false once
  // the queue is closed and drained.
  bool PopAll(std::vector<protocol::FileEntry>& out);
  void Close();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::vector<protocol::FileEntry> items_;
  bool closed_ = false;
};

// Up to `size` walker threads. TrySubmit hands a task over only when a slot
// is free; otherwise the caller walks the directory itself.
class WalkerPool {
 public:
  explicit WalkerPool(int size) : size_(size), slots_(size) {}
  ~WalkerPool();
  WalkerPool(const WalkerPool&) = delete;
  WalkerPool& operator=(const WalkerPool&) = delete;

  bool TrySubmit(std::function<void()> task);

 private:
  void Work();

  const int size_;
  std::counting_semaphore<> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stop_ = false;
};

// Counts unfinished walks; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add() { pending_.fetch_add(1, std::memory_order_relaxed); }
  void Done() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_all();
  }
  void Wait() {
    for (int64_t v = pending_.load(std::memory_order_acquire); v != 0;
         v = pending_.load(std::memory_order_acquire)) {
      pending_.wait(v);
    }
  }

 private:
  std::atomic<int64_t> pending_{0};
};

}  // namespace quorvale::transfer::scan_internal
