// The progress callback shared by both sides of a transfer, and the per-file
// reporter that calls it twice a second while one file's content moves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/time.h"
#include "transfer/speed_calc.h"

namespace quorvale::transfer {

// Bytes done of the current file (resume offset included), its size, the
// transfer's byte counter, the transfer's total, the file's 1-based ordinal,
// the number of files, its path, the speed in B/s and the seconds left (-1:
// unknown). May be called from any thread, never from two at once.
using ProgressCallback = std::function<void(
    int64_t file_done, int64_t file_size, int64_t done, int64_t total, int ordinal, int count,
    const std::string& path, int64_t speed, int64_t remaining)>;

// What the reporter reads for each report. The two counters are written by
// the thread that moves the data and must outlive the reporter.
struct FileProgress {
  const std::atomic<int64_t>* counter = nullptr;    // the transfer's byte counter
  const std::atomic<int64_t>* file_done = nullptr;  // bytes of this file done
  int64_t file_size = 0;
  int64_t total = 0;
  int ordinal = 0;
  int count = 0;
  std::string path;
};

class FileProgressReporter;

// One ticker thread for the files of a whole transfer, which come one after
// another: a file of a few KiB must not cost a thread of its own. The thread
// starts with the first file attached.
class ProgressTicker {
 public:
  explicit ProgressTicker(base::Duration period) : period_(period) {}
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  // Ticks for `reporter` from one period after now, until Detach.
  void Attach(FileProgressReporter* reporter);
  // Once this returns no tick for `reporter` runs or will run.
  void Detach(FileProgressReporter* reporter);

  bool HasThread() const { return thread_.joinable(); }

 private:
  void Run(std::stop_token stop);

  const base::Duration period_;
  std::mutex mu_;  // also held while a tick reports
  std::condition_variable_any cv_;
  FileProgressReporter* current_ = nullptr;
  base::TimePoint next_{};  // the current file's next tick
  std::jthread thread_;
};

class FileProgressReporter {
 public:
  static constexpr base::Duration kDefaultPeriod = std::chrono::milliseconds(500);

  // Starts the ticker thread, but only when `callback` is set.
  FileProgressReporter(ProgressCallback callback, SpeedCalculator& calc, FileProgress file,
                       base::Duration period = kDefaultPeriod);
  // Ticks on the transfer's shared `ticker` instead of a thread of its own.
  FileProgressReporter(ProgressCallback callback, SpeedCalculator& calc, FileProgress file,
                       ProgressTicker& ticker);
  // Stops and makes the final report if Stop has not run yet.
  ~FileProgressReporter();
  FileProgressReporter(const FileProgressReporter&) = delete;
  FileProgressReporter& operator=(const FileProgressReporter&) = delete;

  // Stops the ticker, waits for it, then reports the file's last state once
  // (with a fresh speed sample). Later calls do nothing.
  void Stop();

  // True while a ticker thread of its own exists.
  bool HasTicker() const { return thread_.joinable(); }

 private:
  friend class ProgressTicker;
  void Report();
  void Tick(std::stop_token stop);

  const ProgressCallback callback_;
  SpeedCalculator& calc_;
  const FileProgress file_;
  const base::Duration period_;
  ProgressTicker* const shared_ = nullptr;
  bool stopped_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace quorvale::transfer
