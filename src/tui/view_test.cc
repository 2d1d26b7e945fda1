/*
 * Renders whole screens from a model built by initialModel over FakeOperations and compares them,
 * after StripStyles, with the exact expected text. The fixture changes the model in two ways:
 * Press sends named keys through Update, and Shared edits sharedState under its mutex. Each test
 * sets up state, calls View and checks the full text or one line. Later tests check the raw style
 * sequences, that peer text cannot reach the terminal as control bytes, and that drawing can run
 * while another thread writes the state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "discovery/local_discovery.h"
#include "tui/fake_operations_test_util.h"
#include "tui/key.h"
#include "tui/model.h"
#include "tui/style.h"

namespace quorvale::tui {
namespace {

// Every screen begins with kTitle. kQuitHint ends every screen except done and error, which end
// with their own exit line.
const char kTitle[] = "\n  📁 Quorvale\n\n";
const char kQuitHint[] = "\n\n  [Ctrl+C] Quit\n";

class ViewTest : public ::testing::Test {
 protected:
  // Styles are stripped, so the expectations compare layout and words only.
  std::string Plain() const { return StripStyles(View(m)); }
  // Holds shared->mu for the whole change, the same lock the views take to read the state.
  void Shared(const std::function<void(sharedState&)>& change) {
    std::lock_guard lock(m.shared->mu);
    change(*m.shared);
  }
  // Goes through Update, so screen changes such as "s" opening the send input happen the way a key
  // press makes them.
  void Press(const std::string& key) { Update(m, Msg(KeyNamed(key))); }
  // The line of the plain screen that starts with `prefix`, or "".
  std::string LineStarting(const std::string& prefix) const {
    std::string screen = Plain();
    // Searching for a line break before the prefix matches the prefix only at the start of a line.
    size_t at = screen.find("\n" + prefix);
    if (at == std::string::npos) return "";
    // When no break follows, end is npos and substr takes the rest of the screen.
    size_t end = screen.find('\n', at + 1);
    return screen.substr(at + 1, end - at - 1);
  }

  FakeOperations ops;
  // Each test gets a fresh model with this work directory, on the menu with the first entry
  // selected.
  model m = initialModel(ops, "/home/user/Downloads");
};

// Only the marker moves between cases. Unselected entries keep four leading spaces so every label
// lines up with the selected one.
TEST_F(ViewTest, Menu) {
  struct Case {
    int index;
    const char* body;
  } cases[] = {
      {0, "  ▸ 📤  Send\n    📥  Receive\n    🚪  Exit\n"},
      {1, "    📤  Send\n  ▸ 📥  Receive\n    🚪  Exit\n"},
      {2, "    📤  Send\n    📥  Receive\n  ▸ 🚪  Exit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    m.menuIndex = c.index;
    EXPECT_EQ(Plain(), std::string(kTitle) + c.body +
                           "\n  [↑↓] Navigate  [Enter] Select  [S/R] Quick" + kQuitHint);
  }
}

// "s" and "r" are the menu's quick keys, and esc returns to the menu so "r" can open the other
// input. Both empty inputs show their placeholders.
TEST_F(ViewTest, Inputs) {
  Press("s");
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  📤 Send Files\n\n"
                         "  Path: > File or folder path...\n\n"
                         "  [Enter] Start  [ESC] Back" +
                         kQuitHint);
  for (const char* key : {"/", "t", "m", "p"}) Press(key);
  EXPECT_EQ(LineStarting("  Path: "), "  Path: > /tmp ");  // the cursor cell ends it

  Press("esc");
  Press("r");
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  📥 Receive Files\n\n"
                         "  Code: > 6-digit code...\n\n"
                         "  Save to: /home/user/Downloads\n\n"
                         "  [Enter] Connect  [ESC] Back" +
                         kQuitHint);
}

TEST_F(ViewTest, ReceiveInputWhileInvitable) {
  // Never started: it only marks the broadcast as running.
  m.receiverDiscovery = std::make_shared<discovery::LocalDiscovery>(protocol::DeviceID(), 0);
  // The 53-character folder is cut to its last 37 characters behind "...", 40 in all.
  m.workDir = "/home/user/some/really/long/path/to/the/downloads/dir";
  Press("r");
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  📥 Receive Files\n\n"
                         "  Code: > 6-digit code...\n\n"
                         "  📡 Waiting for sender to discover this device...\n\n"
                         "  Save to: ...really/long/path/to/the/downloads/dir\n\n"
                         "  [Enter] Connect  [ESC] Back" +
                         kQuitHint);
}

// With only a code and a status, the screen shows the marked code row, a blank line, then the
// status. Clearing the code removes that row.
TEST_F(ViewTest, SendingBeforeTheReceiverComes) {
  m.screen = screenSending;
  Shared([](sharedState& s) {
    s.code = "482913";
    s.status = "Waiting for receiver...";
  });
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  📤 Sending\n\n"
                         "  ▸ Code:   482913  \n"
                         "\n"
                         "  Waiting for receiver...\n" +
                         kQuitHint);
  // Before the code is known only the status shows.
  Shared([](sharedState& s) { s.code = ""; });
  EXPECT_EQ(Plain(),
            std::string(kTitle) + "  📤 Sending\n\n\n  Waiting for receiver...\n" + kQuitHint);
}

// With an empty name, the expected row shows ABCDEFGH for ABCDEFGHIJKLMN and nothing for SEVEN77.
// Index -1 marks the code row, and an index past the end marks no row.
TEST_F(ViewTest, SendingReceiverList) {
  m.screen = screenSending;
  Shared([](sharedState& s) {
    s.code = "482913";
    s.status = "Waiting for receiver...";
    s.discoveredDevices = {{"Alice", "ZZZZZZZZZZ"}, {"", "ABCDEFGHIJKLMN"}, {"", "SEVEN77"}};
  });
  struct Case {
    int index;
    const char* lines;
  } cases[] = {
      {-1, "  ▸ Code:   482913  \n    Alice\n    ABCDEFGH\n    \n"},
      {0, "    Code:   482913  \n  ▸ Alice\n    ABCDEFGH\n    \n"},
      {1, "    Code:   482913  \n    Alice\n  ▸ ABCDEFGH\n    \n"},
      {2, "    Code:   482913  \n    Alice\n    ABCDEFGH\n  ▸ \n"},
      {5, "    Code:   482913  \n    Alice\n    ABCDEFGH\n    \n"},  // list shrank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    m.deviceIndex = c.index;
    EXPECT_EQ(Plain(), std::string(kTitle) + "  📤 Sending\n\n" + c.lines +
                           "  [↑↓] Select  [Enter] Send invite\n"
                           "\n"
                           "  Waiting for receiver...\n" +
                           kQuitHint);
  }
}

// Fills every field the sending screen draws, to fix their order: peer line, status, relay table
// sorted by address, logs, progress bar, totals, and the current file with its own counts.
TEST_F(ViewTest, SendingInFull) {
  m.screen = screenSending;
  Shared([](sharedState& s) {
    s.code = "482913";
    s.status = "Sending...";
    s.peerHost = "bob-pc";
    s.connMode = "direct";  // shown as reported on this side
    s.relayStates = {{"203.0.113.7:9000", "paired"}, {"198.51.100.2:9000", "registered"}};
    s.logs = {"line one", "line two"};
    s.progressPct = 0.5;
    // Sizes count in 1024-byte units, so 1536 of 3072 shows as "1.50 KB / 3.00 KB".
    s.totalSent = 1536;
    s.totalSize = 3072;
    s.currentFile = "photos/holiday.jpg";
    s.fileProgress = 512;
    s.fileSize = 1024;
  });
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  📤 Sending\n\n"
                         "  ▸ Code:   482913  \n"
                         "\n"
                         "  📱 Peer: bob-pc (direct)\n\n"
                         "  Sending...\n"
                         "\n"
                         "  ── Relay 状态 ──\n"
                         "  ◉ 198.51.*.*         等接收端输入配对码\n"
                         "  ✓ 203.0.*.*          接收端已找到\n"
                         "\n"
                         "  line one\n"
                         "  line two\n"
                         "\n  " +
                         StripStyles(m.progress.ViewAs(0.5)) +
                         "\n"
                         "  Total: 1.50 KB / 3.00 KB\n"
                         "\n"
                         "  📄 photos/holiday.jpg\n"
                         "    512 B / 1.00 KB\n" +
                         kQuitHint);
  // The bar is the model's: 50 columns.
  EXPECT_EQ(DisplayWidth(StripStyles(m.progress.ViewAs(0.5))), 50);
}

// The file line holds 45 characters. A 46th shows "..." plus the last 42, and substr(3 * 3) drops
// three three-byte characters from name45.
TEST_F(ViewTest, CurrentFileNameIsCutInCharacters) {
  m.screen = screenSending;
  std::string name45;
  for (int i = 0; i < 45; ++i) name45 += "照";
  Shared([&](sharedState& s) { s.currentFile = name45; });
  EXPECT_EQ(LineStarting("  📄 "), "  📄 " + name45);
  Shared([&](sharedState& s) { s.currentFile = "片" + name45; });
  EXPECT_EQ(LineStarting("  📄 "), "  📄 ..." + name45.substr(3 * 3));
}

// The receiver's code comes from m.code, not the shared state. A direct connection is shown as LAN
// with the sender's address.
TEST_F(ViewTest, Receiving) {
  m.screen = screenReceiving;
  m.code = "482913";
  Shared([](sharedState& s) {
    s.status = "Receiving...";
    s.peerHost = "alice-laptop";
    s.connMode = "direct";
    s.connAddr = "192.168.1.20";
    s.relayStates = {{"203.0.113.7:9000", "registered"}, {"relay.example.com:9000", "fail"}};
    s.logs = {"connected"};
    s.currentFile = "notes.txt";
    s.fileSize = 100;
    s.fileProgress = 40;
  });
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  📥 Receiving\n\n"
                         "  Code:   482913  \n\n"
                         "  💻 Sender: alice-laptop (LAN 192.168.1.20)\n\n"
                         "  Receiving...\n"
                         "\n"
                         "  ── Relay 状态 ──\n"
                         "  ◉ 203.0.*.*          查找发送端中\n"
                         "  ✗ relay.example.com:9000 失败\n"
                         "\n"
                         "  connected\n"
                         "\n"
                         "  📄 notes.txt\n"
                         "    40 B / 100 B\n" +
                         kQuitHint);
}

// The line is the peer label followed by the mode in parentheses, each part left out when empty.
// With neither, the line and its blank line disappear, and a non-empty address alone changes
// nothing.
TEST_F(ViewTest, ReceivingPeerAndModeLine) {
  m.screen = screenReceiving;
  m.code = "482913";
  struct Case {
    const char* peer;
    const char* mode;
    const char* addr;
    const char* line;  // null: no line at all
  } cases[] = {
      {"alice", "", "", "  💻 Sender: alice"},
      {"", "LAN", "", " (LAN)"},
      {"alice", "LAN", "10.0.0.5", "  💻 Sender: alice (LAN)"},
      {"", "direct", "10.0.0.5", " (LAN 10.0.0.5)"},
      {"", "LAN-relay", "", " (LAN-relay)"},
      {"bob", "relay", "203.0.113.7", "  💻 Sender: bob (relay 203.0.*.*)"},
      {"", "", "10.0.0.5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.peer << "|" << c.mode << "|" << c.addr);
    Shared([&](sharedState& s) {
      s.status = "Receiving...";
      s.peerHost = c.peer;
      s.connMode = c.mode;
      s.connAddr = c.addr;
    });
    std::string middle = c.line ? std::string(c.line) + "\n\n" : "";
    EXPECT_EQ(Plain(), std::string(kTitle) + "  📥 Receiving\n\n  Code:   482913  \n\n" + middle +
                           "  Receiving...\n" + kQuitHint);
  }
}

// isSending selects the send heading and the Receiver row. 3 MB in 2 s gives 1.50 MB/s, mode LAN
// reads "LAN direct", and every row is 50 columns wide.
TEST_F(ViewTest, DoneAfterASend) {
  m.screen = screenDone;
  Shared([](sharedState& s) {
    s.isSending = true;
    s.totalFiles = 3;
    s.totalSent = 3 * 1024 * 1024;
    s.totalSize = 3 * 1024 * 1024;
    s.transferStart = Clock::time_point(std::chrono::seconds(1000));
    s.transferEnd = s.transferStart + std::chrono::seconds(2);
    s.connMode = "LAN";
    s.peerHost = "bob-pc";
  });
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  ✅ Send complete\n\n"
                         "    Files                                  3 files\n"
                         "    Size                                   3.00 MB\n"
                         "    Duration                                    2s\n"
                         "    Avg speed                            1.50 MB/s\n"
                         "    Connection                          LAN direct\n"
                         "    Receiver                                bob-pc\n"
                         "\n"
                         "  Press any key to exit\n");
}

// No recorded times mean a zero duration: "< 1s" with a speed of 0 B/s. The Size row still shows
// totalSize, and an empty connMode shows a dash.
TEST_F(ViewTest, DoneAfterAReceiveWithoutProgressReports) {
  m.screen = screenDone;
  Shared([](sharedState& s) {
    s.totalFiles = 1;
    s.totalSize = 2048;  // totalSent stays 0
  });
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  ✅ Receive complete\n\n"
                         "    Files                                  1 files\n"
                         "    Size                                   2.00 KB\n"
                         "    Duration                                  < 1s\n"
                         "    Avg speed                                0 B/s\n"
                         "    Connection                                   —\n"
                         "    Saved to                  /home/user/Downloads\n"
                         "\n"
                         "  Press any key to exit\n");
}

// transferEnd is unset, so the duration runs to now. 5.3 s shows as 5s, while the speed uses the
// fractional time: 10240 B / 5.3 s ≈ 1.89 KB/s. The Saved to value is cut to 36 characters so the
// row stays 50 columns.
TEST_F(ViewTest, DoneWhileTheEndIsNotYetRecorded) {
  m.screen = screenDone;
  m.workDir = "/srv/a/rather/long/folder/name/for/the/downloads";
  Shared([](sharedState& s) {
    s.totalFiles = 2;
    s.totalSize = 10240;
    s.transferStart = Clock::now() - std::chrono::milliseconds(5300);
    s.connMode = "relay";
    s.peerHost = "alice";
  });
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  ✅ Receive complete\n\n"
                         "    Files                                  2 files\n"
                         "    Size                                  10.00 KB\n"
                         "    Duration                                    5s\n"
                         "    Avg speed                            1.89 KB/s\n"
                         "    Connection                        Relay server\n"
                         "    Sender                                   alice\n"
                         "    Saved to  ...ong/folder/name/for/the/downloads\n"
                         "\n"
                         "  Press any key to exit\n");
  // An end without a start counts as no duration.
  Shared([](sharedState& s) {
    s.transferStart = {};
    s.transferEnd = Clock::now();
  });
  EXPECT_EQ(LineStarting("    Duration"), "    Duration                                  < 1s");
  EXPECT_EQ(LineStarting("    Avg speed"), "    Avg speed                                0 B/s");
}

// Only LAN is named a direct connection; every other non-empty mode, "direct" included, reads
// "Relay server". Each row stays 50 columns wide.
TEST_F(ViewTest, DoneConnectionRow) {
  m.screen = screenDone;
  struct Case {
    const char* mode;
    const char* value;
  } cases[] = {
      {"", "—"},
      {"LAN", "LAN direct"},
      {"relay", "Relay server"},
      {"direct", "Relay server"},
      {"LAN-relay", "Relay server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Shared([&](sharedState& s) { s.connMode = c.mode; });
    std::string line = LineStarting("    Connection");
    EXPECT_TRUE(line.ends_with(std::string(" ") + c.value)) << line;
    EXPECT_EQ(DisplayWidth(line), 50);
  }
}

// The error text sits in its own row under the heading, and the screen ends with the exit line
// instead of the quit hint.
TEST_F(ViewTest, Error) {
  m.screen = screenError;
  Shared([](sharedState& s) { s.err = "Path does not exist"; });
  EXPECT_EQ(Plain(), std::string(kTitle) +
                         "  ❌ Error\n\n"
                         "  Path does not exist\n\n"
                         "  Press any key to exit\n");
}

// Checks raw escape sequences, so changing any style's colors fails here: the title, menu items,
// dim hints, code label and value, the two-style peer line, and the error and done headings.
TEST_F(ViewTest, StylesOnTheScreens) {
  std::string menu = View(m);
  EXPECT_TRUE(menu.starts_with("\n\x1b[1;38;5;39m  📁 Quorvale\x1b[0m\n\n")) << menu;
  EXPECT_NE(menu.find("\x1b[1;38;5;212m  ▸ 📤  Send\x1b[0m\n"), std::string::npos);
  EXPECT_NE(menu.find("\x1b[38;5;252m    📥  Receive\x1b[0m\n"), std::string::npos);
  EXPECT_NE(menu.find("\x1b[38;5;245m  [Ctrl+C] Quit\x1b[0m\n"), std::string::npos);

  m.screen = screenSending;
  Shared([](sharedState& s) {
    s.code = "482913";
    s.peerHost = "bob-pc";
    s.connMode = "relay";
    s.currentFile = "a.txt";
  });
  std::string sending = View(m);
  EXPECT_NE(sending.find("\x1b[1;38;5;212m  ▸ Code: \x1b[0m"
                         "\x1b[1;38;5;212;48;5;236m  482913  \x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(sending.find("\x1b[38;5;42m  📱 Peer: bob-pc\x1b[0m\x1b[38;5;245m (relay)\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(sending.find("\x1b[1;38;5;212m  📄 a.txt\x1b[0m\n"), std::string::npos);
  // With a device selected, the code row loses its marker and label styling, but the value keeps
  // its highlight.
  m.deviceIndex = 0;
  EXPECT_NE(View(m).find("\n    Code: \x1b[1;38;5;212;48;5;236m  482913  \x1b[0m\n"),
            std::string::npos);

  m.screen = screenError;
  Shared([](sharedState& s) { s.err = "boom"; });
  EXPECT_NE(View(m).find("\x1b[38;5;196m  ❌ Error\x1b[0m\n\n\x1b[38;5;196m  boom\x1b[0m\n\n"
                         "\x1b[38;5;245m  Press any key to exit\x1b[0m\n"),
            std::string::npos);

  m.screen = screenDone;
  EXPECT_NE(View(m).find("\x1b[38;5;42m  ✅ Receive complete\x1b[0m"), std::string::npos);
}

// A peer names itself, its files and its relays: none of it may carry an
// escape sequence or a line break onto the screen.
TEST_F(ViewTest, PeerTextsCannotDrawOnTheScreen) {
  // Mixes CSI sequences, a line break, CR, BEL, the one-byte C1 CSI and an invalid byte. shown is
  // what printable makes of it, one U+FFFD per offending character.
  const std::string evil = "x\x1b[2J\x1b[31mred\nline\r\x07\xC2\x9B\xFF";
  const std::string shown = "x\uFFFD[2J\uFFFD[31mred\uFFFDline\uFFFD\uFFFD\uFFFD\uFFFD";
  m.code = evil;
  m.workDir = evil;
  Shared([&](sharedState& s) {
    s.code = evil;
    s.status = "Invite from " + evil + ", connecting...";
    s.peerHost = evil;
    s.connMode = evil;
    s.connAddr = evil;
    s.currentFile = evil;
    s.logs = {evil};
    s.discoveredDevices = {{evil, ""}, {"", evil + evil}};
    s.relayStates = {{evil, evil}};
    s.err = evil;
    s.progressPct = 0.25;
  });
  // Each screen that draws outside text is checked. Once StripStyles removes the views' own
  // sequences, no ESC, CR or peer line break may remain, and the raw text must not hold the peer's
  // sequences.
  for (Screen screen :
       {screenSending, screenReceiving, screenReceiveInput, screenDone, screenError}) {
    SCOPED_TRACE(screen);
    m.screen = screen;
    std::string text = View(m);
    // Only our own style sequences remain.
    std::string plain = StripStyles(text);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.find('\r'), std::string::npos);
    EXPECT_EQ(plain.find("\nline"), std::string::npos);
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(text.find("\x1b[31m"), std::string::npos);
  }
  m.screen = screenSending;
  // Peer and mode are sanitised separately, so both appear as shown inside the one peer line.
  EXPECT_NE(Plain().find("  📱 Peer: " + shown + " (" + shown + ")\n"), std::string::npos);
  EXPECT_NE(Plain().find("\n  " + shown + "\n"), std::string::npos);  // the log line
  m.screen = screenError;
  EXPECT_NE(Plain().find("\n  " + shown + "\n"), std::string::npos);
}

// The views copy the state under its lock while the operation's threads
// keep writing it (run under the thread sanitizer to see a fault).
TEST_F(ViewTest, DrawsWhileTheStateChanges) {
  // The writer reaches the state through its own copy of the pointer, not through m, which the
  // drawing loop keeps changing.
  auto shared = m.shared;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Under the lock, each pass grows and trims the logs, adds or rewrites relay entries, resizes
    // the device list and moves the progress. The views therefore see containers change size
    // between draws.
    for (int i = 0; !stop; ++i) {
      std::lock_guard lock(shared->mu);
      shared->logs.push_back("log " + std::to_string(i));
      if (shared->logs.size() > 20) shared->logs.erase(shared->logs.begin());
      shared->relayStates["10.0.0." + std::to_string(i % 5) + ":1"] = i % 2 ? "ok" : "dialing";
      shared->discoveredDevices.assign(i % 3, discoveredDev{"dev", ""});
      shared->progressPct = (i % 100) / 100.0;
      shared->currentFile = "file" + std::to_string(i);
    }
  });
  // Draws 300 times, alternating the sending and receiving screens; each draw only has to finish
  // with some text.
  for (int i = 0; i < 300; ++i) {
    m.screen = i % 2 ? screenSending : screenReceiving;
    EXPECT_FALSE(View(m).empty());
  }
  // stop is atomic, so the writer sees it without the lock. The join must come before the lambda's
  // referenced locals go out of scope.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace quorvale::tui
