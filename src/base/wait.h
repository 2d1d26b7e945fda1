// Waiting for the first of several things: contexts, queues, timers and
// sockets all expose a pollable fd.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>

#include "base/result.h"
#include "base/time.h"

namespace quorvale::base {

// Waits until one of `fds` is readable or `timeout` passes (no timeout: wait
// without limit). Returns the index of the first readable fd, or -1 on
// timeout. Negative fds are ignored.
int WaitFirst(std::span<const int> fds, std::optional<Duration> timeout);
int WaitFirst(std::initializer_list<int> fds, std::optional<Duration> timeout);

// A one-shot timer (timerfd): readable once `after` has passed. Without a
// descriptor (none left) fd() is -1 and status() says why; Fired() still
// answers from the clock.
class Timer {
 public:
  explicit Timer(Duration after);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  int fd() const { return fd_; }
  bool Fired() const;
  Status status() const;

 private:
  TimePoint due_;
  int errno_ = 0;  // before fd_: the constructor sets it while making fd_
  int fd_;
};

// A periodic timer: readable every `period`; Consume() acknowledges the ticks.
// Without a descriptor fd() is -1, status() says why and no tick is counted.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  int fd() const { return fd_; }
  // Acknowledges the ticks that happened (their count, 0 when none).
  uint64_t Consume();
  Status status() const;

 private:
  int errno_ = 0;  // before fd_, as in Timer
  int fd_;
};

}  // namespace quorvale::base
