/*
 * Blocks on pollable descriptors and builds one-shot and periodic timers on timerfd. WaitFirst
 * polls for readability and reports the lowest ready index. Timer and Ticker share MakeTimer,
 * which records errno on failure so status() can report it, and Timer keeps its deadline so
 * Fired() can answer without a descriptor.
 */
#include "base/wait.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace quorvale::base {
namespace {

itimerspec Spec(Duration first, Duration period) {
  auto ts = [](Duration d) {
    if (d < Duration::zero()) d = Duration::zero();
    timespec t{};
    // Splits nanoseconds for the kernel: 1.5s gives tv_sec 1 and tv_nsec 500000000; negative input
    // has already been clamped to zero.
    t.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    t.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    return t;
  };
  itimerspec spec{};
  spec.it_value = ts(first);
  // A zero it_value disarms the timer; fire at once instead.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  // A zero interval leaves the timer one-shot, as Timer asks.
  spec.it_interval = ts(period);
  return spec;
}

// The timer's fd, or -1 with `*err` set when none could be made.
int MakeTimer(Duration first, Duration period, int* err) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  itimerspec spec = Spec(first, period);
  timerfd_settime(fd, 0, &spec, nullptr);
  return fd;
}

Status TimerStatus(int fd, int err) {
  if (fd >= 0) return Ok();
  return Fail(ErrnoError("timerfd_create", err));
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
      // Rounding up keeps poll from waking just before the deadline, and the cap keeps the
      // millisecond count within an int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      ms = left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    int n = poll(polls.data(), polls.size(), ms);
    // A signal interrupted poll; the loop recomputes the time left and waits again.
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      for (size_t i = 0; i < polls.size(); ++i)
        if (polls[i].revents != 0) return static_cast<int>(i);
    }
    // With no ready fd the clock decides: before the deadline the loop polls again.
    if (timeout && Clock::now() >= until) return -1;
  }
}

int WaitFirst(std::initializer_list<int> fds, std::optional<Duration> timeout) {
  return WaitFirst(std::span<const int>(fds.begin(), fds.size()), timeout);
}

Timer::Timer(Duration after)
    : due_(Clock::now() + after), fd_(MakeTimer(after, Duration::zero(), &errno_)) {}
Timer::~Timer() {
  if (fd_ >= 0) close(fd_);
}
bool Timer::Fired() const {
  if (fd_ < 0) return Clock::now() >= due_;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}
Status Timer::status() const { return TimerStatus(fd_, errno_); }

Ticker::Ticker(Duration period) : fd_(MakeTimer(period, period, &errno_)) {}
Ticker::~Ticker() {
  if (fd_ >= 0) close(fd_);
}
uint64_t Ticker::Consume() {
  uint64_t ticks = 0;
  // The nonblocking read yields the count of expirations since the last read; with none it fails
  // and 0 is returned.
  if (fd_ < 0 || read(fd_, &ticks, sizeof ticks) != sizeof ticks) return 0;
  return ticks;
}
Status Ticker::status() const { return TimerStatus(fd_, errno_); }

}  // namespace quorvale::base
