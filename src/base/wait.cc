#include "base/wait.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quorvale::base {
namespace {

itimerspec Spec(Duration first, Duration period) {
  auto ts = [](Duration d) {
    if (d < Duration::zero()) d = Duration::zero();
    timespec t{};
    t.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    t.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    return t;
  };
  itimerspec spec{};
  spec.it_value = ts(first);
  // A zero it_value disarms the timer; fire at once instead.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  spec.it_interval = ts(period);
  return spec;
}

int MakeTimer(Duration first, Duration period) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) std::abort();
  itimerspec spec = Spec(first, period);
  timerfd_settime(fd, 0, &spec, nullptr);
  return fd;
}

}  // namespace

int WaitFirst(std::span<const int> fds, std::optional<Duration> timeout) {
  std::vector<pollfd> polls;
  polls.reserve(fds.size());
  for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
  TimePoint until = timeout ? Clock::now() + *timeout : TimePoint::max();
  for (;;) {
    int ms = -1;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      ms = left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    int n = poll(polls.data(), polls.size(), ms);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      for (size_t i = 0; i < polls.size(); ++i)
        if (polls[i].revents != 0) return static_cast<int>(i);
    }
    if (timeout && Clock::now() >= until) return -1;
  }
}

int WaitFirst(std::initializer_list<int> fds, std::optional<Duration> timeout) {
  return WaitFirst(std::span<const int>(fds.begin(), fds.size()), timeout);
}

Timer::Timer(Duration after) : fd_(MakeTimer(after, Duration::zero())) {}
Timer::~Timer() { close(fd_); }
bool Timer::Fired() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

Ticker::Ticker(Duration period) : fd_(MakeTimer(period, period)) {}
Ticker::~Ticker() { close(fd_); }
uint64_t Ticker::Consume() {
  uint64_t ticks = 0;
  if (read(fd_, &ticks, sizeof ticks) != sizeof ticks) return 0;
  return ticks;
}

}  // namespace quorvale::base
