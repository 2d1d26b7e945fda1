/*
 * Unit tests for BoundedQueue, WaitFirst, Timer and Ticker: TryPush refuses rather than blocks
 * when full, the queue's fd is readable while items wait or once closed, Pop and Push give up when
 * their context ends, and a closed queue drains before reporting the end.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvale::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, TryPushNeverBlocksAndKeepsOrder) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));  // full: dropped, the caller goes on
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, FdIsReadableExactlyWhileItemsWait) {
  BoundedQueue<int> q(2);
  // A 0ms wait polls once, so -1 here means the empty queue's fd is not readable.
  EXPECT_EQ(WaitFirst({q.fd()}, 0ms), -1);
  q.TryPush(7);
  q.TryPush(8);
  EXPECT_EQ(WaitFirst({q.fd()}, 0ms), 0);
  q.TryPop();
  EXPECT_EQ(WaitFirst({q.fd()}, 0ms), 0);
  q.TryPop();
  EXPECT_EQ(WaitFirst({q.fd()}, 0ms), -1);
  q.Close();
  // Closing makes the fd readable even when the queue is empty, so a waiter wakes and then learns
  // of the end from Pop.
  EXPECT_EQ(WaitFirst({q.fd()}, 0ms), 0);
  EXPECT_FALSE(q.TryPush(1));
}

TEST(BoundedQueue, PopEndsWithContextOrClose) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  EXPECT_EQ(q.PopFor(10ms), std::nullopt);

  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    q.Close();
  });
  // Background() never ends, so only the closer's Close, about 10ms later, can end this Pop.
  EXPECT_EQ(q.Pop(Background()), std::nullopt);
  closer.join();
  cancel();
}

TEST(BoundedQueue, ClosedQueueStillDeliversWaitingItems) {
  BoundedQueue<std::string> q(2);
  q.TryPush("a");
  q.Close();
  EXPECT_EQ(q.Pop(Background()), "a");
  EXPECT_EQ(q.Pop(Background()), std::nullopt);
}

TEST(BoundedQueue, PushWaitsForRoomUntilContextEnds) {
  BoundedQueue<int> q(1);
  q.TryPush(1);
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(q.Push(2, ctx));
  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPop();
  });
  // Blocks until the consumer removes 1 about 10ms later, then succeeds.
  EXPECT_TRUE(q.Push(3, Background()));
  consumer.join();
  EXPECT_EQ(q.TryPop(), 3);
  cancel();
}

TEST(BoundedQueue, ProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(16);
  constexpr int kPerProducer = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) q.Push(i, Background());
    });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      while (auto v = q.Pop(Background())) {
        sum += *v;
        ++count;
      }
    });
  for (int p = 0; p < 3; ++p) threads[p].join();
  // Closed only after every producer has joined, so no Push is refused; consumers drain what is
  // left, then see nullopt and exit.
  q.Close();
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(count.load(), 3 * kPerProducer);
  // Each producer sends 1..5000, which sums to 5000*5001/2 = 12502500, so three producers give
  // 37507500 over 15000 items.
  EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(WaitFirst, ReportsTheFirstReadyAndTimers) {
  auto [ctx, cancel] = WithCancel(Background());
  BoundedQueue<int> q(1);
  Timer timer(20ms);
  auto start = Clock::now();
  // Index 2 is the timer: the context is not cancelled and the queue is empty.
  EXPECT_EQ(WaitFirst({ctx->fd(), q.fd(), timer.fd()}, 5s), 2);
  EXPECT_GE(Clock::now() - start, 15ms);
  EXPECT_TRUE(timer.Fired());
  q.TryPush(1);
  EXPECT_EQ(WaitFirst({ctx->fd(), q.fd()}, 5s), 1);
  cancel();
  EXPECT_EQ(WaitFirst({ctx->fd(), -1}, 5s), 0);
  // A list holding only a negative fd has nothing to wait on, so the call ends by timeout.
  EXPECT_EQ(WaitFirst({-1}, 10ms), -1);
}

TEST(Ticker, TicksRepeatedly) {
  Ticker ticker(5ms);
  uint64_t ticks = 0;
  while (ticks < 3) {
    ASSERT_EQ(WaitFirst({ticker.fd()}, 5s), 0);
    // One read can report several periods at once, which is why the total is checked with GE.
    ticks += ticker.Consume();
  }
  EXPECT_GE(ticks, 3u);
}

}  // namespace
}  // namespace quorvale::base
