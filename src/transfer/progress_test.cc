/*
 * Tests FileProgressReporter and ProgressTicker by recording every progress callback they make. A
 * Recorder hands out the callback, stores each call's arguments under its mutex and raises a flag
 * when a call begins while another is still inside. WaitForCalls polls the Recorder until enough
 * calls have arrived. The tests cover a reporter with its own ticker thread, one without a
 * callback, and reporters that take turns on one shared ProgressTicker.
 */
#include "transfer/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quorvale::transfer {
namespace {

using std::chrono::milliseconds;

struct Call {
  int64_t file_done, file_size, done, total;
  int ordinal, count;
  std::string path;
  int64_t speed, remaining;
};

// Records calls and notices two calls running at once.
class Recorder {
 public:
  ProgressCallback Callback() {
    return [this](int64_t file_done, int64_t file_size, int64_t done, int64_t total, int ordinal,
                  int count, const std::string& path, int64_t speed, int64_t remaining) {
      // exchange returns the previous value, so true means another call has not yet reset inside_;
      // the mutex below would only serialize such calls without revealing them.
      if (inside_.exchange(true)) overlapped_ = true;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(
            {file_done, file_size, done, total, ordinal, count, path, speed, remaining});
      }
      inside_ = false;
    };
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

// Polls every millisecond for up to ten seconds and returns false on timeout, so the caller's
// ASSERT fails instead of the test hanging.
bool WaitForCalls(Recorder& rec, size_t n) {
  auto until = base::Clock::now() + std::chrono::seconds(10);
  while (rec.Calls().size() < n) {
    if (base::Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(FileProgressReporter, TicksThenReportsFinalStateOnce) {
  std::atomic<int64_t> counter{5000}, file_done{100};
  SpeedCalculator calc;
  Recorder rec;
  // A 2 ms period makes ticks arrive quickly; the FileProgress fields are, in order, counter,
  // file_done, file_size 400, total 9000, ordinal 2, count 3 and path.
  FileProgressReporter reporter(
      rec.Callback(), calc, {&counter, &file_done, 400, 9000, 2, 3, "d/f.bin"}, milliseconds(2));
  ASSERT_TRUE(reporter.HasTicker());
  ASSERT_TRUE(WaitForCalls(rec, 2));
  counter = 5300;
  file_done = 400;
  // Stop joins the ticker before its own report, so the last call sees the updated 400 and 5300,
  // not a stale tick.
  reporter.Stop();
  auto calls = rec.Calls();
  const Call& last = calls.back();
  EXPECT_EQ(last.file_done, 400);
  EXPECT_EQ(last.file_size, 400);
  EXPECT_EQ(last.done, 5300);
  EXPECT_EQ(last.total, 9000);
  EXPECT_EQ(last.ordinal, 2);
  EXPECT_EQ(last.count, 3);
  EXPECT_EQ(last.path, "d/f.bin");
  // A second Stop and the destructor add nothing.
  reporter.Stop();
  EXPECT_EQ(rec.Calls().size(), calls.size());
  EXPECT_FALSE(rec.overlapped());
}

TEST(FileProgressReporter, DestructorMakesTheFinalReport) {
  std::atomic<int64_t> counter{0}, file_done{0};
  SpeedCalculator calc;
  Recorder rec;
  {
    // With a one-hour period no tick can fire here, so the destructor's final report is the only
    // call.
    FileProgressReporter reporter(rec.Callback(), calc, {&counter, &file_done, 10, 10, 1, 1, "a"},
                                  std::chrono::hours(1));
    file_done = 10;
    counter = 10;
  }
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file_done, 10);
  EXPECT_EQ(calls[0].done, 10);
  EXPECT_EQ(calls[0].remaining, -1);  // no speed yet
}

TEST(FileProgressReporter, NoCallbackNoThreadNoReport) {
  std::atomic<int64_t> counter{1000}, file_done{0};
  // Every reading of this clock is one second later, so any sample would count.
  base::TimePoint now{};
  SpeedCalculator calc([&now] { return now += std::chrono::seconds(1); });
  FileProgressReporter reporter(nullptr, calc, {&counter, &file_done, 1, 1, 1, 1, "a"});
  EXPECT_FALSE(reporter.HasTicker());
  reporter.Stop();
  // The SpeedCalculator is only updated inside Report, so a snapshot still at 0 proves that Stop
  // reported nothing without a callback.
  EXPECT_EQ(calc.Snapshot(), 0);
}

// Files of one transfer share one ticker thread: each file gets ticks while
// it is attached and its final report when it stops, never one of another
// file's ticks, and never two calls at once.
TEST(ProgressTicker, FilesInTurnShareOneThread) {
  std::atomic<int64_t> counter{0}, file_done{0};
  SpeedCalculator calc;
  Recorder rec;
  ProgressTicker ticker(milliseconds(2));
  EXPECT_FALSE(ticker.HasThread());
  size_t before = 0;
  for (const char* path : {"a", "b", "c"}) {
    SCOPED_TRACE(path);
    {
      // Built on the shared ticker: Attach sets the first tick one period ahead and starts the
      // ticker's thread on the first file only.
      FileProgressReporter reporter(rec.Callback(), calc, {&counter, &file_done, 5, 15, 1, 3, path},
                                    ticker);
      EXPECT_FALSE(reporter.HasTicker());
      EXPECT_TRUE(ticker.HasThread());
      ASSERT_TRUE(WaitForCalls(rec, before + 2));
      // Raised after the ticks, so only the destructor's final report can carry this value, which
      // the check below expects.
      counter += 5;
    }
    auto calls = rec.Calls();
    // E.g. for "a": before is 0, so at least 3 calls: two ticks, then the final report.
    ASSERT_GE(calls.size(), before + 3);  // two ticks at least, then the final report
    for (size_t i = before; i < calls.size(); ++i) EXPECT_EQ(calls[i].path, path);
    EXPECT_EQ(calls.back().done, counter.load());
    before = calls.size();
  }
  // Nothing attached: no more calls.
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(rec.Calls().size(), before);
  EXPECT_FALSE(rec.overlapped());
}

TEST(ProgressTicker, ShortFileGetsOnlyItsFinalReport) {
  std::atomic<int64_t> counter{0}, file_done{0};
  SpeedCalculator calc;
  Recorder rec;
  // Each reporter is destroyed long before its first tick is due, so each of the 100 files yields
  // exactly its final report.
  ProgressTicker ticker(std::chrono::hours(1));
  for (int i = 0; i < 100; ++i) {
    FileProgressReporter reporter(rec.Callback(), calc,
                                  {&counter, &file_done, 1, 100, i + 1, 100, "f"}, ticker);
  }
  EXPECT_EQ(rec.Calls().size(), 100u);
  // Without a callback the constructor returns before Attach, and Stop returns at once, so the
  // count stays at 100.
  FileProgressReporter silent(nullptr, calc, {&counter, &file_done, 1, 1, 1, 1, "a"}, ticker);
  silent.Stop();
  EXPECT_EQ(rec.Calls().size(), 100u);
}

}  // namespace
}  // namespace quorvale::transfer
