// The interface's background work: the send and the receive with the
// callbacks that fill the shared state, the invitation of a receiver nearby,
// and the receiver broadcast that makes an idle interface invitable.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/result.h"
#include "config/app_settings.h"
#include "crypto/certificate.h"
#include "discovery/local_discovery.h"
#include "discovery/message.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "tui/model.h"
#include "tui/program.h"

namespace quorvale::tui {

// What the operations load and how they are timed; tests replace them.
struct OperationOptions {
  // The device certificate; empty: the one in the user's directory.
  std::function<base::Result<crypto::Certificate>()> loadCertificate;
  transfer::SenderOptions sender;
  transfer::ReceiverOptions receiver;
  // The receiver broadcast's discovery service.
  discovery::DiscoveryOptions broadcast;
};

// The message an invitation turns into: its code, its first address (none:
// the receive searches by code) and its alias.
inviteMsg InviteFromMessage(const discovery::MulticastMessage& message);

class BackgroundOperations : public Operations {
 public:
  explicit BackgroundOperations(const config::AppSettings& settings, OperationOptions options = {});

  // The running loop that invites are posted into; null = invites ignored.
  void setProgram(Program* program) { program_.store(program); }

  Cmd startSend(model& m) override;
  Cmd startReceive(model& m) override;
  Cmd sendInviteToDevice(model& m, int index) override;
  void startReceiverBroadcast(model& m) override;
  void stopReceiverBroadcast(model& m) override;
  bool pathExists(const std::string& path) override;

  // The broadcast's invite handler: queues the invitation into the loop
  // without waiting; ignored while no loop is set.
  void inviteReceived(const discovery::MulticastMessage& message);

 private:
  base::Result<crypto::Certificate> loadCertificate() const;

  const config::AppSettings& settings_;
  const OperationOptions options_;
  std::atomic<Program*> program_{nullptr};
};

// Builds, runs and tears down the interface; false when the loop could not
// run (the error is printed).
bool runTUI(const config::AppSettings& settings);

}  // namespace quorvale::tui
