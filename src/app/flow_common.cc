// Pieces both plain flows share.
#include <string>

#include "app/flows.h"
#include "base/format.h"
#include "transfer/friendly_error.h"

namespace quorvale::app {

// Built once on first use and returned by reference, so every caller shares the same
// forty-character string.
const std::string& separatorLine() {
  static const std::string line(40, '=');
  return line;
}

std::string flowHeading() {
  return "Quorvale - File Transfer\n" + separatorLine() + "\n\n[1/3] Loading certificate...\n";
}

// The lambda captures `out` by reference, so that FlowOutput must outlive every call of the
// returned callback; speed and remaining time are ignored.
transfer::ProgressCallback progressPrinter(const FlowOutput& out) {
  return [&out](int64_t fileDone, int64_t fileSize, int64_t done, int64_t total, int ordinal,
                int count, const std::string& name, int64_t /*speed*/, int64_t /*remaining*/) {
    out(progressLine(fileDone, fileSize, done, total, ordinal, count, name));
  };
}

// Any error is passed through FriendlyError before it is printed.
std::string outcomeText(const base::Status& result) {
  if (result) return "\n\nTransfer complete!\n";
  return base::Format("\n\n  ❌ Transfer interrupted: %s\n",
                      transfer::FriendlyError(result.error()));
}

}  // namespace quorvale::app
