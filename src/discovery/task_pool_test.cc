/*
 * Exercises TaskPool with its only worker held busy by a promise-gated job, so later posts can
 * only queue: the queue limit, Shutdown dropping queued jobs and refusing new ones, and Shutdown
 * called from inside a job.
 */
#include "discovery/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quorvale::discovery {
namespace {

TEST(TaskPoolTest, RunsJobsAndRefusesWhatDoesNotFit) {
  TaskPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.Post([&] {
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();  // the only worker is busy from here on

  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Post([&] { ++ran; }));
  EXPECT_TRUE(pool.Post([&] { ++ran; }));
  EXPECT_FALSE(pool.Post([&] { ++ran; })) << "a third job does not fit a queue with room for two";
  EXPECT_EQ(pool.Pending(), 2u);

  release.set_value();
  // Polls for at most 200 × 5 ms, about one second, for the two queued jobs to run once the gate
  // opens.
  for (int i = 0; i < 200 && ran.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), 2);
}

TEST(TaskPoolTest, ShutdownDropsQueuedJobsAndRefusesNewOnes) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(1, 8);
    std::promise<void> started;
    std::promise<void> release;
    ASSERT_TRUE(pool.Post([&] {
      started.set_value();
      release.get_future().wait();
    }));
    started.get_future().wait();
    ASSERT_TRUE(pool.Post([&] { ++ran; }));
    // Shutdown blocks until the running job ends, so the release has to come from another thread;
    // the 20 ms delay makes Shutdown actually wait for it.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release.set_value();
    });
    pool.Shutdown();  // waits for the running job, drops the queued one
    releaser.join();
    EXPECT_FALSE(pool.Post([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(TaskPoolTest, ShutdownFromOneOfItsOwnJobsDoesNotWaitForItself) {
  TaskPool pool(2, 4);
  std::promise<void> done;
  ASSERT_TRUE(pool.Post([&] {
    // The two-second limit below turns a Shutdown that waited on its own job into a failure
    // instead of a hang.
    pool.Shutdown();
    done.set_value();
  }));
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

}  // namespace
}  // namespace quorvale::discovery
