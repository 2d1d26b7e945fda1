/*
 * Builds the names and line text of the log files and prunes a log directory. Names and stamps use
 * local time from localtime_r and strftime, so they follow TZ. CleanupOldLogs touches only entries
 * whose names pass IsLogName and that are not directories, removing by age first and then by total
 * size, oldest first.
 */
#include "debug/log_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/format.h"

namespace quorvale::debug {

namespace {

std::tm LocalTime(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local;
}

// strftime returns 0 when the result does not fit in the 64-byte buffer, which yields an empty
// string.
std::string Strftime(const char* format, const std::tm& tm) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

struct LogFileInfo {
  std::string path;
  SystemTime modTime;
  int64_t size;
};

// 13 is the prefix (9) plus the suffix (4), so the two checks never overlap.
bool IsLogName(const std::string& name) {
  return name.size() >= 13 && name.rfind("quorvale_", 0) == 0 &&
         name.compare(name.size() - 4, 4, ".log") == 0;
}

}  // namespace

std::string LogFileName(SystemTime t) {
  return "quorvale_" + Strftime("%Y%m%d_%H%M%S", LocalTime(t)) + ".log";
}

std::string FormatLogLine(SystemTime t, const std::string& level, const std::string& message) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Before the epoch the remainder is negative: -1 ms gives -1, corrected here to 999.
  if (ms < 0) ms += 1000;
  std::string stamp = Strftime("%Y-%m-%d %H:%M:%S", LocalTime(t)) + base::Format(".%03d", ms);
  // %-6s left-aligns the level in six columns, so INFO becomes "INFO  ".
  return base::Format("%s [%-6s] %s\n", stamp, level, message);
}

void CleanupOldLogs(const std::string& dir, SystemTime now, const CleanupLimits& limits) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<LogFileInfo> kept;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!IsLogName(name)) continue;
    struct stat st {};
    // lstat: a link is judged (and removed) as itself, never its target.
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    SystemTime mod = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // Strictly more than maxAge: a file exactly maxAge old stays.
    if (now - mod > limits.maxAge) {
      ::unlink(entry.path().c_str());
      continue;
    }
    kept.push_back({entry.path().string(), mod, static_cast<int64_t>(st.st_size)});
  }
  // Oldest first, so the byte loop below removes from the front; equal times keep directory order.
  std::stable_sort(kept.begin(), kept.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
    return a.modTime < b.modTime;
  });
  int64_t total = 0;
  for (const auto& f : kept) total += f.size;
  // Stops as soon as the total is at most the limit: three 600 MiB files against 1 GiB lose the
  // two oldest.
  for (size_t i = 0; i < kept.size() && total > limits.maxTotalBytes; ++i) {
    ::unlink(kept[i].path.c_str());
    total -= kept[i].size;
  }
}

}  // namespace quorvale::debug
