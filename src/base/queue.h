// A bounded FIFO queue shared between threads, with room for a fixed number
// of items. Its fd is readable while an item waits or once it is closed, so a
// consumer can wait on it together with a context, a timer or a socket.
// A queue that got no descriptor (none left) still works through its own
// calls, which then wait in short slices; fd() is -1 and status() says why,
// so a caller that polls fd() itself must check status() first.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/event.h"
#include "base/wait.h"

namespace quorvale::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds without waiting; false when the queue is full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(item));
    return true;
  }

  // Waits for room; false when `ctx` ends first or the queue is closed.
  bool Push(T item, const ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      if (ctx->Done()) return false;
      // A context cannot signal our condition variable; wake up often enough
      // to notice it. Producers blocked on a full queue are rare.
      space_.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (closed_) return false;
    PushLocked(std::move(item));
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for an item; nothing when `ctx` ends first, or when the queue is
  // closed and empty.
  std::optional<T> Pop(const ContextPtr& ctx) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto item = PopLocked()) return item;
        if (closed_) return std::nullopt;
      }
      if (ctx->Done()) return std::nullopt;
      WaitFirst({ready_.fd(), ctx->fd()}, Slice(std::nullopt));
    }
  }

  // As Pop, but gives up after `timeout`.
  std::optional<T> PopFor(Duration timeout) {
    TimePoint until = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto item = PopLocked()) return item;
        if (closed_) return std::nullopt;
      }
      TimePoint now = Clock::now();
      if (now >= until) return std::nullopt;
      WaitFirst({ready_.fd()}, Slice(until - now));
    }
  }

  // No more pushes; waiting consumers see the end once the queue is empty.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.Set();
    space_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  int fd() const { return ready_.fd(); }
  Status status() const { return ready_.status(); }

 private:
  // How long one wait may last: without a descriptor nothing wakes the wait
  // when an item arrives, so it looks again every few milliseconds.
  std::optional<Duration> Slice(std::optional<Duration> wanted) const {
    if (ready_.fd() >= 0) return wanted;
    constexpr Duration kSlice = std::chrono::milliseconds(5);
    return wanted ? std::min(*wanted, kSlice) : kSlice;
  }
  void PushLocked(T item) {
    items_.push_back(std::move(item));
    if (items_.size() == 1) ready_.Set();
  }
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (items_.empty() && !closed_) ready_.Reset();
    space_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable space_;
  std::deque<T> items_;
  bool closed_ = false;
  Event ready_;
};

}  // namespace quorvale::base
