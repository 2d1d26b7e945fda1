// The receive: find the sender by its code (or the invitation's address)
// and write everything into the given directory.
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "transfer/conn_info.h"
#include "transfer/receiver.h"
#include "tui/shared_state_updates.h"
#include "tui/transfer_jobs.h"

namespace quorvale::tui {

namespace {

// Callbacks that report into the job's state; each holds the state, so a
// report that comes after the job returned still finds it.
void reportInto(transfer::SimpleReceiver& receiver, const std::shared_ptr<sharedState>& shared) {
  // Discovery lines go straight to the log, while the manifest's totals are written under the
  // state's mutex.
  receiver.SetDiscoveryLogCallback([shared](const std::string& line) { appendLog(*shared, line); });
  receiver.SetManifestCallback([shared](int files, int64_t bytes) {
    std::lock_guard lock(shared->mu);
    shared->totalFiles = files;
    shared->totalSize = bytes;
  });
  receiver.SetFileStartCallback([shared](const std::string& name, int64_t size, int, int) {
    fileStarted(*shared, name, size);
  });
  // The unnamed arguments are ignored. Only the per-file and overall byte counts and the name
  // reach progressed, stamped with the current time.
  receiver.SetProgressCallback([shared](int64_t fileDone, int64_t fileSize, int64_t done,
                                        int64_t total, int, int, const std::string& name, int64_t,
                                        int64_t) {
    progressed(*shared, Side::kReceiver, fileDone, fileSize, done, total, name, Clock::now());
  });
  receiver.SetConnectionStatusCallback(
      [shared](transfer::ConnectionStatus st) { connectionStatus(*shared, Side::kReceiver, st); });
  receiver.SetPeerHostnameCallback(
      [shared](const std::string& name) { setPeerHost(*shared, name); });
}

}  // namespace

Msg runReceive(const TransferJob& job, const std::string& dir, const std::string& code,
               const std::string& directAddr) {
  const std::shared_ptr<sharedState>& shared = job.shared;
  auto cert = job.options.loadCertificate();
  // Both setup failures return before a receiver exists, so no cancel or close runs for them.
  if (!cert) return errorMsg{base::Format("Certificate: %v", cert.error())};
  auto created = transfer::NewSimpleReceiver(dir, *cert, job.options.receiver);
  if (!created) return errorMsg{base::Format("Receiver: %v", created.error())};
  std::unique_ptr<transfer::SimpleReceiver> receiver = std::move(*created);
  // Declared after the receiver, so it is destroyed first. Every later return cancels the job and
  // closes the receiver, whose result is discarded.
  struct Closer {
    const TransferJob& job;
    transfer::SimpleReceiver& receiver;
    ~Closer() {
      job.cancel();
      (void)receiver.Close();
    }
  } closer{job, *receiver};

  // The callbacks are installed before ConnectWithOptions, so the manifest and progress it reports
  // reach the shared state.
  reportInto(*receiver, shared);
  {
    std::lock_guard lock(shared->mu);
    // Set under the state's mutex, like the fields the callbacks write.
    shared->isSending = false;
  }
  receiver->SetAlias(transfer::GetLocalHostname());
  const std::vector<std::string> relays = job.settings.TransferRelays(code);
  receiver->SetExtraSubnets(job.settings.cfg.ExtraSubnets);

  // A failed connect or transfer is turned into a message by transferFailure. On success the
  // finish time is recorded before done is reported.
  if (auto received = receiver->ConnectWithOptions(job.ctx, code, relays, directAddr); !received) {
    return transferFailure(job, received.error());
  }
  finished(*shared, Clock::now());
  return doneMsg{true};
}

}  // namespace quorvale::tui
