/*
 * Formats the lines the plain flows print and writes them to standard output. Each formatter
 * builds its string only from the values passed in; scanLine shortens the current path through
 * truncateName, and progressLine switches between a counted and a named form.
 */
#include "app/flow_printers.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"

namespace quorvale::app {

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Keeps the tail, where the file name is: a 51-byte path gives "..." plus its last 37 bytes, 40 in
// all, so the result never exceeds 40 bytes.
std::string truncateName(std::string_view path) {
  constexpr size_t kLimit = 40;
  constexpr size_t kKept = 37;
  if (path.size() <= kLimit) return std::string(path);
  return "..." + std::string(path.substr(path.size() - kKept));
}

std::string scanLine(const transfer::ScanProgress& progress) {
  return base::Format("\r  Scanning: %d files - %s", progress.ScannedFiles,
                      truncateName(progress.CurrentFile));
}

std::string progressLine(int64_t fileDone, int64_t fileSize, int64_t done, int64_t total,
                         int ordinal, int count, const std::string& name) {
  constexpr double kMB = 1048576.0;
  // File bytes are capped at a known size, so 5 MiB done of 2 MiB shows 2.00; a size of 0 shows
  // the bytes done as they are.
  const int64_t shown = fileSize > 0 ? std::min(fileDone, fileSize) : fileDone;
  double percent = 0;
  // A total of 0 leaves 0% instead of dividing by zero, and overshoot is capped: 30 done of 20
  // shows 100%.
  if (total > 0) percent = std::min(static_cast<double>(done) * 100.0 / total, 100.0);
  // Only the prefix with its space counts, so a file named "batch" or "batches" still gets the
  // [ordinal/count] form.
  if (name.starts_with("batch ")) {
    return base::Format("\r  [%s] 🔄 %.2f / %.2f MB | Total: %.4f%%    ", name, shown / kMB,
                        fileSize / kMB, percent);
  }
  return base::Format("\r  [%d/%d] 🔄 %.2f / %.2f MB | Total: %.4f%%    ", ordinal, count,
                      shown / kMB, fileSize / kMB, percent);
}

std::string confirmationLine() {
  // The trailing spaces blank out what is left of a longer progress line on the same terminal row.
  return "\r  ⏳ Waiting for confirmation..." + std::string(24, ' ');
}

std::string statusLine(const transfer::ConnectionStatus& status) {
  if (status.Phase == transfer::kPhaseRelay) {
    return base::Format("  [relay] Connecting to %s...\n", status.Address);
  }
  // A done phase prints only on success; the remote address is added when one is known.
  if (status.Phase == transfer::kPhaseDone && status.Success) {
    if (!status.RemoteIP.empty()) {
      return base::Format("  ✅ Connected via %s (remote: %s)\n", status.FinalMode, status.RemoteIP);
    }
    return base::Format("  ✅ Connected via %s\n", status.FinalMode);
  }
  return "";
}

}  // namespace quorvale::app
