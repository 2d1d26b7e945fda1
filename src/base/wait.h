// Waiting for the first of several things: contexts, queues, timers and
// sockets all expose a pollable fd.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>

#include "base/time.h"

namespace quorvale::base {

// Waits until one of `fds` is readable or `timeout` passes (no timeout: wait
// without limit). Returns the index of the first readable fd, or -1 on
// timeout. Negative fds are ignored.
int WaitFirst(std::span<const int> fds, std::optional<Duration> timeout);
int WaitFirst(std::initializer_list<int> fds, std::optional<Duration> timeout);

// A one-shot timer (timerfd): readable once `after` has passed.
class Timer {
 public:
  explicit Timer(Duration after);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  int fd() const { return fd_; }
  bool Fired() const;

 private:
  int fd_;
};

// A periodic timer: readable every `period`; Consume() acknowledges the ticks.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  int fd() const { return fd_; }
  // Acknowledges the ticks that happened (their count, 0 when none).
  uint64_t Consume();

 private:
  int fd_;
};

}  // namespace quorvale::base
