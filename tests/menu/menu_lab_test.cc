// `quorvale --tui=false` as a user runs it: each copy in its own namespace of
// the network lab with a HOME of its own, answers written to its standard
// input. Relays are always off ("none"), set through the menu or the flag.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_temp_dir.h"
#include "lab/lab.h"

namespace quorvale::testlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks through every line p has captured so far, not only output still to come.
bool Contains(const LabProcess& p, const std::string& text) {
  return std::any_of(p.Lines().begin(), p.Lines().end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Joins the captured lines for failure messages.
std::string Output(const LabProcess& p) {
  std::string all;
  for (const auto& l : p.Lines()) all += l + "\n";
  return all;
}

// Reads the rest of the output, then the exit status.
int Finish(LabProcess& p, std::chrono::milliseconds limit) {
  // Reads until ReadLine fails, at end of output or after `limit`, then waits for the exit. Each
  // call gets the full limit, so the total can exceed it. A failed Wait gives -1.
  while (p.ReadLine(limit).has_value()) {
  }
  auto status = p.Wait(limit);
  return status.has_value() ? *status : -1;
}

class MenuLabTest : public ::testing::Test {
 protected:
  // Each namespace k gets home<k> as its HOME. The folder to send holds a.txt and sub/b.bin, a
  // 300000-byte file.
  void SetUp() override {
    if (auto reason = Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto lab = Lab::Create(2);
    ASSERT_TRUE(lab.has_value()) << lab.error().message();
    lab_ = std::move(*lab);
    for (const char* name : {"home0", "home1", "files"})
      fs::create_directories(dir_.path() + "/" + name);
    std::ofstream(dir_.path() + "/files/a.txt") << "from the menu\n";
    fs::create_directories(dir_.path() + "/files/sub");
    std::ofstream(dir_.path() + "/files/sub/b.bin") << std::string(300000, 'b');
  }

  // Prepends the program path. HOME follows k, so copies in different namespaces never share
  // settings.
  LabProcess Start(int k, std::vector<std::string> args) {
    args.insert(args.begin(), QUORVALE_BIN);
    auto p = lab_->Spawn(k, args, {"HOME=" + dir_.path() + "/home" + std::to_string(k)});
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return std::move(*p);
  }
  // --tui=false gives the line-by-line menu that these tests answer on standard input.
  LabProcess StartMenu(int k) { return Start(k, {"--tui=false"}); }

  // The pairing code from a sender's "  >>> CODE <<<" line.
  std::string WaitForCode(LabProcess& p) {
    // Waits up to 20 s for the code line. For example, "  >>> ABC123 <<<" gives "ABC123".
    auto line = p.WaitForLine(
        [](const std::string& l) { return l.find(">>> ") != std::string::npos; }, 20s);
    EXPECT_TRUE(line.has_value()) << Output(p);
    if (!line.has_value()) return "";
    size_t at = line->find(">>> ") + 4;
    return line->substr(at, line->find(" <<<") - at);
  }

  // Checks a.txt's text and b.bin's size under out/files.
  void ExpectReceived(const std::string& out) {
    std::ifstream a(out + "/files/a.txt");
    std::stringstream text;
    text << a.rdbuf();
    EXPECT_EQ(text.str(), "from the menu\n");
    EXPECT_EQ(fs::file_size(out + "/files/sub/b.bin"), 300000u);
  }

  base::TempDir dir_;
  std::unique_ptr<Lab> lab_;
};

TEST_F(MenuLabTest, SignalsSayGoodbyeAtThePromptAndWhileWaiting) {
  // Each signal is tried at the menu prompt and again while a send waits for a receiver.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    {
      SCOPED_TRACE("at the menu");
      LabProcess menu = StartMenu(0);
      // Waiting for the last menu entry ensures the signal arrives at the prompt, not during
      // start-up.
      ASSERT_TRUE(menu.WaitForLine([](const std::string& l) { return l == "    4. Exit"; }, 10s)
                      .has_value());
      ASSERT_TRUE(menu.Signal(sig).has_value());
      EXPECT_EQ(Finish(menu, 10s), 0);
      EXPECT_TRUE(Contains(menu, "Goodbye!")) << Output(menu);
    }
    {
      SCOPED_TRACE("waiting for a receiver");
      LabProcess menu = StartMenu(0);
      // The same answers as the send test: relays off in the settings, then send the quoted
      // folder.
      ASSERT_TRUE(menu.Write("3\n3\n1\n'" + dir_.path() + "/files'\n").has_value());
      ASSERT_TRUE(menu.WaitForLine(
                          [](const std::string& l) { return l == "(Press Ctrl+C to cancel)"; }, 20s)
                      .has_value())
          << Output(menu);
      ASSERT_TRUE(menu.Signal(sig).has_value());
      EXPECT_EQ(Finish(menu, 10s), 0);
      // "Goodbye!" must be the very last line printed.
      EXPECT_EQ(menu.Lines().back(), "Goodbye!") << Output(menu);
    }
  }
}

TEST_F(MenuLabTest, SendFromTheMenuReachesReceive) {
  LabProcess menu = StartMenu(0);
  // Relays off in the settings, then send the folder (quoted, as pasted).
  ASSERT_TRUE(menu.Write("3\n3\n1\n \"" + dir_.path() + "/files\" \n").has_value());
  std::string code = WaitForCode(menu);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(Contains(menu, "  Relay Service: ON (DNS SRV auto-discovery)"));
  EXPECT_TRUE(Contains(menu, "  Relay disabled"));
  EXPECT_TRUE(Contains(menu, "  Relay: disabled")) << Output(menu);

  std::string out = dir_.path() + "/out";
  // The receiver starts from flags in namespace 1, with relays off as well.
  LabProcess receiver = Start(1, {"receive", code, "-o", out, "--relay", "none"});
  EXPECT_EQ(Finish(receiver, 60s), 0);
  EXPECT_EQ(Finish(menu, 60s), 0);
  EXPECT_TRUE(Contains(menu, "Transfer complete!")) << Output(menu);
  // After a finished transfer the program ends without "Goodbye!".
  EXPECT_FALSE(Contains(menu, "Goodbye!")) << "a completed transfer ends the program quietly";
  ExpectReceived(out);
}

TEST_F(MenuLabTest, ReceiveFromTheMenuWithAFolderAndAnAddress) {
  // The sender starts from flags in namespace 0. Its code is then typed into the menu in namespace
  // 1.
  LabProcess sender = Start(0, {"send", dir_.path() + "/files", "--relay", "none"});
  std::string code = WaitForCode(sender);
  ASSERT_EQ(code.size(), 6u);

  std::string out = dir_.path() + "/new/nested";
  LabProcess menu = StartMenu(1);
  // The answers are: relays off, receive, the code, a quoted folder that does not exist yet, and
  // the sender's address.
  ASSERT_TRUE(
      menu.Write("3\n3\n2\n" + code + "\n'" + out + "'\n" + lab_->Address(0) + "\n").has_value());
  EXPECT_EQ(Finish(menu, 60s), 0);
  EXPECT_EQ(Finish(sender, 60s), 0);
  // This line shows the receiver dialled namespace 0's address directly.
  EXPECT_TRUE(Contains(menu, "[2/2] Connecting to " + lab_->Address(0) + " (direct mode)..."))
      << Output(menu);
  EXPECT_TRUE(Contains(menu, "Files saved to: " + out)) << Output(menu);
  EXPECT_FALSE(Contains(menu, "Goodbye!"));
  ExpectReceived(out);
}

TEST_F(MenuLabTest, FailedReceiveWaitsForEnterAndReturnsToTheMenu) {
  LabProcess menu = StartMenu(1);
  // Nobody sends with this code; the given address answers nothing.
  ASSERT_TRUE(menu.Write("3\n3\n2\n000000\n\n10.77.0.9\n").has_value());
  ASSERT_TRUE(menu.WaitForLine(
                      [](const std::string& l) {
                        return l.find("Transfer interrupted") != std::string::npos;
                      },
                      30s)
                  .has_value())
      << Output(menu);
  // Enter answers the "Press Enter" prompt, and 4 then exits from the menu that returns.
  ASSERT_TRUE(menu.Write("\n4\n").has_value());
  EXPECT_EQ(Finish(menu, 10s), 0);
  EXPECT_TRUE(Contains(menu, "  Press Enter to continue...")) << Output(menu);
  // Back at the menu, the exit still ends with "Goodbye!".
  EXPECT_EQ(menu.Lines().back(), "Goodbye!") << Output(menu);
}

}  // namespace
}  // namespace quorvale::testlab
