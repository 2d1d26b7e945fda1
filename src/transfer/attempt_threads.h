// The threads of connection attempts that may outlive the call that started
// them (the losers of a race). They are kept here and joined when their
// owner goes, so none runs on after the object it reports to is gone.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quorvale::transfer {

class AttemptThreads {
 public:
  AttemptThreads() = default;
  ~AttemptThreads() { JoinAll(); }
  AttemptThreads(const AttemptThreads&) = delete;
  AttemptThreads& operator=(const AttemptThreads&) = delete;

  // Runs `body` on a thread of its own; false when the system gives none.
  // Threads that have ended are joined on the way.
  bool Spawn(std::function<void()> body);
  // Waits for every thread started so far.
  void JoinAll();
  // Threads still running (tests).
  size_t Running();

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;  // guarded by mu_
  };
  void reapLocked();

  std::mutex mu_;
  std::list<Entry> threads_;
};

}  // namespace quorvale::transfer
