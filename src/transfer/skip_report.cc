/*
 * Builds the skip report text with a local-time header and sections for unopenable and for missing
 * files. It picks the report's directory, falling back to the temporary directory when none is
 * given, and writes the text with POSIX calls, replacing any earlier file.
 */
#include "transfer/skip_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "transfer/scan_paths.h"

namespace quorvale::transfer {

std::string FormatSkipReport(const SkipReport& report, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);

  std::string out = "Quorvale Transfer Skip Report\n";
  out += "Time: ";
  out += when;
  out += "\n";
  out +=
      base::Format("Files sent: %d, Files skipped: %d\n", report.files_sent, report.files_skipped);
  out += std::string(40, '=') + "\n\n";
  // Open errors come first, then missing files; an empty list leaves out its whole section,
  // heading included.
  if (!report.error_lines.empty()) {
    out += base::Format("[Open Error] %d files (virus/locked/permission)\n",
                        report.error_lines.size());
    out += std::string(40, '-') + "\n";
    for (const auto& line : report.error_lines) out += line + "\n";
    out += "\n";
  }
  if (!report.missing_paths.empty()) {
    out += base::Format("[Deleted/Missing] %d files\n", report.missing_paths.size());
    out += std::string(40, '-') + "\n";
    for (const auto& path : report.missing_paths) out += path + "\n";
    out += "\n";
  }
  return out;
}

std::string SkipReportPath(const std::string& base_path) {
  std::string dir = base_path;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  return JoinPath(dir, kSkipReportName);
}

base::Status WriteReportFile(const std::string& path, const std::string& contents) {
  // O_TRUNC replaces an older report. The 0644 mode applies only on creation and is still reduced
  // by the umask.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      int e = errno;
      close(fd);
      return base::Fail(base::ErrnoError("write " + path, e));
    }
    done += static_cast<size_t>(n);
  }
  // A failing close is reported, since buffered data may be lost there.
  if (close(fd) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
  return base::Ok();
}

}  // namespace quorvale::transfer
