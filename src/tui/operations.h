// The interface's background work: the send and the receive with the
// callbacks that fill the shared state, the invitation of a receiver nearby,
// and the receiver broadcast that makes an idle interface invitable.
#pragma once

#include <atomic>
#include <string>

#include "config/app_settings.h"
#include "tui/model.h"
#include "tui/program.h"

namespace quorvale::tui {

class BackgroundOperations : public Operations {
 public:
  explicit BackgroundOperations(const config::AppSettings& settings);

  // The running loop that invites are posted into; null = invites ignored.
  void setProgram(Program* program) { program_.store(program); }

  Cmd startSend(model& m) override;
  Cmd startReceive(model& m) override;
  Cmd sendInviteToDevice(model& m, int index) override;
  void startReceiverBroadcast(model& m) override;
  void stopReceiverBroadcast(model& m) override;
  bool pathExists(const std::string& path) override;

 private:
  const config::AppSettings& settings_;
  std::atomic<Program*> program_{nullptr};
};

// Builds, runs and tears down the interface; false when the loop could not
// run (the error is printed).
bool runTUI(const config::AppSettings& settings);

}  // namespace quorvale::tui
