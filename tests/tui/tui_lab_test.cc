// The full-screen interface of the real program (the bare `quorvale`) as a
// user drives it: a shell in a tmux pane inside a namespace of the network
// lab, keys sent with send-keys and the screen read with capture-pane. Each
// namespace has a HOME of its own; relays are always off (`--relay none`, and
// a configuration whose only relay is a dead loopback port, should the flag
// ever be dropped).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/format_size.h"
#include "base/test_temp_dir.h"
#include "lab/lab.h"
#include "tmux_pane.h"

namespace quorvale::testlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The command typed into the pane: the interface, then its exit status and
// the two settings of the terminal it must give back (line editing and
// echo; a leading "-" when off), read once the shell has the terminal.
const std::string kInterfaceLine =
    "quorvale --relay none; echo \"[exit $?]\"; stty -a | grep -owE -- '-?(icanon|echo)'";
const std::string kMenuHint = "  [↑↓] Navigate  [Enter] Select  [S/R] Quick";
const std::string kQuitHint = "  [Ctrl+C] Quit";
const std::regex kExitLine(R"(^\[exit (\d+)\]$)");

std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The menu line that carries the selection mark.
std::string SelectedLine(const std::string& screen) {
  for (const auto& line : Lines(screen))
    if (line.find("▸") != std::string::npos) return TrimRight(line);
  return "";
}

// The value of a summary row: the row begins with the label followed by
// spaces, the value is the rest.
std::optional<std::string> RowValue(const std::string& screen, const std::string& label) {
  for (const auto& line : Lines(screen)) {
    if (!line.starts_with(label + " ")) continue;
    size_t at = line.find_first_not_of(' ', label.size());
    if (at == std::string::npos) return "";
    return TrimRight(line.substr(at));
  }
  return std::nullopt;
}

// The summary rows of a done screen are 50 columns wide, their values in
// the formats of durations, sizes and speeds.
void ExpectSummaryRows(const std::string& screen, const std::vector<std::string>& labels) {
  static const std::regex duration(R"(< 1s|\d+s|\d+m\d+s|\d+h\d+m\d+s)");
  static const std::regex speed(R"(\d+ B/s|\d+\.\d\d [KMG]B/s)");
  for (const auto& line : Lines(screen)) {
    for (const auto& label : labels) {
      if (!line.starts_with(label + " ")) continue;
      SCOPED_TRACE(line);
      // Columns: every byte but UTF-8 continuation bytes (no wide
      // characters in these rows).
      const std::string row = TrimRight(line);
      EXPECT_EQ(std::count_if(row.begin(), row.end(), [](char c) { return (c & 0xC0) != 0x80; }),
                50);
    }
  }
  for (const auto& label : labels) EXPECT_TRUE(RowValue(screen, label).has_value()) << label;
  EXPECT_TRUE(std::regex_match(RowValue(screen, "    Duration").value_or(""), duration)) << screen;
  EXPECT_TRUE(std::regex_match(RowValue(screen, "    Avg speed").value_or(""), speed)) << screen;
}

// The exit status the shell printed after the interface, if it did.
std::optional<int> ExitStatus(const std::string& screen) {
  for (const auto& line : Lines(screen)) {
    std::smatch m;
    if (std::regex_match(line, m, kExitLine)) return std::stoi(m[1]);
  }
  return std::nullopt;
}

// The words between the exit line and the next prompt (the terminal
// settings).
std::vector<std::string> WordsAfterExit(const std::string& screen, const std::string& prompt) {
  std::vector<std::string> words;
  bool after = false;
  for (const auto& line : Lines(screen)) {
    if (std::regex_match(line, kExitLine)) {
      after = true;
      continue;
    }
    if (!after) continue;
    if (line.starts_with(prompt)) break;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

// "..." and the last limit-3 characters when the text is longer than limit
// (ASCII paths here, so characters are bytes).
std::string TruncatePath(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return "..." + text.substr(text.size() - (limit - 3));
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf);
  return buf;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every regular file under `root` by its relative path, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadAll(e.path());
  return files;
}

class TuiLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (!FindProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
    auto lab = Lab::Create(2);
    ASSERT_TRUE(lab.has_value()) << lab.error().message();
    lab_ = std::move(*lab);
    for (int k = 0; k < 2; ++k) {
      fs::create_directories(Home(k) + "/.quorvale");
      fs::create_directories(WorkDir(k));
      // Only a loopback port that answers nothing, never the public relays.
      std::ofstream(Home(k) + "/.quorvale/config.json") << "{\"relays\": [\"127.0.0.1:9\"]}\n";
    }
    fs::create_directories(Files() + "/sub");
    std::ofstream(Files() + "/a.txt") << "from the full-screen interface\n";
    std::string pattern(300000, '\0');
    uint32_t x = 2463534242u;
    for (char& c : pattern) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(Files() + "/sub/b.bin", std::ios::binary) << pattern;
    std::ofstream(Files() + "/sub/empty");
  }

  std::string Home(int k) const { return dir_.path() + "/home" + std::to_string(k); }
  std::string WorkDir(int k) const { return dir_.path() + "/work" + std::to_string(k); }
  std::string Files() const { return dir_.path() + "/files"; }
  std::string TotalSize() const {
    int64_t bytes = 0;
    for (const auto& [name, data] : Tree(Files())) bytes += static_cast<int64_t>(data.size());
    return base::formatSize(bytes);
  }

  // A shell in namespace k, in its working directory, with the program on
  // its PATH.
  TmuxPane* Pane(int k) {
    const char* path = ::getenv("PATH");
    TmuxPaneOptions options;
    options.netnsName = lab_->Namespace(k);
    options.socketDir = dir_.path() + "/tmux" + std::to_string(panes_.size());
    fs::create_directories(options.socketDir);
    options.home = Home(k);
    options.workDir = WorkDir(k);
    options.env = {"PATH=" + fs::path(QUORVALE_BIN).parent_path().string() + ":" +
                   (path != nullptr ? path : "/usr/bin:/bin")};
    auto pane = TmuxPane::Start(options);
    EXPECT_TRUE(pane.has_value()) << pane.error().message();
    if (!pane.has_value()) return nullptr;
    panes_.push_back(std::move(*pane));
    return panes_.back().get();
  }

  // `quorvale` without a command in the pane, up to its menu.
  static void StartInterface(TmuxPane& pane) {
    ASSERT_TRUE(pane.RunLine(kInterfaceLine).has_value());
    auto menu = pane.WaitFor(ScreenHas(kMenuHint), 10s);
    ASSERT_TRUE(menu.has_value()) << menu.error().message();
  }

  // Waits for the shell after the interface: the exit line and the prompt
  // as the last line. The exit status, or -1 when the interface is still on.
  static int WaitForShell(TmuxPane& pane, std::chrono::milliseconds limit = 10s) {
    const std::string prompt = TrimRight(pane.prompt());
    auto screen = pane.WaitFor(
        [&](const std::string& s) {
          auto lines = Lines(s);
          while (!lines.empty() && lines.back().empty()) lines.pop_back();
          return ExitStatus(s).has_value() && !lines.empty() && lines.back() == prompt;
        },
        limit);
    EXPECT_TRUE(screen.has_value()) << screen.error().message();
    return screen.has_value() ? *ExitStatus(*screen) : -1;
  }

  // The interface ended with status 0 and left the terminal as it found it:
  // the normal screen, no text of the interface on it, line editing and
  // echo back on.
  static void ExpectShellBack(TmuxPane& pane, int status = 0) {
    EXPECT_EQ(WaitForShell(pane), status);
    const std::string screen = pane.LastScreen();
    EXPECT_EQ(pane.Display("#{alternate_on}").value_or("?"), "0");
    for (const char* text : {"📁", "▸", "[Ctrl+C] Quit", "Press any key"})
      EXPECT_EQ(screen.find(text), std::string::npos) << text << " left on:\n" << screen;
    const std::vector<std::string> settings = {"icanon", "echo"};
    EXPECT_EQ(WordsAfterExit(screen, TrimRight(pane.prompt())), settings) << screen;
  }

  // The pid of the program the pane's shell runs in the foreground (its only
  // child), when that is quorvale.
  static std::optional<pid_t> InterfacePid(TmuxPane& pane) {
    auto shell = pane.Display("#{pane_pid}");
    if (!shell) return std::nullopt;
    std::istringstream children(ReadAll("/proc/" + *shell + "/task/" + *shell + "/children"));
    pid_t pid = 0;
    if (!(children >> pid)) return std::nullopt;
    std::string comm = ReadAll("/proc/" + std::to_string(pid) + "/comm");
    if (comm != "quorvale\n") return std::nullopt;
    return pid;
  }

  // An empty screen with only the prompt, so that the next run's exit line
  // is the only one.
  static void Clear(TmuxPane& pane) {
    ASSERT_TRUE(pane.RunLine("clear").has_value());
    const std::string prompt = TrimRight(pane.prompt());
    auto screen = pane.WaitFor(
        [&](const std::string& s) {
          auto lines = Lines(s);
          while (!lines.empty() && lines.back().empty()) lines.pop_back();
          return lines.size() == 1 && lines[0] == prompt;
        },
        5s);
    ASSERT_TRUE(screen.has_value()) << screen.error().message();
  }

  // From the menu to the sending screen with `path` typed as given; returns
  // the pairing code shown there.
  static std::string SendFromInterface(TmuxPane& pane, const std::string& typed) {
    EXPECT_TRUE(pane.Keys({"s"}).has_value());
    auto input = pane.WaitFor(ScreenHas("  📤 Send Files"), 5s);
    EXPECT_TRUE(input.has_value()) << input.error().message();
    EXPECT_TRUE(pane.Type(typed).has_value());
    EXPECT_TRUE(pane.Keys({"Enter"}).has_value());
    static const std::regex code(R"(Code: +(\d{6}))");
    auto sending = pane.WaitFor(
        [](const std::string& s) {
          std::smatch m;
          return s.find("  📤 Sending") != std::string::npos && std::regex_search(s, m, code);
        },
        20s);
    EXPECT_TRUE(sending.has_value()) << sending.error().message();
    if (!sending.has_value()) return "";
    std::smatch m;
    std::regex_search(*sending, m, code);
    return m[1];
  }

  // `quorvale <args>` without a terminal in namespace k.
  base::Result<LabProcess> StartPlain(int k, std::vector<std::string> args) {
    args.insert(args.begin(), QUORVALE_BIN);
    return lab_->Spawn(k, args, {"HOME=" + Home(k)});
  }

  static std::string Output(const LabProcess& p) {
    std::string all;
    for (const auto& l : p.Lines()) all += l + "\n";
    return all;
  }

  static int Finish(LabProcess& p, std::chrono::milliseconds limit) {
    while (p.ReadLine(limit).has_value()) {
    }
    auto status = p.Wait(limit);
    return status.has_value() ? *status : -1;
  }

  base::TempDir dir_;
  std::unique_ptr<Lab> lab_;
  std::vector<std::unique_ptr<TmuxPane>> panes_;
};

TEST_F(TuiLabTest, MenuArrowsLettersAndEscape) {
  TmuxPane* open = Pane(0);
  ASSERT_NE(open, nullptr);
  TmuxPane& pane = *open;
  ASSERT_NO_FATAL_FAILURE(StartInterface(pane));
  EXPECT_EQ(pane.Display("#{alternate_on}").value_or("?"), "1");
  auto screen = pane.LastScreen();
  EXPECT_NE(screen.find("  📁 Quorvale"), std::string::npos) << screen;
  EXPECT_NE(screen.find("    📥  Receive"), std::string::npos) << screen;
  EXPECT_NE(screen.find("    🚪  Exit"), std::string::npos) << screen;
  EXPECT_NE(screen.find(kQuitHint), std::string::npos) << screen;
  EXPECT_EQ(SelectedLine(screen), "  ▸ 📤  Send");

  // The mark moves and stops at both ends.
  const std::vector<std::pair<std::string, std::string>> moves = {
      {"Down", "  ▸ 📥  Receive"}, {"Down", "  ▸ 🚪  Exit"}, {"Down", "  ▸ 🚪  Exit"},
      {"Up", "  ▸ 📥  Receive"},   {"k", "  ▸ 📤  Send"},    {"Up", "  ▸ 📤  Send"},
      {"j", "  ▸ 📥  Receive"},    {"Up", "  ▸ 📤  Send"},
  };
  for (const auto& [key, selected] : moves) {
    SCOPED_TRACE(key + " -> " + selected);
    ASSERT_TRUE(pane.Keys({key}).has_value());
    // The previous selection may still be drawn; wait for the new one.
    auto moved =
        pane.WaitFor([&](const std::string& s) { return SelectedLine(s) == selected; }, 5s);
    EXPECT_TRUE(moved.has_value()) << moved.error().message();
  }

  ASSERT_TRUE(pane.Keys({"S"}).has_value());
  auto send = pane.WaitFor(ScreenHas("  📤 Send Files"), 5s);
  ASSERT_TRUE(send.has_value()) << send.error().message();
  EXPECT_NE(send->find("  Path: "), std::string::npos) << *send;
  EXPECT_NE(send->find("  [Enter] Start  [ESC] Back"), std::string::npos) << *send;
  // A "q" here is part of the path, not the end of the program.
  ASSERT_TRUE(pane.Keys({"q"}).has_value());
  auto typed = pane.WaitFor(
      [](const std::string& s) {
        for (const auto& line : Lines(s))
          if (line.starts_with("  Path: ") && line.find('q') != std::string::npos) return true;
        return false;
      },
      5s);
  EXPECT_TRUE(typed.has_value()) << typed.error().message();
  ASSERT_TRUE(pane.Keys({"Escape"}).has_value());
  auto menu = pane.WaitFor(ScreenHas(kMenuHint), 5s);
  ASSERT_TRUE(menu.has_value()) << menu.error().message();

  ASSERT_TRUE(pane.Keys({"R"}).has_value());
  auto receive = pane.WaitFor(ScreenHas("  📥 Receive Files"), 5s);
  ASSERT_TRUE(receive.has_value()) << receive.error().message();
  EXPECT_NE(receive->find("  Code: "), std::string::npos) << *receive;
  EXPECT_NE(receive->find("  Save to: " + TruncatePath(WorkDir(0), 40)), std::string::npos)
      << *receive;
  EXPECT_NE(receive->find("  [Enter] Connect  [ESC] Back"), std::string::npos) << *receive;
  ASSERT_TRUE(pane.Keys({"Escape"}).has_value());
  menu = pane.WaitFor(ScreenHas(kMenuHint), 5s);
  ASSERT_TRUE(menu.has_value()) << menu.error().message();
  // Back on the menu the selection is where Enter on it would act.
  EXPECT_EQ(SelectedLine(*menu), "  ▸ 📥  Receive");

  // A narrow terminal cuts the hint; widened again, the menu is drawn anew
  // for the new size.
  ASSERT_TRUE(pane.Resize(30, 20).has_value());
  auto narrow = pane.WaitFor(
      [](const std::string& s) {
        return s.find("  [↑↓] Navigate") != std::string::npos &&
               s.find(kMenuHint) == std::string::npos;
      },
      5s);
  ASSERT_TRUE(narrow.has_value()) << narrow.error().message();
  ASSERT_TRUE(pane.Resize(100, 40).has_value());
  auto wide = pane.WaitFor(ScreenHas(kMenuHint), 5s);
  ASSERT_TRUE(wide.has_value()) << wide.error().message();
  EXPECT_EQ(SelectedLine(*wide), "  ▸ 📥  Receive");

  ASSERT_TRUE(pane.Keys({"q"}).has_value());
  ExpectShellBack(pane);
}

TEST_F(TuiLabTest, SendFromTheInterfaceToAPlainReceive) {
  TmuxPane* open = Pane(0);
  ASSERT_NE(open, nullptr);
  TmuxPane& pane = *open;
  ASSERT_NO_FATAL_FAILURE(StartInterface(pane));
  // Pasted paths come with quotes and spaces around them.
  std::string code = SendFromInterface(pane, "  '" + Files() + "' ");
  ASSERT_EQ(code.size(), 6u) << pane.LastScreen();
  auto sending = pane.LastScreen();
  EXPECT_NE(sending.find("  Waiting for receiver..."), std::string::npos) << sending;
  EXPECT_EQ(sending.find("Relay 状态"), std::string::npos) << "relays must be off:\n" << sending;

  const std::string out = dir_.path() + "/out";
  auto started = StartPlain(1, {"receive", code, "-o", out, "--relay", "none"});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  LabProcess& receiver = *started;
  EXPECT_EQ(Finish(receiver, 60s), 0) << Output(receiver);

  auto done = pane.WaitFor(ScreenHas("  ✅ Send complete"), 30s);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(RowValue(*done, "    Files"), "3 files") << *done;
  EXPECT_EQ(RowValue(*done, "    Size"), TotalSize()) << *done;
  ExpectSummaryRows(*done, {"    Files", "    Size", "    Duration", "    Avg speed",
                            "    Connection", "    Receiver"});
  EXPECT_EQ(RowValue(*done, "    Connection"), "LAN direct") << *done;
  EXPECT_EQ(RowValue(*done, "    Receiver"), HostName()) << *done;
  EXPECT_EQ(RowValue(*done, "    Sender"), std::nullopt) << *done;
  EXPECT_NE(done->find("  Press any key to exit"), std::string::npos) << *done;
  EXPECT_EQ(done->find(kQuitHint), std::string::npos) << *done;
  EXPECT_EQ(Tree(out + "/files"), Tree(Files()));

  // Any key ends the program from the done screen.
  ASSERT_TRUE(pane.Keys({"x"}).has_value());
  ExpectShellBack(pane);
}

TEST_F(TuiLabTest, ReceiveInTheInterfaceByTypingTheCode) {
  auto started = StartPlain(0, {"send", Files(), "--relay", "none"});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  LabProcess& sender = *started;
  auto codeLine = sender.WaitForLine(
      [](const std::string& l) { return l.find(">>> ") != std::string::npos; }, 20s);
  ASSERT_TRUE(codeLine.has_value()) << Output(sender);
  size_t at = codeLine->find(">>> ") + 4;
  std::string code = codeLine->substr(at, codeLine->find(" <<<") - at);
  ASSERT_EQ(code.size(), 6u) << *codeLine;

  TmuxPane* open = Pane(1);
  ASSERT_NE(open, nullptr);
  TmuxPane& pane = *open;
  ASSERT_NO_FATAL_FAILURE(StartInterface(pane));
  ASSERT_TRUE(pane.Keys({"r"}).has_value());
  auto input = pane.WaitFor(ScreenHas("  📥 Receive Files"), 5s);
  ASSERT_TRUE(input.has_value()) << input.error().message();
  ASSERT_TRUE(pane.Type(code).has_value());
  ASSERT_TRUE(pane.Keys({"Enter"}).has_value());

  auto done = pane.WaitFor(ScreenHas("  ✅ Receive complete"), 60s);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(Finish(sender, 30s), 0) << Output(sender);
  EXPECT_EQ(RowValue(*done, "    Files"), "3 files") << *done;
  EXPECT_EQ(RowValue(*done, "    Size"), TotalSize()) << *done;
  EXPECT_EQ(RowValue(*done, "    Connection"), "LAN direct") << *done;
  EXPECT_EQ(RowValue(*done, "    Sender"), HostName()) << *done;
  EXPECT_EQ(RowValue(*done, "    Saved to"), TruncatePath(WorkDir(1), 36)) << *done;
  EXPECT_EQ(RowValue(*done, "    Receiver"), std::nullopt) << *done;
  ExpectSummaryRows(*done, {"    Files", "    Size", "    Duration", "    Avg speed",
                            "    Connection", "    Sender", "    Saved to"});
  // Into the shell's working directory, nothing else there.
  EXPECT_EQ(Tree(WorkDir(1) + "/files"), Tree(Files()));
  EXPECT_EQ(std::distance(fs::directory_iterator(WorkDir(1)), fs::directory_iterator()), 1);

  // Ctrl+C on the done screen ends the program like any key.
  ASSERT_TRUE(pane.Keys({"C-c"}).has_value());
  ExpectShellBack(pane);
}

// The receivers nearby on a sending screen: the lines between the code line
// and the hint below them.
std::vector<std::string> Receivers(const std::string& screen) {
  std::vector<std::string> names;
  bool inList = false;
  for (const auto& line : Lines(screen)) {
    if (line.find("Code: ") != std::string::npos) {
      inList = true;
    } else if (line.starts_with("  [↑↓] Select  [Enter] Send invite")) {
      return names;
    } else if (inList) {
      names.push_back(TrimRight(line));
    }
  }
  return {};
}

// On a sending screen: waits for the one receiver nearby (every namespace
// of the lab has our host name), selects it and sends the invitation.
void InviteTheOnlyReceiver(TmuxPane& sending) {
  const std::string host = HostName();
  auto listed = sending.WaitFor([](const std::string& s) { return !Receivers(s).empty(); }, 20s);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(Receivers(*listed), std::vector<std::string>{"    " + host}) << *listed;
  EXPECT_NE(listed->find("  ▸ Code: "), std::string::npos) << *listed;

  ASSERT_TRUE(sending.Keys({"Down"}).has_value());
  auto selected = sending.WaitFor(
      [&](const std::string& s) {
        return Receivers(s) == std::vector<std::string>{"  ▸ " + host} &&
               s.find("    Code: ") != std::string::npos;
      },
      5s);
  ASSERT_TRUE(selected.has_value()) << selected.error().message();
  ASSERT_TRUE(sending.Keys({"Enter"}).has_value());
}

TEST_F(TuiLabTest, AnIdleInterfaceIsInvitedAndReceivesWithoutACode) {
  TmuxPane* idlePane = Pane(1);
  TmuxPane* sendingPane = Pane(0);
  ASSERT_TRUE(idlePane != nullptr && sendingPane != nullptr);
  TmuxPane& idle = *idlePane;
  TmuxPane& sending = *sendingPane;
  ASSERT_NO_FATAL_FAILURE(StartInterface(idle));
  ASSERT_NO_FATAL_FAILURE(StartInterface(sending));
  ASSERT_EQ(SendFromInterface(sending, Files()).size(), 6u);
  ASSERT_NO_FATAL_FAILURE(InviteTheOnlyReceiver(sending));

  // No code typed on the idle side: the invitation starts its receive.
  const std::string host = HostName();
  auto received = idle.WaitFor(ScreenHas("  ✅ Receive complete"), 60s);
  ASSERT_TRUE(received.has_value()) << received.error().message();
  auto sent = sending.WaitFor(ScreenHas("  ✅ Send complete"), 30s);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(RowValue(*received, "    Files"), "3 files") << *received;
  EXPECT_EQ(RowValue(*received, "    Sender"), host) << *received;
  EXPECT_EQ(RowValue(*received, "    Saved to"), TruncatePath(WorkDir(1), 36)) << *received;
  EXPECT_EQ(RowValue(*sent, "    Files"), "3 files") << *sent;
  EXPECT_EQ(RowValue(*sent, "    Receiver"), host) << *sent;
  EXPECT_EQ(Tree(WorkDir(1) + "/files"), Tree(Files()));

  // Finished, the receiving side is invitable again: a second sender's
  // invitation starts a new receive from its done screen.
  ASSERT_TRUE(sending.Keys({"q"}).has_value());
  ExpectShellBack(sending);
  ASSERT_NO_FATAL_FAILURE(Clear(sending));
  ASSERT_NO_FATAL_FAILURE(StartInterface(sending));
  ASSERT_EQ(SendFromInterface(sending, Files() + "/sub").size(), 6u);
  ASSERT_NO_FATAL_FAILURE(InviteTheOnlyReceiver(sending));
  received = idle.WaitFor(
      [](const std::string& s) {
        return s.find("  ✅ Receive complete") != std::string::npos &&
               RowValue(s, "    Files") == "2 files";
      },
      60s);
  ASSERT_TRUE(received.has_value()) << received.error().message();
  sent = sending.WaitFor(ScreenHas("  ✅ Send complete"), 30s);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(Tree(WorkDir(1) + "/sub"), Tree(Files() + "/sub"));

  ASSERT_TRUE(idle.Keys({"Enter"}).has_value());
  ExpectShellBack(idle);
  ASSERT_TRUE(sending.Keys({"q"}).has_value());
  ExpectShellBack(sending);
}

// Ctrl+C on the done screen is in ReceiveInTheInterfaceByTypingTheCode.
TEST_F(TuiLabTest, CtrlCEndsTheProgramFromEveryScreen) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;  // from the menu; a key "=text" types text
    std::string shows;              // the screen to reach before Ctrl+C
  };
  const std::vector<Case> cases = {
      {"menu", {}, kMenuHint},
      {"send input", {"s"}, "  📤 Send Files"},
      {"receive input", {"r"}, "  📥 Receive Files"},
      {"error", {"r", "=12345", "Enter"}, "  ❌ Error"},
      {"sending", {"s", "=" + Files(), "Enter"}, "  Waiting for receiver..."},
      // Nobody sends with this code: the receive keeps looking.
      {"receiving", {"r", "=000000", "Enter"}, "  📥 Receiving"},
  };
  TmuxPane* open = Pane(0);
  ASSERT_NE(open, nullptr);
  TmuxPane& pane = *open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Clear(pane));
    ASSERT_NO_FATAL_FAILURE(StartInterface(pane));
    for (const auto& key : c.keys)
      ASSERT_TRUE((key.starts_with("=") ? pane.Type(key.substr(1)) : pane.Keys({key})).has_value());
    auto reached = pane.WaitFor(ScreenHas(c.shows), 20s);
    ASSERT_TRUE(reached.has_value()) << reached.error().message();
    ASSERT_TRUE(pane.Keys({"C-c"}).has_value());
    ExpectShellBack(pane);
  }
}

TEST_F(TuiLabTest, ErrorScreensWaitForAnyKey) {
  struct Case {
    std::string name;
    std::string screenKey;
    std::string typed;
    std::string error;
    std::string anyKey;
  };
  const std::vector<Case> cases = {
      {"missing path", "s", Files() + "/missing", "  Path does not exist", "Space"},
      {"five digits", "r", "12345", "  Code must be 6 digits", "Escape"},
      {"seven digits", "r", "1234567", "  Code must be 6 digits", "z"},
  };
  TmuxPane* open = Pane(0);
  ASSERT_NE(open, nullptr);
  TmuxPane& pane = *open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Clear(pane));
    ASSERT_NO_FATAL_FAILURE(StartInterface(pane));
    ASSERT_TRUE(pane.Keys({c.screenKey}).has_value());
    ASSERT_TRUE(
        pane.WaitFor(ScreenHas(c.screenKey == "s" ? "  📤 Send Files" : "  📥 Receive Files"), 5s)
            .has_value());
    ASSERT_TRUE(pane.Type(c.typed).has_value());
    ASSERT_TRUE(pane.Keys({"Enter"}).has_value());
    auto error = pane.WaitFor(ScreenHas("  ❌ Error"), 5s);
    ASSERT_TRUE(error.has_value()) << error.error().message();
    auto lines = Lines(*error);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.error), lines.end()) << *error;
    EXPECT_NE(error->find("  Press any key to exit"), std::string::npos) << *error;
    EXPECT_EQ(error->find(kQuitHint), std::string::npos) << *error;
    ASSERT_TRUE(pane.Keys({c.anyKey}).has_value());
    ExpectShellBack(pane);
  }
}

// A signal from outside: SIGTERM ends the program as a quit does, even
// with a send running; a crash gives the terminal back before the program
// dies of it.
TEST_F(TuiLabTest, SignalsGiveTheTerminalBack) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;  // from the menu; a key "=text" types text
    std::string shows;
    int sig;
    int status;  // as the shell reports it
    int k;       // a namespace and HOME of its own: a hung case keeps its lock
  };
  const std::vector<Case> cases = {
      {"SIGTERM while sending",
       {"s", "=" + Files(), "Enter"},
       "  Waiting for receiver...",
       SIGTERM,
       0,
       0},
      {"SIGSEGV on the code input", {"r", "=12"}, "  📥 Receive Files", SIGSEGV, 128 + SIGSEGV, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmuxPane* open = Pane(c.k);
    ASSERT_NE(open, nullptr);
    TmuxPane& pane = *open;
    ASSERT_NO_FATAL_FAILURE(StartInterface(pane));
    for (const auto& key : c.keys)
      ASSERT_TRUE((key.starts_with("=") ? pane.Type(key.substr(1)) : pane.Keys({key})).has_value());
    auto reached = pane.WaitFor(ScreenHas(c.shows), 20s);
    ASSERT_TRUE(reached.has_value()) << reached.error().message();
    auto pid = InterfacePid(pane);
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, c.sig), 0);
    ExpectShellBack(pane, c.status);
  }
}

TEST_F(TuiLabTest, QuittingLeavesTheShellScreenAsItWas) {
  TmuxPane* open = Pane(0);
  ASSERT_NE(open, nullptr);
  TmuxPane& pane = *open;
  ASSERT_TRUE(pane.RunLine("echo before the interface").has_value());
  ASSERT_TRUE(pane.WaitFor(ScreenHas("\nbefore the interface\n"), 5s).has_value());
  ASSERT_EQ(pane.Display("#{alternate_on}").value_or("?"), "0");
  ASSERT_NO_FATAL_FAILURE(StartInterface(pane));
  EXPECT_EQ(pane.Display("#{alternate_on}").value_or("?"), "1");
  // The interface has the screen to itself while it runs.
  EXPECT_EQ(pane.LastScreen().find("before the interface"), std::string::npos) << pane.LastScreen();

  // The Exit entry of the menu.
  ASSERT_TRUE(pane.Keys({"Down", "Down"}).has_value());
  ASSERT_TRUE(
      pane.WaitFor([](const std::string& s) { return SelectedLine(s) == "  ▸ 🚪  Exit"; }, 5s)
          .has_value())
      << pane.LastScreen();
  ASSERT_TRUE(pane.Keys({"Enter"}).has_value());
  ExpectShellBack(pane);

  // The earlier lines are where they were, the interface's text is gone.
  auto lines = Lines(pane.LastScreen());
  const std::string prompt = TrimRight(pane.prompt());
  ASSERT_GE(lines.size(), 4u) << pane.LastScreen();
  EXPECT_EQ(lines[0], prompt + " echo before the interface");
  EXPECT_EQ(lines[1], "before the interface");
  EXPECT_EQ(lines[2], prompt + " " + kInterfaceLine);
  EXPECT_EQ(lines[3], "[exit 0]");
}

}  // namespace
}  // namespace quorvale::testlab
