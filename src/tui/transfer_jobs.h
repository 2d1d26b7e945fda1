// The send and the receive as they run on a command's thread: everything
// they use is their own copy, so that they outlive the model that started
// them, and everything they report goes into their sharedState.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "config/app_settings.h"
#include "transfer/progress.h"
#include "transfer/sender.h"
#include "tui/model.h"
#include "tui/operations.h"
#include "tui/shared_state_updates.h"

namespace quorvale::tui {

struct TransferJob {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::shared_ptr<sharedState> shared;
  config::AppSettings settings;
  OperationOptions options;
};

// Each yields doneMsg{true} or errorMsg with the reason.
Msg runSend(const TransferJob& job, const std::string& path);
Msg runReceive(const TransferJob& job, const std::string& dir, const std::string& code,
               const std::string& directAddr);

// "Cancelled" when the job's context was cancelled, else why the transfer
// ended.
errorMsg transferFailure(const TransferJob& job, const base::Error& err);

// The file-start and progress callbacks of either side. Each holds the
// state, so a report that comes after the job returned still finds it.
transfer::FileCallback fileStartReporter(const std::shared_ptr<sharedState>& shared);
transfer::ProgressCallback progressReporter(const std::shared_ptr<sharedState>& shared, Side side);

}  // namespace quorvale::tui
