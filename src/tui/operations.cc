// The operations Update starts: each transfer gets its own context, state
// and copies of the settings; the receiver broadcast lives in the model.
#include "tui/operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/context.h"
#include "crypto/cert.h"
#include "protocol/device_id.h"
#include "transfer/conn_info.h"
#include "tui/shared_state_updates.h"
#include "tui/transfer_jobs.h"

namespace quorvale::tui {

namespace {

// Makes the operation's context and hands it to the model (the loop's
// thread is the only one that writes the model).
TransferJob newJob(model& m, const config::AppSettings& settings, const OperationOptions& options) {
  // Each job gets a new cancellable context; storing it in the model overwrites any earlier
  // context and cancel function, so the loop can cancel only this transfer.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  m.ctx = ctx;
  m.cancel = cancel;
  return TransferJob{ctx, cancel, m.shared, settings, options};
}

}  // namespace

// An invite takes the sender's code and alias and only its first address, or an empty address when
// none were sent.
inviteMsg InviteFromMessage(const discovery::MulticastMessage& message) {
  return inviteMsg{message.LocalCode,
                   message.Addresses.empty() ? std::string() : message.Addresses.front(),
                   message.Alias};
}

BackgroundOperations::BackgroundOperations(const config::AppSettings& settings,
                                           OperationOptions options)
    : settings_(settings), options_([&options] {
        // Without a loader, the certificate is loaded or created by the crypto helper, so
        // loadCertificate always has a function to call.
        if (!options.loadCertificate) options.loadCertificate = crypto::LoadOrCreateCertificate;
        return std::move(options);
      }()) {}

base::Result<crypto::Certificate> BackgroundOperations::loadCertificate() const {
  return options_.loadCertificate();
}

Cmd BackgroundOperations::startSend(model& m) {
  // The job and path are captured when the command is built, so later edits to the model do not
  // reach the running send.
  return [job = newJob(m, settings_, options_), path = m.filePath]() -> Msg {
    return runSend(job, path);
  };
}

Cmd BackgroundOperations::startReceive(model& m) {
  // An empty working directory becomes ".".
  const std::string dir = m.workDir.empty() ? "." : m.workDir;
  return [job = newJob(m, settings_, options_), dir, code = m.code,
          directAddr = m.directAddr]() -> Msg { return runReceive(job, dir, code, directAddr); };
}

Cmd BackgroundOperations::sendInviteToDevice(model& m, int index) {
  // The command holds the shared state rather than the model because it runs on another thread.
  // The device data and sender are copied under the lock and used after the lock is released.
  return [shared = m.shared, index]() -> Msg {
    std::string fingerprint, alias;
    std::shared_ptr<transfer::SimpleSender> sender;
    {
      std::lock_guard lock(shared->mu);
      // An index outside the discovered list yields no message.
      if (index < 0 || static_cast<size_t>(index) >= shared->discoveredDevices.size()) return {};
      fingerprint = shared->discoveredDevices[index].fingerprint;
      alias = shared->discoveredDevices[index].alias;
      sender = shared->sender;
    }
    transfer::UnifiedListener* acceptor = sender ? sender->UnifiedListener() : nullptr;
    if (!acceptor) return {};
    discovery::DevicePtr device = acceptor->GetDevice(fingerprint);
    if (!device) {
      // A fingerprint the listener no longer knows is reported as offline through the shared
      // state.
      deviceOffline(*shared, fingerprint, alias);
      return {};
    }
    if (auto sent = acceptor->SendInvite(*device); !sent) {
      inviteFailed(*shared, sent.error().message());
    } else {
      inviteSent(*shared, device->Alias);
    }
    return {};
  };
}

void BackgroundOperations::startReceiverBroadcast(model& m) {
  // Stopping first means a second start replaces the running broadcast instead of leaving two
  // running.
  stopReceiverBroadcast(m);
  auto cert = loadCertificate();
  // A missing certificate or device ID leaves the broadcast off and reports no error.
  if (!cert) return;
  auto id = protocol::DeviceIDFromCert(*cert);
  if (!id) return;
  std::shared_ptr<discovery::LocalDiscovery> service =
      discovery::NewLocalDiscovery(*id, 0, options_.broadcast);
  // Not in sender mode and without a code: announced as a receiver.
  service->SetLocalCode("");
  service->SetAlias(transfer::GetLocalHostname());
  service->SetInviteReceivedCallback(
      [this](const discovery::MulticastMessage& message) { inviteReceived(message); });
  // The service is kept in the model only once Start succeeds.
  if (!service->Start()) return;
  m.receiverDiscovery = std::move(service);
}

void BackgroundOperations::stopReceiverBroadcast(model& m) {
  if (!m.receiverDiscovery) return;
  m.receiverDiscovery->Stop();
  m.receiverDiscovery.reset();
}

void BackgroundOperations::inviteReceived(const discovery::MulticastMessage& message) {
  // Never waits for the loop: its thread may be in Stop, joining this one.
  if (Program* program = program_.load()) program->Post(InviteFromMessage(message));
}

bool BackgroundOperations::pathExists(const std::string& path) {
  struct stat st {};
  // Any stat failure other than ENOENT, such as a permission error, counts as existing, so only a
  // plainly missing path reports false.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace quorvale::tui
