// The interface's state machine: which message and key moves which screen,
// and which background operation each move starts.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "tui/key.h"
#include "tui/model.h"

namespace quorvale::tui {
namespace {

// Menu entries 0 to 2 are send, receive, and the quit entry taken by selectMenuItem's default.
constexpr int kMenuEntries = 3;

// This is the poll that drives the transfer screens: a tickMsg after 100 ms, rescheduled by
// updateTick only while sending or receiving.
Cmd tick() {
  return Tick(std::chrono::milliseconds(100), [] { return Msg(tickMsg{}); });
}

bool isInputScreen(Screen s) { return s == screenSendInput || s == screenReceiveInput; }

// Screens on which this device waits and may therefore take an invitation.
bool acceptsInvite(Screen s) {
  return s == screenMenu || s == screenReceiveInput || s == screenDone;
}

// What the user meant by the input: pasted paths often come quoted, and
// surrounding blanks are never part of a path or a code.
std::string enteredValue(const std::string& raw) {
  // Unicode blanks are trimmed first and quotes second. So " '\"/a b\"' " becomes "/a b", while
  // blanks inside the quotes stay. Input made only of quotes finds no first character and yields
  // "".
  std::string_view value = base::TrimUnicodeSpace(raw);
  size_t first = value.find_first_not_of("\"'");
  if (first == std::string_view::npos) return "";
  size_t last = value.find_last_not_of("\"'");
  return std::string(value.substr(first, last - first + 1));
}

// The text goes into the current shared state under its mutex, where a background job may also
// write. The error screen reads it from there.
void setError(model& m, const std::string& text) {
  {
    std::lock_guard lock(m.shared->mu);
    m.shared->err = text;
  }
  m.screen = screenError;
}

// Both input entries reset the one shared text input, so earlier typing never carries over, and
// return Focus's blink command. Any other index quits.
Cmd selectMenuItem(model& m) {
  switch (m.menuIndex) {
    case 0:
      m.screen = screenSendInput;
      m.textInput.placeholder = "File or folder path...";
      m.textInput.Reset();
      return m.textInput.Focus();
    case 1:
      m.screen = screenReceiveInput;
      m.textInput.placeholder = "6-digit code...";
      m.textInput.Reset();
      return m.textInput.Focus();
    default:
      return Quit();
  }
}

// Digit and letter shortcuts select an entry directly. Up, down, k and j move within 0 to 2 and
// stop at the ends. Any other key returns no command.
Cmd updateMenu(model& m, const std::string& key) {
  if (key == "1" || key == "s" || key == "S") {
    m.menuIndex = 0;
    return selectMenuItem(m);
  }
  if (key == "2" || key == "r" || key == "R") {
    m.menuIndex = 1;
    return selectMenuItem(m);
  }
  if (key == "enter" || key == "space") return selectMenuItem(m);
  if ((key == "up" || key == "k") && m.menuIndex > 0) --m.menuIndex;
  if ((key == "down" || key == "j") && m.menuIndex < kMenuEntries - 1) ++m.menuIndex;
  return nullptr;
}

Cmd startSending(model& m, const std::string& path) {
  // A missing path keeps the current state and leaves the broadcast running.
  if (!m.operations->pathExists(path)) {
    setError(m, "Path does not exist");
    return nullptr;
  }
  m.filePath = path;
  // The broadcast stops first, then a fresh state is made before startSend, so the operation and
  // the tick share the new state. A previous done flag or error cannot end the new transfer at its
  // first tick.
  m.operations->stopReceiverBroadcast(m);
  m.screen = screenSending;
  m.shared = newSharedState("Scanning files...");
  return Batch({m.operations->startSend(m), tick()});
}

// Starts a receive of m.code (and m.directAddr) with a fresh state that
// first shows `status`.
Cmd startReceiving(model& m, const std::string& status) {
  m.operations->stopReceiverBroadcast(m);
  m.screen = screenReceiving;
  m.shared = newSharedState(status);
  return Batch({m.operations->startReceive(m), tick()});
}

Cmd updateInput(model& m, const Msg& msg, const std::string& key) {
  // Every key except enter goes to the input, so letters such as q and s are typed into it instead
  // of acting as shortcuts.
  if (key != "enter") return m.textInput.Update(msg);
  std::string value = enteredValue(m.textInput.Value());
  if (value.empty()) return nullptr;
  if (m.screen == screenSendInput) return startSending(m, value);
  // The connector judges the characters; only the length is ours to test.
  if (value.size() != 6) {
    setError(m, "Code must be 6 digits");
    return nullptr;
  }
  m.code = value;
  // An address left by an earlier invite is cleared, so a typed code connects without it.
  m.directAddr.clear();
  return startReceiving(m, "Connecting...");
}

// deviceIndex runs from -1 (none selected) to n-1. The list can shrink between keys, so enter
// checks the index against n again. Example: index 2 with one device left leaves down, which needs
// 2 < 0, and enter both inert.
Cmd updateSending(model& m, const std::string& key) {
  int n;
  {
    std::lock_guard lock(m.shared->mu);
    n = static_cast<int>(m.shared->discoveredDevices.size());
  }
  if ((key == "down" || key == "j") && m.deviceIndex < n - 1) ++m.deviceIndex;
  if ((key == "up" || key == "k") && m.deviceIndex >= 0) --m.deviceIndex;
  if (key == "enter" && m.deviceIndex >= 0 && m.deviceIndex < n) {
    return m.operations->sendInviteToDevice(m, m.deviceIndex);
  }
  return nullptr;
}

Cmd updateKey(model& m, const Msg& msg, const KeyMsg& keyMsg) {
  const std::string key = keyMsg.Name();
  // Esc on an input screen returns to the menu before any per-screen handling.
  if (key == "esc" && isInputScreen(m.screen)) {
    m.screen = screenMenu;
    return nullptr;
  }
  // Ctrl+C works on every screen: it stops the broadcast, cancels any running operation, then
  // quits.
  if (key == "ctrl+c") {
    m.operations->stopReceiverBroadcast(m);
    if (m.cancel) m.cancel();
    return Quit();
  }
  bool finished = m.screen == screenDone || m.screen == screenError;
  // q quits only on the menu and the finished screens. On input screens it falls through to be
  // typed, and while transferring it does nothing.
  if ((key == "q" || key == "Q") && (m.screen == screenMenu || finished)) return Quit();
  switch (m.screen) {
    case screenMenu:
      return updateMenu(m, key);
    case screenSendInput:
    case screenReceiveInput:
      return updateInput(m, msg, key);
    case screenSending:
      return updateSending(m, key);
    case screenDone:
    case screenError:
      // On Done or Error any other key also quits.
      return Quit();
    case screenReceiving:
      break;
  }
  return nullptr;
}

Cmd updateTick(model& m) {
  bool done;
  bool failed;
  {
    std::lock_guard lock(m.shared->mu);
    done = m.shared->done;
    failed = !m.shared->err.empty();
  }
  // The done flag decides: an error while not done keeps the poll running. Success restarts the
  // broadcast so this device can take invitations again, and returning nothing ends the tick
  // chain.
  if (done) {
    if (failed) {
      m.screen = screenError;
    } else {
      m.screen = screenDone;
      m.operations->startReceiverBroadcast(m);
    }
    return nullptr;
  }
  // On every other screen the tick chain ends.
  if (m.screen == screenSending || m.screen == screenReceiving) return tick();
  return nullptr;
}

Cmd acceptInvite(model& m, const inviteMsg& invite) {
  m.code = invite.code;
  m.directAddr = invite.directAddr;
  // The code and address come from the invite, and the first status names the inviting device's
  // alias.
  return startReceiving(m, "Invite from " + invite.alias + ", connecting...");
}

}  // namespace

// The model's first command is the input's shared blink start.
Cmd Init(model&) { return TextInput::Blink(); }

Cmd Update(model& m, const Msg& msg) {
  // Checks run in this order: done, tick, error, key, invite. A doneMsg with success false changes
  // nothing.
  if (const auto* done = As<doneMsg>(msg)) {
    if (done->success) {
      m.screen = screenDone;
      m.operations->startReceiverBroadcast(m);
    }
    return nullptr;
  }
  if (As<tickMsg>(msg)) return updateTick(m);
  if (const auto* error = As<errorMsg>(msg)) {
    setError(m, error->text);
    return nullptr;
  }
  if (const auto* key = As<KeyMsg>(msg)) return updateKey(m, msg, *key);
  if (const auto* invite = As<inviteMsg>(msg); invite && acceptsInvite(m.screen)) {
    return acceptInvite(m, *invite);
  }
  // A dropped invite, the input's blink, a resize: only an input cares.
  if (isInputScreen(m.screen)) return m.textInput.Update(msg);
  return nullptr;
}

}  // namespace quorvale::tui
