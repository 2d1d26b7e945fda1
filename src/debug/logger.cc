/*
 * Runs the process log. Start opens a file under file_mu_ and, given a collector, a sending thread
 * fed through a bounded queue; Log copies state under a shared lock of state_mu_, releases it,
 * then pushes to the queue and writes the file. Where both locks are held they are taken state_mu_
 * first, then file_mu_. writeToFile rotates once bytes_ reaches rotateBytes, and Stop cancels the
 * sender's context, closes the queue and joins the thread.
 */
#include "debug/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/home.h"
#include "net/http_client.h"

namespace quorvale::debug {

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {}

Logger::~Logger() { Stop(); }

void Logger::Start(const std::string& device, const std::string& collector) {
  std::unique_lock lock(state_mu_);
  device_ = device;
  // A running sender is kept: a second Start only changes device_, so later records carry the new
  // device.
  if (!collector.empty() && !queue_) {
    std::string url = base::Format("http://%s:%d/log", collector, options_.collectorPort);
    queue_ = std::make_shared<Queue>(options_.queueCapacity);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop_sender_ = cancel;
    // The thread holds its own reference to the queue, so Stop can reset queue_ while sendLoop
    // still uses it.
    sender_ = std::thread([this, url, queue = queue_, ctx = ctx] { sendLoop(url, queue, ctx); });
  }
  {
    std::lock_guard file_lock(file_mu_);
    // Only the first Start opens a file; later calls keep the open one.
    if (fd_ < 0) {
      std::string dir = options_.dir;
      if (dir.empty()) {
        if (auto home = base::HomeDir()) dir = *home + "/.quorvale/ai_logs";
      }
      if (!dir.empty()) {
        (void)base::MkdirAll(dir, 0755);
        dir_ = dir;
        // Runs before the new file is opened, so that file is not weighed against the limits.
        cleanupOldLogs();
        openLogFile();
      }
    }
  }
  enabled_ = true;
}

void Logger::Stop() {
  std::thread sender;
  {
    std::unique_lock lock(state_mu_);
    // Stop without Start, or a second Stop, returns here; the destructor depends on this.
    if (!enabled_) return;
    enabled_ = false;
    if (queue_) {
      // The cancelled context is the one sendLoop hands to both Pop and Post.
      stop_sender_();
      queue_->Close();
      // Forgotten, so that a later Start with a collector gets a new thread.
      queue_.reset();
      // Moved out so the join runs after the locks are released and Log callers are not held by
      // it.
      sender = std::move(sender_);
    }
    std::lock_guard file_lock(file_mu_);
    closeLogFile();
  }
  // The stop signal also ends a request in flight, so this is quick.
  if (sender.joinable()) sender.join();
}

void Logger::Log(const std::string& message) {
  std::shared_ptr<Queue> queue;
  LogEntry entry;
  {
    std::shared_lock lock(state_mu_);
    if (!enabled_) return;
    queue = queue_;
    entry.Device = device_;
  }
  SystemTime now = Now();
  // The collector stamp comes from this clock read; writeToFile reads the clock again for the file
  // line.
  entry.Timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  entry.Level = "INFO";
  entry.Message = message;
  entry.Kind = "log";
  if (queue) (void)queue->TryPush(entry);  // full: dropped
  writeToFile(entry);
}

bool Logger::Enabled() const {
  std::shared_lock lock(state_mu_);
  return enabled_;
}

long Logger::Queued() const {
  std::shared_lock lock(state_mu_);
  return queue_ ? static_cast<long>(queue_->Size()) : -1;
}

std::string Logger::CurrentFile() const {
  std::lock_guard lock(file_mu_);
  return fd_ >= 0 ? path_ : std::string();
}

void Logger::writeToFile(const LogEntry& entry) {
  std::lock_guard lock(file_mu_);
  if (fd_ < 0) return;
  std::string line = FormatLogLine(Now(), entry.Level, entry.Message);
  size_t done = 0;
  // write may take only part of the line; the loop resumes from the offset until all of it is
  // written.
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; the file stays open
    done += static_cast<size_t>(n);
  }
  bytes_ += static_cast<int64_t>(done);
  // Checked only after the whole line is written, so a line is never split across files and a file
  // can exceed rotateBytes by up to one line.
  if (bytes_ >= options_.rotateBytes) {
    closeLogFile();
    cleanupOldLogs();
    openLogFile();
  }
}

void Logger::openLogFile() {
  std::string path = dir_ + "/" + LogFileName(Now());
  // O_APPEND on an existing name: a rotation within the same second reopens and extends the same
  // file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;  // no file log
  struct stat st {};
  // Starts from the existing size, so an appended-to file keeps counting toward rotateBytes.
  bytes_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  fd_ = fd;
  path_ = std::move(path);
}

void Logger::closeLogFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

void Logger::cleanupOldLogs() {
  CleanupOldLogs(dir_, Now(), CleanupLimits{options_.maxAge, options_.maxTotalBytes});
}

void Logger::sendLoop(const std::string& url, std::shared_ptr<Queue> queue,
                      base::ContextPtr stop) const {
  net::HttpClient client(options_.requestTimeout);
  for (;;) {
    // Pop is given the same context that Stop cancels; an empty result ends the thread.
    std::optional<LogEntry> entry = queue->Pop(stop);
    if (!entry) return;
    std::string body;
    try {
      body = EncodeLogEntry(*entry);
    } catch (const std::exception&) {
      continue;  // a record that cannot be encoded is skipped
    }
    // One request per record, no retry; the answer and errors are ignored.
    (void)client.Post(url, "application/json", std::move(body), stop);
  }
}

}  // namespace quorvale::debug
