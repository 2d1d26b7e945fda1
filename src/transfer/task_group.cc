#include "transfer/task_group.h"

#include <system_error>

#include "base/format.h"

namespace quorvale::transfer {

base::Status TaskGroup::Start(std::function<void()> body) {
  std::lock_guard lock(mu_);
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("start thread: %s", e.what()));
  }
  return base::Ok();
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(threads_);
    }
    if (taken.empty()) return;
    for (std::thread& t : taken) t.join();
  }
}

}  // namespace quorvale::transfer
