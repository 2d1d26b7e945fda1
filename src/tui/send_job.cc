// The send: scan the path, offer it under a fresh pairing code (direct port,
// local network, relays), list the receivers nearby, then wait for the
// receiver and transfer.
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/format_size.h"
#include "localcode/code.h"
#include "transfer/sender.h"
#include "tui/shared_state_updates.h"
#include "tui/transfer_jobs.h"

namespace quorvale::tui {

namespace {

// Callbacks that report into the job's state; each holds the state, so a
// report that comes after the job returned still finds it.
void reportConnection(transfer::SimpleSender& sender, const std::shared_ptr<sharedState>& shared) {
  sender.SetConnectionStatusCallback(
      [shared](transfer::ConnectionStatus st) { connectionStatus(*shared, Side::kSender, st); });
  sender.SetPeerHostnameCallback([shared](const std::string& name) { setPeerHost(*shared, name); });
}

void listReceiversNearby(transfer::UnifiedListener& acceptor,
                         const std::shared_ptr<sharedState>& shared) {
  acceptor.SetDeviceFoundCallback(
      [shared](const discovery::DevicePtr& d) { receiverFound(*shared, *d); });
  acceptor.SetDeviceLostCallback(
      [shared](const discovery::DevicePtr& d) { receiverLost(*shared, *d); });
}

// Closes the sender however the job ends, and lets the state forget it (the
// sender's callbacks hold the state: keeping it there would tie the two).
class SenderCloser {
 public:
  SenderCloser(const TransferJob& job, std::shared_ptr<transfer::SimpleSender> sender)
      : job_(job), sender_(std::move(sender)) {}
  ~SenderCloser() {
    job_.cancel();
    (void)sender_->Close();
    std::lock_guard lock(job_.shared->mu);
    job_.shared->sender.reset();
  }
  SenderCloser(const SenderCloser&) = delete;
  SenderCloser& operator=(const SenderCloser&) = delete;

 private:
  const TransferJob& job_;
  std::shared_ptr<transfer::SimpleSender> sender_;
};

}  // namespace

Msg runSend(const TransferJob& job, const std::string& path) {
  const std::shared_ptr<sharedState>& shared = job.shared;
  auto cert = job.options.loadCertificate();
  if (!cert) return errorMsg{base::Format("Certificate: %v", cert.error())};
  {
    std::lock_guard lock(shared->mu);
    shared->status = "Scanning files...";
    shared->isSending = true;
  }
  auto onScan = [shared](const transfer::ScanProgress& p) {
    setStatus(*shared, base::Format("Scanning: %d files", p.ScannedFiles));
  };
  auto created = transfer::NewSimpleSender({path}, onScan, *cert, job.options.sender);
  if (!created) return errorMsg{base::Format("Scan: %v", created.error())};
  std::shared_ptr<transfer::SimpleSender> sender = std::move(*created);
  SenderCloser closer(job, sender);

  sender->SetLogCallback([shared](const std::string& line) { appendLog(*shared, line); });
  setStatus(*shared, base::Format("Found %d files (%s)", sender->FileCount(),
                                  base::formatSize(sender->TotalSize())));
  reportConnection(*sender, shared);

  const std::string code = localcode::Generate();
  const std::vector<std::string> relays = job.settings.TransferRelays(code);
  sender->SetExtraSubnets(job.settings.cfg.ExtraSubnets);
  if (auto port = sender->StartUnifiedListener(relays, code); !port) {
    return errorMsg{base::Format("Listener: %v", port.error())};
  }
  if (transfer::UnifiedListener* acceptor = sender->UnifiedListener()) {
    listReceiversNearby(*acceptor, shared);
  }
  {
    std::lock_guard lock(shared->mu);
    shared->sender = sender;
  }
  {
    std::lock_guard lock(shared->mu);
    shared->code = sender->LocalCode();
    shared->status = "Waiting for receiver...";
    shared->totalFiles = sender->FileCount();
    shared->totalSize = sender->TotalSize();
  }
  sender->SetFileStartCallback(fileStartReporter(shared));
  sender->SetProgressCallback(progressReporter(shared, Side::kSender));

  if (auto waited = sender->WaitForReceiver(job.ctx); !waited) {
    return transferFailure(job, waited.error());
  }
  finished(*shared, Clock::now());
  return doneMsg{true};
}

}  // namespace quorvale::tui
