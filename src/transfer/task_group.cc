#include "transfer/task_group.h"

#include <system_error>

#include "base/format.h"

namespace quorvale::transfer {

base::Status TaskGroup::Start(std::function<void()> body) {
  std::lock_guard lock(mu_);
  reapLocked();
  auto it = threads_.emplace(threads_.end());
  try {
    it->thread = std::thread([this, it, body = std::move(body)] {
      body();
      std::lock_guard lock(mu_);
      it->ended = true;
    });
  } catch (const std::system_error& e) {
    threads_.erase(it);
    return base::Fail(base::Errorf("start thread: %s", e.what()));
  }
  return base::Ok();
}

void TaskGroup::reapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->ended && it->thread.joinable()) {
      it->thread.join();  // its body is over; only the return is left
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      taken.splice(taken.end(), threads_);
    }
    // Joined outside the lock: the threads take it on their way out. A
    // thread may start another one while we wait; the loop picks it up.
    for (auto& e : taken) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& e : threads_) n += e.ended ? 0 : 1;
  return n;
}

}  // namespace quorvale::transfer
