// The report of files a send had to leave out, written beside the sent files
// after a confirmed transfer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvale::transfer {

inline constexpr const char* kSkipReportName = "quorvale-skip-report.txt";

struct SkipReport {
  int64_t files_sent = 0;
  int64_t files_skipped = 0;
  std::vector<std::string> error_lines;    // "path | error" of files that failed to open
  std::vector<std::string> missing_paths;  // files that vanished before their turn
};

// The report text, with `now` shown as local time.
std::string FormatSkipReport(const SkipReport& report, std::time_t now);

// Where the report goes: `base_path`, or $TMPDIR (else /tmp) when it is empty.
std::string SkipReportPath(const std::string& base_path);

// Writes `contents` to `path` in one piece, replacing any old report; mode
// 0644 for a new file.
base::Status WriteReportFile(const std::string& path, const std::string& contents);

}  // namespace quorvale::transfer
