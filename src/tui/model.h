// The full-screen interface's state, its messages, and the operations its
// Update starts. Update and View (update.cc, view*.cc) are pure apart from
// what they ask of `operations`, so tests drive them with a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "tui/msg.h"
#include "tui/progress_bar.h"
#include "tui/text_input.h"

namespace quorvale::discovery {
class LocalDiscovery;
}
namespace quorvale::transfer {
class SimpleSender;
}

namespace quorvale::tui {

enum Screen {
  screenMenu = 0,
  screenSendInput = 1,
  screenSending = 2,
  screenReceiveInput = 3,
  screenReceiving = 4,
  screenDone = 5,
  screenError = 6,
};

// One receiver offered on the sending screen.
struct discoveredDev {
  std::string alias;
  std::string fingerprint;
};

using Clock = std::chrono::steady_clock;

// What a running send or receive reports (the values alone, which the
// views copy whole).
struct sharedValues {
  std::string code;
  std::string status;
  double progressPct = 0;
  std::string peerHost;
  std::string connMode;
  std::string connAddr;
  bool done = false;
  std::string err;
  std::string currentFile;
  int64_t fileProgress = 0;
  int64_t fileSize = 0;
  int totalFiles = 0;
  int64_t totalSize = 0;
  int64_t totalSent = 0;
  std::vector<std::string> logs;
  std::vector<discoveredDev> discoveredDevices;
  std::map<std::string, std::string> relayStates;  // relay address → state word
  bool isSending = false;
  Clock::time_point transferStart{};  // zero until the first progress report
  Clock::time_point transferEnd{};
  std::shared_ptr<transfer::SimpleSender> sender;
};

// The state shared with a running operation: every value is read and
// written under `mu`.
struct sharedState : sharedValues {
  std::mutex mu;
};

// A fresh state with this status.
std::shared_ptr<sharedState> newSharedState(const std::string& status = "");

// Messages of the interface (besides the loop's keys and sizes).
struct tickMsg {};
struct doneMsg {
  bool success = false;
};
struct errorMsg {
  std::string text;
};
struct inviteMsg {
  std::string code;
  std::string directAddr;
  std::string alias;
};

struct model;

// What Update starts or asks outside itself. The real one (operations.h)
// runs transfers and the receiver broadcast; tests record the calls.
class Operations {
 public:
  virtual ~Operations() = default;
  // Each makes the operation's cancellable context and stores it with its
  // cancel function in m.ctx and m.cancel (on the loop's thread), then
  // returns the command that runs the operation on its own thread.
  virtual Cmd startSend(model& m) = 0;
  virtual Cmd startReceive(model& m) = 0;
  virtual Cmd sendInviteToDevice(model& m, int index) = 0;
  virtual void startReceiverBroadcast(model& m) = 0;
  virtual void stopReceiverBroadcast(model& m) = 0;
  virtual bool pathExists(const std::string& path) = 0;
};

struct model {
  Screen screen = screenMenu;
  int menuIndex = 0;
  TextInput textInput;
  ProgressBar progress;
  std::string filePath;
  std::string code;
  std::string directAddr;
  std::shared_ptr<sharedState> shared;
  int deviceIndex = -1;
  std::shared_ptr<discovery::LocalDiscovery> receiverDiscovery;
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  Operations* operations = nullptr;
  std::string workDir;  // the current working directory at the start
};

// The starting state: menu, entry 0, code line selected, input (limit 256,
// width 50) and bar as above, a fresh empty shared state.
model initialModel(Operations& operations, const std::string& workDir);

Cmd Init(model& m);
Cmd Update(model& m, const Msg& msg);
std::string View(const model& m);

}  // namespace quorvale::tui
