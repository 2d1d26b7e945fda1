// A pollable flag backed by an eventfd: once Set, its fd stays readable until
// Reset. Contexts, queues and timers expose one so that any mix of them and
// sockets can be waited on together with poll().
//
// When no descriptor can be had (the process or the system ran out), the
// event still works as a flag, but fd() is -1 and a poll on it never wakes:
// its owner checks status() and reports the failure, or waits in slices.
#pragma once

#include <atomic>

#include "base/result.h"

namespace quorvale::base {

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // -1 when the eventfd could not be made.
  int fd() const { return fd_; }
  // Ok, or why there is no fd ("eventfd: too many open files").
  Status status() const;

 private:
  int fd_;
  int errno_ = 0;
  std::atomic<bool> flag_{false};  // the state itself while there is no fd
};

// A descriptor that is always readable, made once when the program loads and
// shared by the whole process: the fd of things that have already ended but
// could not get a descriptor of their own, so that a poll on them returns at
// once. -1 only when even that one could not be made.
int AlwaysReadyFd();

}  // namespace quorvale::base
