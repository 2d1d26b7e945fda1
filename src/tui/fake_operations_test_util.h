// An Operations for tests: records every call with the model's values at
// that moment and returns commands whose messages name the operation.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tui/model.h"

namespace quorvale::tui {

// What a command of FakeOperations yields.
struct FakeOpMsg {
  std::string op;  // "send", "receive", "invite"
  int index = -1;  // the receiver of an invite
};

class FakeOperations : public Operations {
 public:
  struct Call {
    std::string op;  // "send", "receive", "invite", "start-broadcast", "stop-broadcast"
    Screen screen = screenMenu;
    std::string filePath;
    std::string code;
    std::string directAddr;
    std::shared_ptr<sharedState> shared;
    std::string status;  // of `shared` at the call
    int index = -1;
  };

  std::vector<Call> calls;
  std::set<std::string> existingPaths;
  std::vector<std::string> pathQueries;
  int cancels = 0;  // calls of the cancel function a started send or receive stored

  Cmd startSend(model& m) override { return start("send", m); }
  Cmd startReceive(model& m) override { return start("receive", m); }
  Cmd sendInviteToDevice(model& m, int index) override {
    record("invite", m).index = index;
    return [index] { return Msg(FakeOpMsg{"invite", index}); };
  }
  void startReceiverBroadcast(model& m) override { record("start-broadcast", m); }
  void stopReceiverBroadcast(model& m) override { record("stop-broadcast", m); }
  bool pathExists(const std::string& path) override {
    pathQueries.push_back(path);
    return existingPaths.count(path) > 0;
  }

  // The names of the calls in order.
  std::vector<std::string> ops() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.op);
    return names;
  }
  int count(const std::string& op) const {
    int n = 0;
    for (const auto& call : calls) n += call.op == op ? 1 : 0;
    return n;
  }

 private:
  Call& record(const std::string& op, model& m) {
    Call call{op, m.screen, m.filePath, m.code, m.directAddr, m.shared, "", -1};
    if (m.shared) {
      std::lock_guard lock(m.shared->mu);
      call.status = m.shared->status;
    }
    calls.push_back(std::move(call));
    return calls.back();
  }
  Cmd start(const std::string& op, model& m) {
    record(op, m);
    m.cancel = [this] { ++cancels; };
    return [op] { return Msg(FakeOpMsg{op}); };
  }
};

}  // namespace quorvale::tui
