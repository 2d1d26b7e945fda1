// The debug log: lines appended to rotating files and, when a collector host
// is set, posted one by one to http://HOST:61000/log from a sending thread.
// A caller never waits for the network: records go through a bounded queue
// and are dropped when it is full. Log does nothing unless started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/queue.h"
#include "base/time.h"
#include "debug/log_entry.h"
#include "debug/log_files.h"

namespace quorvale::debug {

struct LoggerOptions {
  // Where the files go; empty: ~/.quorvale/ai_logs.
  std::string dir;
  int64_t rotateBytes = 20971520;
  int64_t maxTotalBytes = 1073741824;
  std::chrono::seconds maxAge = std::chrono::hours(72);
  size_t queueCapacity = 1000;
  int collectorPort = 61000;
  base::Duration requestTimeout = std::chrono::seconds(2);
  // Wall clock for stamps and file names; empty: the system clock.
  std::function<SystemTime()> now;
};

class Logger {
 public:
  explicit Logger(LoggerOptions options = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Switches on. A non-empty collector host starts the sending thread unless
  // one runs already; the first call also opens the log file.
  void Start(const std::string& device, const std::string& collector);
  void StartFileLog(const std::string& device) { Start(device, ""); }
  // Switches off: the sending thread ends (queued records are dropped) and
  // the file is closed.
  void Stop();
  void Log(const std::string& message);

  bool Enabled() const;
  // Records waiting for the sending thread; -1 when there is no collector.
  long Queued() const;
  // The open log file, or empty.
  std::string CurrentFile() const;

 private:
  using Queue = base::BoundedQueue<LogEntry>;

  SystemTime Now() const {
    return options_.now ? options_.now() : std::chrono::system_clock::now();
  }
  void writeToFile(const LogEntry& entry);
  void openLogFile();     // under file_mu_
  void closeLogFile();    // under file_mu_
  void cleanupOldLogs();  // under file_mu_
  void sendLoop(const std::string& url, std::shared_ptr<Queue> queue, base::ContextPtr stop) const;

  const LoggerOptions options_;

  mutable std::shared_mutex state_mu_;
  bool enabled_ = false;
  std::string device_;
  std::shared_ptr<Queue> queue_;
  base::CancelFunc stop_sender_;
  std::thread sender_;

  mutable std::mutex file_mu_;
  std::string dir_;
  int fd_ = -1;
  std::string path_;
  int64_t bytes_ = 0;
};

}  // namespace quorvale::debug
