// The log files on disk: their names, their line format and their clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvale::debug {

using SystemTime = std::chrono::system_clock::time_point;

// "quorvale_YYYYMMDD_HHMMSS.log" in local time.
std::string LogFileName(SystemTime t);

// "YYYY-MM-DD HH:MM:SS.mmm [LEVEL ] message\n" in local time.
std::string FormatLogLine(SystemTime t, const std::string& level, const std::string& message);

struct CleanupLimits {
  std::chrono::seconds maxAge;
  int64_t maxTotalBytes;
};

// Deletes the log files of `dir` ("quorvale_*.log", not directories) last
// modified more than maxAge before `now`, then the oldest of the rest while
// their sizes add up to more than maxTotalBytes. Errors are ignored.
void CleanupOldLogs(const std::string& dir, SystemTime now, const CleanupLimits& limits);

}  // namespace quorvale::debug
