// With the descriptor table full, the pollable pieces report the shortage as
// an error instead of ending the process, and what can go on goes on.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/context.h"
#include "base/event.h"
#include "base/queue.h"
#include "base/test_fd_exhaustion.h"
#include "base/wait.h"

namespace quorvale::base {
namespace {

using namespace std::chrono_literals;
using testing::Checks;
using testing::ExitWithFailures;
using testing::FdTableFill;

class FdExhaustionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-null reason from ExhaustionUnsupported skips the test; null means it can run here.
    if (const char* why = testing::ExhaustionUnsupported()) GTEST_SKIP() << why;
    // The threadsafe style re-runs the test body in the child process, which suits the queue case
    // because its child starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(FdExhaustionTest, EventAndTimerReportTheShortage) {
  // Each test fills the descriptor table inside EXPECT_EXIT, so the filling happens in a child
  // process and never in the test runner. The child must exit with code 0.
  EXPECT_EXIT(ExitWithFailures([] {
                Checks c;
                FdTableFill full;
                // Without a filled table, the descriptor checks below would pass or fail for the
                // wrong reason.
                c.Expect(full.taken() > 0, "the table was not filled");
                Event event;
                c.Expect(event.fd() < 0, "event got a descriptor");
                // An ok status maps to "", which cannot equal the expected text, so an Event that
                // did get a descriptor also fails this check.
                c.ExpectText(event.status() ? "" : event.status().error().message(),
                             "eventfd: too many open files", "event status");
                // Still a flag.
                event.Set();
                // Set, IsSet and Reset must still keep the flag without a descriptor.
                c.Expect(event.IsSet(), "event not set after Set");
                event.Reset();
                c.Expect(!event.IsSet(), "event set after Reset");

                // The Timer gets no timerfd, yet it must report not fired now and fired after
                // 40ms, so it has to fall back to comparing with the clock.
                Timer timer(30ms);
                c.ExpectText(timer.status() ? "" : timer.status().error().message(),
                             "timerfd_create: too many open files", "timer status");
                c.Expect(!timer.Fired(), "timer fired early");
                std::this_thread::sleep_for(40ms);
                c.Expect(timer.Fired(), "timer did not fire by the clock");
                Ticker ticker(1ms);
                // A Ticker without a descriptor reports the shortage and counts no ticks.
                c.Expect(!ticker.status(), "ticker status is ok");
                c.Expect(ticker.Consume() == 0, "ticker counted ticks");

                // After release a new Event must get a descriptor, so the shortage is judged at
                // each construction and not remembered.
                full.Release();
                Event later;
                c.Expect(later.fd() >= 0 && later.status(), "no descriptor after release");
                return c.failures();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(FdExhaustionTest, ContextWithoutDescriptorIsBornEndedWithTheReason) {
  EXPECT_EXIT(ExitWithFailures([] {
                Checks c;
                // The healthy context is created before the table fills, so it still holds its own
                // descriptor.
                auto [healthy, cancel_healthy] = WithCancel(Background());
                FdTableFill full;
                auto [ctx, cancel] = WithCancel(healthy);
                c.Expect(ctx->Done(), "context without descriptor is not done");
                c.ExpectText(ctx->Err() ? ctx->Err()->message() : "",
                             "eventfd: too many open files", "context error");
                // A wait on it returns at once instead of never.
                auto start = Clock::now();
                // WaitFirst must return index 0, and well under the 2s limit, because an ended
                // context counts as ready at once.
                c.Expect(WaitFirst({ctx->fd()}, 2s) == 0, "wait on the ended context timed out");
                c.Expect(Clock::now() - start < 500ms, "wait on the ended context was slow");
                // A child of the ended context is born ended as well, with the same message.
                auto [child, cancel_child] = WithTimeout(ctx, 1h);
                c.Expect(child->Done() && child->Err()->message() == ctx->Err()->message(),
                         "child of the ended context");
                // The parent made earlier is untouched and still wakes a poll.
                c.Expect(!healthy->Done(), "healthy parent ended");
                cancel_healthy();
                c.Expect(WaitFirst({healthy->fd()}, 2s) == 0, "healthy context did not wake");
                // Cancelling the healthy parent later must not replace the context's first error.
                c.Expect(ctx->Err()->message() == "eventfd: too many open files",
                         "the first end changed");
                // The cancel functions are still called, even on contexts that are already ended.
                cancel();
                cancel_child();
                return c.failures();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(FdExhaustionTest, QueueWithoutDescriptorStillDelivers) {
  EXPECT_EXIT(ExitWithFailures([] {
                Checks c;
                FdTableFill full;
                BoundedQueue<int> q(1);
                // Capacity is 1, the queue gets no descriptor and its status reports why.
                c.Expect(q.fd() < 0, "queue got a descriptor");
                c.Expect(!q.status(), "queue status is ok");
                std::thread producer([&] {
                  std::this_thread::sleep_for(30ms);
                  q.TryPush(7);
                  std::this_thread::sleep_for(30ms);
                  q.TryPush(8);
                });
                auto start = Clock::now();
                // Pop must still receive the delayed push by waiting in short slices; the 1s bound
                // below checks that the slices pick items up promptly.
                auto first = q.Pop(Background());
                c.Expect(first == 7, "Pop missed the item");
                auto second = q.PopFor(2s);
                c.Expect(second == 8, "PopFor missed the item");
                c.Expect(Clock::now() - start < 1s, "items arrived late");
                producer.join();
                // An empty queue makes PopFor give up with nothing once 20ms pass.
                c.Expect(!q.PopFor(20ms).has_value(), "PopFor on an empty queue");
                q.Close();
                // A closed, empty queue makes Pop return nothing instead of waiting.
                c.Expect(!q.Pop(Background()).has_value(), "Pop on a closed queue");
                return c.failures();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvale::base
