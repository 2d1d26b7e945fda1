// A pollable flag backed by an eventfd: once Set, its fd stays readable until
// Reset. Contexts, queues and timers expose one so that any mix of them and
// sockets can be waited on together with poll().
#pragma once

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
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace quorvale::base
