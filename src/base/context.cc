/*
 * Implements the cancellation tree. Each cancellable Context owns an Event that is set when it
 * ends, and keeps its live children as weak pointers, so Cancel can spread downward without
 * keeping children alive. A child takes the earlier of its own deadline and its parent's.
 * Deadlines are enforced by one detached timer thread that keeps weak pointers in a time-ordered
 * multimap and cancels each context when its time comes. Background is the only non-cancellable
 * root. WithCancel, WithDeadline and WithTimeout build children and return cancel functions that
 * hold only weak pointers.
 */
#include "base/context.h"

#include <map>
#include <thread>

namespace quorvale::base {
namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // The timer is never deleted, so the detached thread's mutex, condition variable and map are
    // never destroyed under it, even at exit.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void Add(TimePoint when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    // The thread sleeps until the earliest pending deadline. Only a new earliest entry needs to
    // wake it; a later one is reached after the current wait.
    bool earliest = pending_.empty() || when < pending_.begin()->first;
    pending_.emplace(when, std::move(ctx));
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      // The lock is released around Cancel, which takes the context's own mutex and recurses into
      // children, so Add is not blocked meanwhile. A context freed before its deadline fails
      // lock() and is skipped.
      std::weak_ptr<Context> weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<Context>> pending_;
};

}  // namespace

Context::Context(ContextPtr parent, bool cancellable, std::optional<TimePoint> deadline)
    : parent_(std::move(parent)), cancellable_(cancellable), deadline_(deadline) {
  // The non-cancellable root has no Event and its err_ stays empty, so it never ends.
  if (!cancellable_) return;
  event_ = std::make_unique<Event>();
  // If the eventfd could not be made, the context is born ended, with that failure as its error.
  if (auto st = event_->status(); !st) err_ = st.error();
}

Context::~Context() = default;

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

int Context::fd() const {
  if (!event_) return -1;
  // Born ended without a descriptor: a poll on it must return at once.
  return event_->fd() >= 0 ? event_->fd() : AlwaysReadyFd();
}

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

void Context::Cancel(const Error& err) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    // The first end wins: later Cancel calls, and any Cancel on the root, change nothing.
    if (!cancellable_ || err_) return;
    err_ = err;
    // Children are taken out under the lock but cancelled after it is released, so this mutex is
    // never held while a child takes its own.
    children.swap(children_);
    event_->Set();
    cv_.notify_all();
  }
  for (auto& weak : children)
    if (auto child = weak.lock()) child->Cancel(err);
}

ContextPtr Context::MakeChild(const ContextPtr& parent, std::optional<TimePoint> deadline) {
  // For example, a parent with a deadline of now+50ms and a child asking for now+1h: the child
  // gets now+50ms.
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline))
    deadline = parent->deadline_;
  ContextPtr child(new Context(parent, true, deadline));
  // A child born ended is neither registered with its parent nor timed.
  if (child->Done()) return child;  // no descriptor: nothing left to end
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mu_);
    parent_err = parent->err_;
    // Reading err_ and registering under the same lock closes the race with a concurrent Cancel:
    // either Cancel finds the child in children_, or the child finds err_ set and cancels itself
    // below.
    if (!parent_err && parent->cancellable_) {
      // Expired entries are pruned on every add, so children_ does not keep growing with dead
      // children.
      std::erase_if(parent->children_, [](const auto& w) { return w.expired(); });
      parent->children_.push_back(child);
    }
  }
  if (parent_err) {
    child->Cancel(*parent_err);
  } else if (deadline) {
    // A deadline that has already passed ends the child at once instead of queueing it.
    if (Clock::now() >= *deadline)
      child->Cancel(ErrDeadlineExceeded);
    else
      DeadlineTimer::Instance().Add(*deadline, child);
  }
  return child;
}

ContextPtr Background() {
  static const ContextPtr root(new Context(nullptr, false, std::nullopt));
  return root;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr child = Context::MakeChild(parent, std::nullopt);
  std::weak_ptr<Context> weak = child;
  // The weak capture means the cancel function does not keep the context alive; calling it after
  // the context is freed does nothing.
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  ContextPtr child = Context::MakeChild(parent, deadline);
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace quorvale::base
