/*
 * Tests the context tree through its public constructors. It covers cancellation reaching
 * descendants but not parents, deadlines ending contexts with ErrDeadlineExceeded and making fd
 * readable for WaitFirst, inheriting an earlier deadline, and cancellation from other threads.
 * Each test calls every cancel function it got before it finishes.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/wait.h"

namespace quorvale::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err().has_value());
  EXPECT_EQ(bg->fd(), -1);
  EXPECT_FALSE(bg->Deadline().has_value());
}

TEST(Context, CancelReachesDescendantsButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild has a one-hour timeout, so it ends with ErrCanceled through its parent, not
  // through its deadline.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err()->Is(ErrCanceled));
  EXPECT_EQ(grandchild->Err()->message(), "context canceled");
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());

  cancel_parent();
  EXPECT_TRUE(sibling->Done());
  // A child of an ended context is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late->Done());
  cancel_sibling();
  cancel_grandchild();
  cancel_late();
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesPoll) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto start = Clock::now();
  // The single context fd is expected to be reported as index 0 once the 30ms deadline passes.
  EXPECT_EQ(WaitFirst({ctx->fd()}, 5s), 0);
  // 25ms leaves 5ms of slack under the 30ms timeout.
  EXPECT_GE(Clock::now() - start, 25ms);
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_TRUE(ctx->Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  cancel();  // after the deadline: the first end stays
  EXPECT_TRUE(ctx->Err()->Is(ErrDeadlineExceeded));
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 50ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(child->Err()->Is(ErrDeadlineExceeded));
  // A deadline already in the past ends the context during creation.
  auto [past, cancel_past] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
  cancel_parent();
  cancel_child();
  cancel_past();
}

TEST(Context, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(WaitFirst({ctx->fd()}, 5s), 0);
  ctx->Wait();
  canceller.join();
  EXPECT_TRUE(ctx->Done());
}

TEST(Context, ManyConcurrentCancelsAndChildren) {
  // Run under TSan: creating children while the parent is cancelled from
  // other threads must be race free and every child must end.
  auto [root_ctx, cancel_root] = WithCancel(Background());
  ContextPtr root = root_ctx;
  std::vector<ContextPtr> children(400);
  std::vector<CancelFunc> cancels(400);
  // Children made before the cancel are reached through children_; children made after it find
  // err_ set. Either way, each must end.
  std::thread maker([&] {
    for (size_t i = 0; i < children.size(); ++i)
      std::tie(children[i], cancels[i]) = WithTimeout(root, 1h);
  });
  std::thread canceller([&, cancel_root = cancel_root] {
    std::this_thread::sleep_for(1ms);
    cancel_root();
  });
  maker.join();
  canceller.join();
  for (auto& c : children) EXPECT_TRUE(c->Done());
  for (auto& c : cancels) c();
}

}  // namespace
}  // namespace quorvale::base
