// Cancellation tree: a Context ends when it is cancelled, when its deadline
// passes or when its parent ends. Its fd becomes readable at that moment, so
// a blocked poll() on a socket can wake at once.
//
// A context that cannot get its descriptor (the process or the system ran
// out) is born ended, its error saying why ("eventfd: too many open files"):
// every wait on it returns at once and the operation fails with that error,
// instead of waiting on something that could never wake it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/time.h"

namespace quorvale::base {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done (or the failure that ended
  // it at birth, see above), else nothing.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const { return deadline_; }
  // Readable once done; -1 for a context that can never end (poll ignores it).
  int fd() const;
  // Waits until done or until `timeout` passes; true when done.
  bool WaitFor(Duration timeout) const;
  void Wait() const;

  // Ends this context and its descendants with `err` (first end wins).
  void Cancel(const Error& err);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        TimePoint deadline);
  Context(ContextPtr parent, bool cancellable, std::optional<TimePoint> deadline);
  static ContextPtr MakeChild(const ContextPtr& parent, std::optional<TimePoint> deadline);

  ContextPtr parent_;
  const bool cancellable_;
  const std::optional<TimePoint> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::vector<std::weak_ptr<Context>> children_;
  std::unique_ptr<Event> event_;  // only for contexts that can end
};

// The root: never ends.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

}  // namespace quorvale::base
