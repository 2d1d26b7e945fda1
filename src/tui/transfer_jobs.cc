// What the send and the receive share.
#include "tui/transfer_jobs.h"

#include "base/format.h"
#include "transfer/friendly_error.h"

namespace quorvale::tui {

// The context is checked before the error, so any error that follows a cancellation reads as the
// plain "Cancelled" instead of a transfer failure.
errorMsg transferFailure(const TransferJob& job, const base::Error& err) {
  if (job.ctx->Done()) return errorMsg{"Cancelled"};
  return errorMsg{base::Format("Transfer interrupted: %s", transfer::FriendlyError(err))};
}

transfer::FileCallback fileStartReporter(const std::shared_ptr<sharedState>& shared) {
  // The lambda captures the shared pointer by value, so the callback keeps the state alive.
  return [shared](const std::string& name, int64_t size, int, int) {
    fileStarted(*shared, name, size);
  };
}

transfer::ProgressCallback progressReporter(const std::shared_ptr<sharedState>& shared, Side side) {
  return [shared, side](int64_t fileDone, int64_t fileSize, int64_t done, int64_t total, int, int,
                        const std::string& name, int64_t, int64_t) {
    // Each report is stamped with Clock::now() when it arrives; the unnamed parameters are not
    // used.
    progressed(*shared, side, fileDone, fileSize, done, total, name, Clock::now());
  };
}

}  // namespace quorvale::tui
