/*
 * Table tests of the interface's Update state machine against FakeOperations, which records each
 * operation it is asked for. Describe turns a returned command into words by running it. Timers
 * are the exception: they are recognised by their callable type and never run, and batches are
 * flattened. The UpdateTest fixture builds a model with initialModel, presses named keys through
 * Update and reads the shared state under its mutex. The cases cover key routing per screen,
 * trimming of entered values, code length, device selection, invites, ticks and operation results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <typeinfo>
#include <vector>

#include "tui/fake_operations_test_util.h"
#include "tui/key.h"
#include "tui/model.h"

namespace quorvale::tui {
namespace {

using Ops = std::vector<std::string>;

// What a command does, in words: "quit", "timer" (a delayed message, run
// separately so the tables do not sleep), the fake's operations ("send",
// "receive", "invite:1"), "other"; a batch lists its commands.
std::vector<std::string> Describe(const Cmd& cmd) {
  // An empty command describes as no words, which tables write as {}.
  if (!cmd) return {};
  // The callable type of a Tick command is taken once from a zero-length timer. Any command of
  // that type is reported as "timer" without being run.
  static const std::type_info& timerType =
      Tick(std::chrono::milliseconds(0), nullptr).target_type();
  if (cmd.target_type() == timerType) return {"timer"};
  Msg msg = cmd();
  if (As<QuitMsg>(msg)) return {"quit"};
  if (const auto* batch = As<BatchMsg>(msg)) {
    std::vector<std::string> all;
    for (const auto& inner : batch->cmds) {
      // The recursion flattens nested batches into one list.
      for (auto& word : Describe(inner)) all.push_back(word);
    }
    return all;
  }
  if (const auto* op = As<FakeOpMsg>(msg)) {
    // A negative index means the operation names no device. So a send reads "send" and a device
    // invite reads "invite:1".
    return {op->index >= 0 ? op->op + ":" + std::to_string(op->index) : op->op};
  }
  return {"other"};
}

// What the widget's blink commands look like: the first one of a model, and
// the one that focusing an input starts.
std::vector<std::string> BlinkWords() { return Describe(TextInput::Blink()); }
// This is the command that focusing a fresh input returns, matched against what entering an input
// screen or typing into one gives back.
std::vector<std::string> FocusWords() {
  TextInput input;
  return Describe(input.Focus());
}

class UpdateTest : public ::testing::Test {
 protected:
  // Type presses each character as its own named key and returns no command.
  Cmd Press(const std::string& key) { return Update(m, Msg(KeyNamed(key))); }
  Cmd Type(const std::string& text) {
    for (char c : text) Press(std::string(1, c));
    return nullptr;
  }
  // The input screen with this value, as if typed.
  void OnInput(Screen screen, const std::string& value) {
    m.screen = screen;
    // The input is focused before SetValue, as a user's typing would leave it, with the cursor at
    // the end.
    m.textInput.Focus();
    m.textInput.SetValue(value);
  }
  std::string Err() {
    std::lock_guard lock(m.shared->mu);
    return m.shared->err;
  }
  std::string Status() {
    std::lock_guard lock(m.shared->mu);
    return m.shared->status;
  }
  void SetDevices(int n) {
    std::lock_guard lock(m.shared->mu);
    // There are n identical entries; only the count matters to selection.
    m.shared->discoveredDevices.assign(n, discoveredDev{"dev", "FP"});
  }

  FakeOperations ops;
  // Cases that must see only their own calls build a fresh fake and model instead of using these.
  model m = initialModel(ops, "/work/dir");
};

// Checks initialModel's defaults: the menu, no device selected (-1), the input's 256-character
// limit and 50-column width, the progress bar settings, and a non-null empty shared state. No
// operation has been called yet, and Init gives the same command as TextInput::Blink.
TEST_F(UpdateTest, InitialModel) {
  EXPECT_EQ(m.screen, screenMenu);
  EXPECT_EQ(m.menuIndex, 0);
  EXPECT_EQ(m.deviceIndex, -1);
  EXPECT_EQ(m.textInput.charLimit, 256);
  EXPECT_EQ(m.textInput.width, 50);
  EXPECT_EQ(m.textInput.placeholder, "");
  EXPECT_EQ(m.progress.width, 50);
  EXPECT_EQ(m.progress.gradientFrom, 0x22C55Eu);
  EXPECT_EQ(m.progress.gradientTo, 0x10B981u);
  EXPECT_EQ(m.progress.percentFormat, " %.4f%%");
  ASSERT_NE(m.shared, nullptr);
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(m.operations, &ops);
  EXPECT_EQ(m.workDir, "/work/dir");
  EXPECT_TRUE(ops.calls.empty());
  EXPECT_EQ(Describe(Init(m)), BlinkWords());
}

// Keys that only move between screens or quit, from every screen.
TEST_F(UpdateTest, KeyTable) {
  // In each row, menuIndex goes from the first index to the second. Example: enter at index 2
  // quits, because entry 2 is quit. "3" has no shortcut and does nothing, and down at 2 stays at
  // 2.
  const Ops blink = FocusWords();
  struct Case {
    Screen from;
    int menuIndex;
    const char* key;
    Screen to;
    int menuTo;
    Ops cmds;
  } cases[] = {
      {screenMenu, 1, "1", screenSendInput, 0, blink},
      {screenMenu, 2, "s", screenSendInput, 0, blink},
      {screenMenu, 1, "S", screenSendInput, 0, blink},
      {screenMenu, 0, "2", screenReceiveInput, 1, blink},
      {screenMenu, 2, "r", screenReceiveInput, 1, blink},
      {screenMenu, 0, "R", screenReceiveInput, 1, blink},
      {screenMenu, 0, "enter", screenSendInput, 0, blink},
      {screenMenu, 1, "enter", screenReceiveInput, 1, blink},
      {screenMenu, 2, "enter", screenMenu, 2, {"quit"}},
      {screenMenu, 0, "space", screenSendInput, 0, blink},
      {screenMenu, 1, "space", screenReceiveInput, 1, blink},
      {screenMenu, 2, "space", screenMenu, 2, {"quit"}},
      {screenMenu, 0, "3", screenMenu, 0, {}},
      {screenMenu, 1, "q", screenMenu, 1, {"quit"}},
      {screenMenu, 1, "Q", screenMenu, 1, {"quit"}},
      {screenMenu, 1, "esc", screenMenu, 1, {}},
      {screenMenu, 1, "x", screenMenu, 1, {}},
      {screenMenu, 0, "up", screenMenu, 0, {}},
      {screenMenu, 2, "up", screenMenu, 1, {}},
      {screenMenu, 1, "k", screenMenu, 0, {}},
      {screenMenu, 0, "down", screenMenu, 1, {}},
      {screenMenu, 1, "j", screenMenu, 2, {}},
      {screenMenu, 2, "down", screenMenu, 2, {}},
      {screenMenu, 2, "j", screenMenu, 2, {}},
      {screenSendInput, 0, "esc", screenMenu, 0, {}},
      {screenReceiveInput, 1, "esc", screenMenu, 1, {}},
      {screenSending, 0, "esc", screenSending, 0, {}},
      {screenSending, 0, "q", screenSending, 0, {}},
      {screenReceiving, 0, "esc", screenReceiving, 0, {}},
      {screenReceiving, 0, "q", screenReceiving, 0, {}},
      {screenReceiving, 0, "enter", screenReceiving, 0, {}},
      {screenDone, 0, "q", screenDone, 0, {"quit"}},
      {screenDone, 0, "x", screenDone, 0, {"quit"}},
      {screenDone, 0, "esc", screenDone, 0, {"quit"}},
      {screenDone, 0, "enter", screenDone, 0, {"quit"}},
      {screenError, 0, "Q", screenError, 0, {"quit"}},
      {screenError, 0, "space", screenError, 0, {"quit"}},
      {screenError, 0, "esc", screenError, 0, {"quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "screen " << c.from << " index " << c.menuIndex << " key " << c.key);
    // A fresh fake per case lets ops() show only that case's calls. No key in this table starts,
    // stops or cancels anything.
    FakeOperations fresh;
    m = initialModel(fresh, "/w");
    m.screen = c.from;
    m.menuIndex = c.menuIndex;
    Cmd cmd = Press(c.key);
    EXPECT_EQ(m.screen, c.to);
    EXPECT_EQ(m.menuIndex, c.menuTo);
    EXPECT_EQ(Describe(cmd), c.cmds);
    // Only Ctrl+C and the transfer starts touch the broadcast.
    EXPECT_EQ(fresh.ops(), Ops{});
  }
}

TEST_F(UpdateTest, MenuEntryPreparesAnEmptyFocusedInput) {
  struct Case {
    const char* key;
    Screen to;
    const char* placeholder;
  } cases[] = {
      {"s", screenSendInput, "File or folder path..."},
      {"r", screenReceiveInput, "6-digit code..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    m = initialModel(ops, "/w");
    // Text left over from earlier must be cleared on entry to either input.
    m.textInput.SetValue("left over");
    Press(c.key);
    EXPECT_EQ(m.screen, c.to);
    EXPECT_EQ(m.textInput.placeholder, c.placeholder);
    EXPECT_EQ(m.textInput.Value(), "");
    EXPECT_TRUE(m.textInput.Focused());
  }
}

TEST_F(UpdateTest, LettersAreTypedIntoTheInputsNotTakenAsKeys) {
  Press("s");
  ASSERT_EQ(m.screen, screenSendInput);
  // Each shortcut letter is typed into the input and returns the input's focus command, not a
  // screen change or quit.
  for (const char* key : {"q", "Q", "s", "r", "1", "k", "j"}) {
    // The input's own command (its cursor blink) comes back.
    EXPECT_EQ(Describe(Press(key)), FocusWords()) << key;
  }
  EXPECT_EQ(m.screen, screenSendInput);
  EXPECT_EQ(m.textInput.Value(), "qQsr1kj");
  Press("esc");
  Press("r");
  ASSERT_EQ(m.screen, screenReceiveInput);
  EXPECT_EQ(m.textInput.Value(), "");  // emptied on entry
  Press("q");
  EXPECT_EQ(m.screen, screenReceiveInput);
  EXPECT_EQ(m.textInput.Value(), "q");
}

// The loop covers seven screens, each with and without a running operation. Ctrl+C always asks for
// stop-broadcast and returns quit, calls cancel once only when set, and leaves the screen
// unchanged.
TEST_F(UpdateTest, CtrlCQuitsFromEveryScreenAndCancelsTheOperation) {
  for (Screen screen : {screenMenu, screenSendInput, screenSending, screenReceiveInput,
                        screenReceiving, screenDone, screenError}) {
    for (bool running : {false, true}) {
      SCOPED_TRACE(testing::Message() << "screen " << screen << " running " << running);
      FakeOperations fresh;
      m = initialModel(fresh, "/w");
      m.screen = screen;
      int cancels = 0;
      if (running) m.cancel = [&cancels] { ++cancels; };
      EXPECT_EQ(Describe(Press("ctrl+c")), Ops{"quit"});
      EXPECT_EQ(fresh.ops(), Ops{"stop-broadcast"});
      EXPECT_EQ(cancels, running ? 1 : 0);
      EXPECT_EQ(m.screen, screen);
    }
  }
}

TEST_F(UpdateTest, SendStartsWithAFreshStateAfterTheBroadcastStops) {
  ops.existingPaths = {"/data/my file"};
  auto before = m.shared;
  Press("s");
  // The value has blanks outside the quotes. It is trimmed to "/data/my file" before the path
  // check.
  m.textInput.SetValue("  \"/data/my file\"  ");
  Cmd cmd = Press("enter");
  EXPECT_EQ(m.screen, screenSending);
  EXPECT_EQ(m.filePath, "/data/my file");
  EXPECT_EQ(Describe(cmd), (Ops{"send", "timer"}));
  // The broadcast stops before the send starts. calls[1] is that send, holding the new state that
  // differs from the one before.
  EXPECT_EQ(ops.ops(), (Ops{"stop-broadcast", "send"}));
  const auto& send = ops.calls[1];
  EXPECT_EQ(send.screen, screenSending);
  EXPECT_EQ(send.filePath, "/data/my file");
  EXPECT_EQ(send.status, "Scanning files...");
  EXPECT_EQ(send.shared, m.shared);
  EXPECT_NE(m.shared, before);
  // The operation's cancel reaches Ctrl+C.
  Press("ctrl+c");
  EXPECT_EQ(ops.cancels, 1);
}

// A null path means the input is rejected before any path query. Examples: "\"/a b" loses its lone
// quote, "\"\"" empties to nothing, and " ' ' " trims to "' '" and then strips to a single blank,
// which is a path.
TEST_F(UpdateTest, EnteredValueIsTrimmedOfBlanksThenQuotes) {
  struct Case {
    const char* typed;
    const char* path;  // null: nothing happens
  } cases[] = {
      {"/a b", "/a b"},
      {"  /a b\t", "/a b"},
      {"\"/a b\"", "/a b"},
      {"'/a b'", "/a b"},
      {" '\"/a b\"' ", "/a b"},
      {"\"/a b", "/a b"},
      {"\" /a b \"", " /a b "},              // blanks inside the quotes stay
      {"\xC2\xA0/a b\xE3\x80\x80", "/a b"},  // no-break and ideographic spaces
      {"/a'b", "/a'b"},
      {"   ", nullptr},
      {"", nullptr},
      {"\"\"", nullptr},
      {" ' ' ", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeOperations fresh;
    fresh.existingPaths = {"/a b", " /a b ", "/a'b", " "};
    m = initialModel(fresh, "/w");
    OnInput(screenSendInput, c.typed);
    Cmd cmd = Press("enter");
    if (c.path == nullptr) {
      EXPECT_EQ(m.screen, screenSendInput);
      EXPECT_EQ(Describe(cmd), Ops{});
      // No path query shows that empty input stops before pathExists.
      EXPECT_TRUE(fresh.pathQueries.empty());
      EXPECT_TRUE(fresh.calls.empty());
      continue;
    }
    // Exactly one query is made, with the cleaned value.
    EXPECT_EQ(fresh.pathQueries, std::vector<std::string>{c.path});
    EXPECT_EQ(m.screen, screenSending);
    EXPECT_EQ(m.filePath, c.path);
  }
}

// A missing path puts the error into the existing state without making a fresh one. The broadcast
// is not stopped and filePath stays empty.
TEST_F(UpdateTest, MissingPathIsAnErrorInTheCurrentState) {
  auto current = m.shared;
  OnInput(screenSendInput, "/nowhere");
  EXPECT_EQ(Describe(Press("enter")), Ops{});
  EXPECT_EQ(m.screen, screenError);
  EXPECT_EQ(m.shared, current);
  EXPECT_EQ(Err(), "Path does not exist");
  EXPECT_EQ(ops.pathQueries, std::vector<std::string>{"/nowhere"});
  EXPECT_TRUE(ops.calls.empty());  // the broadcast keeps running
  EXPECT_EQ(m.filePath, "");
}

// Lengths are counted in bytes. Three two-byte é and two three-byte CJK characters pass. Six é (12
// bytes) fail, and "123 456" fails at 7 bytes because the inner blank stays.
TEST_F(UpdateTest, CodeLengthIsCountedInBytes) {
  struct Case {
    const char* typed;
    const char* code;  // null: "Code must be 6 digits"
  } cases[] = {
      {"123456", "123456"},
      {" 123456 ", "123456"},
      {"'123456'", "123456"},
      {"abcdef", "abcdef"},  // the connector judges the characters
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9"},  // three é: 6 bytes
      {"\xE4\xB8\x80\xE4\xB8\x80", "\xE4\xB8\x80\xE4\xB8\x80"},  // two CJK characters
      {"12345", nullptr},
      {"1234567", nullptr},
      {"123 456", nullptr},
      {"\xC3\xA9\xC3\xA9", nullptr},                                  // 2 characters, 4 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", nullptr},  // 6 characters, 12 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeOperations fresh;
    m = initialModel(fresh, "/w");
    // The preset address shows that a typed code clears it: the receive gets an empty directAddr.
    m.directAddr = "10.0.0.9:5000";  // from an earlier invite
    auto before = m.shared;
    OnInput(screenReceiveInput, c.typed);
    Cmd cmd = Press("enter");
    if (c.code == nullptr) {
      EXPECT_EQ(m.screen, screenError);
      EXPECT_EQ(m.shared, before);
      EXPECT_EQ(Err(), "Code must be 6 digits");
      EXPECT_EQ(Describe(cmd), Ops{});
      EXPECT_TRUE(fresh.calls.empty());
      continue;
    }
    EXPECT_EQ(m.screen, screenReceiving);
    EXPECT_EQ(Describe(cmd), (Ops{"receive", "timer"}));
    ASSERT_EQ(fresh.ops(), (Ops{"stop-broadcast", "receive"}));
    const auto& receive = fresh.calls[1];
    EXPECT_EQ(receive.code, c.code);
    EXPECT_EQ(receive.directAddr, "");
    EXPECT_EQ(receive.status, "Connecting...");
    EXPECT_EQ(receive.shared, m.shared);
    EXPECT_NE(m.shared, before);
  }
}

// Blanks alone trim to nothing. The screen stays, no error is set and no operation starts.
TEST_F(UpdateTest, SpacesOnlyCodeDoesNothing) {
  OnInput(screenReceiveInput, "      ");
  EXPECT_EQ(Describe(Press("enter")), Ops{});
  EXPECT_EQ(m.screen, screenReceiveInput);
  EXPECT_EQ(Err(), "");
  EXPECT_TRUE(ops.calls.empty());
}

// Trace with two devices: up from -1 stays at -1, and enter there does nothing. Down goes to 0 and
// enter invites 0. j goes to 1, and further downs stay at 1. k, up and k go 0, -1, -1. Space and x
// are ignored.
TEST_F(UpdateTest, DeviceSelectionStaysWithinTheList) {
  m.screen = screenSending;
  SetDevices(2);
  struct Step {
    const char* key;
    int index;
    Ops cmds;
  } steps[] = {
      {"up", -1, {}}, {"enter", -1, {}}, {"down", 0, {}}, {"enter", 0, {"invite:0"}},
      {"j", 1, {}},   {"down", 1, {}},   {"j", 1, {}},    {"enter", 1, {"invite:1"}},
      {"k", 0, {}},   {"up", -1, {}},    {"k", -1, {}},   {"space", -1, {}},
      {"x", -1, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    Cmd cmd = Press(s.key);
    EXPECT_EQ(m.deviceIndex, s.index);
    EXPECT_EQ(Describe(cmd), s.cmds);
    EXPECT_EQ(m.screen, screenSending);
  }
  EXPECT_EQ(ops.ops(), (Ops{"invite", "invite"}));
  EXPECT_EQ(ops.calls[0].index, 0);
  EXPECT_EQ(ops.calls[1].index, 1);
}

// Three devices with index 2, then the list shrinks to one. Enter does nothing and down cannot
// move, since 2 < 0 is false. Up to 1 still invites nothing, and up to 0 invites 0. With zero
// devices, down stays at 0, and from -1 down stays, since -1 < -1 is false.
TEST_F(UpdateTest, DeviceSelectionAfterTheListShrinks) {
  m.screen = screenSending;
  SetDevices(3);
  Press("down");
  Press("down");
  Press("down");
  ASSERT_EQ(m.deviceIndex, 2);
  SetDevices(1);
  EXPECT_EQ(Describe(Press("enter")), Ops{});  // index 2 is gone
  Press("down");
  EXPECT_EQ(m.deviceIndex, 2);  // not adjusted, not moved further
  Press("up");
  EXPECT_EQ(m.deviceIndex, 1);
  EXPECT_EQ(Describe(Press("enter")), Ops{});
  Press("up");
  EXPECT_EQ(Describe(Press("enter")), Ops{"invite:0"});
  SetDevices(0);
  Press("down");
  EXPECT_EQ(m.deviceIndex, 0);
  EXPECT_EQ(Describe(Press("enter")), Ops{});
  Press("up");
  Press("down");
  EXPECT_EQ(m.deviceIndex, -1);  // nothing to go down to
}

// The old state is marked done with files, so the test can show the receive gets a fresh one. Its
// done flag is false and totalFiles is 0, so the next tick does not end it at once.
TEST_F(UpdateTest, InviteStartsAReceiveOnIdleScreens) {
  for (Screen screen : {screenMenu, screenReceiveInput, screenDone}) {
    SCOPED_TRACE(screen);
    FakeOperations fresh;
    m = initialModel(fresh, "/w");
    m.screen = screen;
    auto old = m.shared;
    {
      std::lock_guard lock(old->mu);
      old->done = true;
      old->totalFiles = 4;
    }
    Cmd cmd = Update(m, Msg(inviteMsg{"482913", "192.168.1.20:53317", "Alice's laptop"}));
    EXPECT_EQ(m.screen, screenReceiving);
    EXPECT_EQ(m.code, "482913");
    EXPECT_EQ(m.directAddr, "192.168.1.20:53317");
    EXPECT_EQ(Describe(cmd), (Ops{"receive", "timer"}));
    ASSERT_EQ(fresh.ops(), (Ops{"stop-broadcast", "receive"}));
    const auto& receive = fresh.calls[1];
    EXPECT_EQ(receive.code, "482913");
    EXPECT_EQ(receive.directAddr, "192.168.1.20:53317");
    EXPECT_EQ(receive.status, "Invite from Alice's laptop, connecting...");
    EXPECT_EQ(receive.shared, m.shared);
    ASSERT_NE(m.shared, old);
    std::lock_guard lock(m.shared->mu);
    EXPECT_FALSE(m.shared->done);
    EXPECT_EQ(m.shared->totalFiles, 0);
  }
}

// Typing, busy and error screens drop the invite. Code, address and state stay untouched and no
// operation is asked for.
TEST_F(UpdateTest, InviteIsDroppedWhileBusyOrTyping) {
  for (Screen screen : {screenSendInput, screenSending, screenReceiving, screenError}) {
    SCOPED_TRACE(screen);
    FakeOperations fresh;
    m = initialModel(fresh, "/w");
    m.screen = screen;
    m.code = "111111";
    auto old = m.shared;
    Cmd cmd = Update(m, Msg(inviteMsg{"482913", "192.168.1.20:53317", "Alice"}));
    EXPECT_EQ(Describe(cmd), Ops{});
    EXPECT_EQ(m.screen, screen);
    EXPECT_EQ(m.code, "111111");
    EXPECT_EQ(m.directAddr, "");
    EXPECT_EQ(m.shared, old);
    EXPECT_TRUE(fresh.calls.empty());
  }
}

// Only the done flag moves the screen. An error while not done keeps the timer going, and screens
// outside a transfer get no timer. Success restarts the broadcast; failure does not.
TEST_F(UpdateTest, TickFollowsTheSharedState) {
  struct Case {
    Screen from;
    bool done;
    const char* err;
    Screen to;
    Ops cmds;
    Ops calls;
  } cases[] = {
      {screenSending, false, "", screenSending, {"timer"}, {}},
      {screenReceiving, false, "", screenReceiving, {"timer"}, {}},
      {screenReceiving, false, "late", screenReceiving, {"timer"}, {}},  // done decides
      {screenMenu, false, "", screenMenu, {}, {}},
      {screenDone, false, "", screenDone, {}, {}},
      {screenError, false, "", screenError, {}, {}},
      {screenSending, true, "", screenDone, {}, {"start-broadcast"}},
      {screenReceiving, true, "", screenDone, {}, {"start-broadcast"}},
      {screenReceiving, true, "disk full", screenError, {}, {}},
      {screenSending, true, "refused", screenError, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "screen " << c.from << " done " << c.done << " err " << c.err);
    FakeOperations fresh;
    m = initialModel(fresh, "/w");
    m.screen = c.from;
    {
      std::lock_guard lock(m.shared->mu);
      m.shared->done = c.done;
      m.shared->err = c.err;
    }
    EXPECT_EQ(Describe(Update(m, Msg(tickMsg{}))), c.cmds);
    EXPECT_EQ(m.screen, c.to);
    EXPECT_EQ(fresh.ops(), c.calls);
  }
}

// A failed done message is ignored. A successful one moves to Done and restarts the broadcast. An
// error message shows its text with no further operation.
TEST_F(UpdateTest, OperationResults) {
  m.screen = screenReceiving;
  EXPECT_EQ(Describe(Update(m, Msg(doneMsg{false}))), Ops{});
  EXPECT_EQ(m.screen, screenReceiving);
  EXPECT_TRUE(ops.calls.empty());

  EXPECT_EQ(Describe(Update(m, Msg(doneMsg{true}))), Ops{});
  EXPECT_EQ(m.screen, screenDone);
  EXPECT_EQ(ops.ops(), Ops{"start-broadcast"});

  m.screen = screenSending;
  EXPECT_EQ(Describe(Update(m, Msg(errorMsg{"connection refused"}))), Ops{});
  EXPECT_EQ(m.screen, screenError);
  EXPECT_EQ(Err(), "connection refused");
  EXPECT_EQ(ops.ops(), Ops{"start-broadcast"});
}

// A type unknown to Update and a window size message change nothing on screens without an input.
TEST_F(UpdateTest, OtherMessagesReachOnlyTheInputs) {
  struct Unrelated {};
  for (Screen screen : {screenMenu, screenSending, screenReceiving, screenDone, screenError}) {
    SCOPED_TRACE(screen);
    m.screen = screen;
    EXPECT_EQ(Describe(Update(m, Msg(Unrelated{}))), Ops{});
    EXPECT_EQ(Describe(Update(m, Msg(WindowSizeMsg{80, 24}))), Ops{});
    EXPECT_EQ(m.screen, screen);
  }
  EXPECT_TRUE(ops.calls.empty());
}

// The one test that lets a timer run: the transfer's tick comes back as a
// tickMsg after its 100 ms.
TEST_F(UpdateTest, TransferTickYieldsTickMsgAfter100ms) {
  // The receive starts from a valid typed code and returns a batch of the receive and the timer.
  // Only the second command, the timer, is run, and its wait is checked against a 95 ms lower
  // bound.
  OnInput(screenReceiveInput, "123456");
  Msg batch = Press("enter")();
  const auto* cmds = As<BatchMsg>(batch);
  ASSERT_NE(cmds, nullptr);
  ASSERT_EQ(cmds->cmds.size(), 2u);
  auto start = std::chrono::steady_clock::now();
  Msg msg = cmds->cmds[1]();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(As<tickMsg>(msg), nullptr);
  EXPECT_GE(elapsed, std::chrono::milliseconds(95));
}

}  // namespace
}  // namespace quorvale::tui
