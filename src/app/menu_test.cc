/*
 * Tests the text menu by feeding scripted input through an AnswerReader over an istringstream and
 * capturing all output in an ostringstream. MenuRun connects runMenuLoop to recorder lambdas in
 * place of the send flow, the receive flow and the pause, so each test checks which flows ran,
 * with which settings, and how often given messages appear. Booleans queued in `results` decide,
 * in order, whether each recorded transfer succeeds; once the queue is empty every flow reports
 * failure. The helpers TrimSpace, TrimPath and AnswerReader are also tested on their own.
 */
#include "app/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "base/test_temp_dir.h"

namespace quorvale::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The menu driven by a scripted input, with the flows replaced by recorders
// that answer with the next queued result.
struct MenuRun {
  // `reader` binds to `in` here, which works only because `in` is declared before `reader` and
  // members are initialised in declaration order.
  explicit MenuRun(std::string input) : in(std::move(input)), reader(in) {}

  void Run() {
    // The three lambdas record the send flow, the receive flow and the pause, in that order; none
    // of them reads input.
    MenuIO io{reader, out,
              [this](config::AppSettings& s, const std::string& path) {
                sends.push_back({path, s.relayServer});
                return Next();
              },
              [this](config::AppSettings& s, const std::string& code) {
                // is_directory is checked at call time, so a test can prove the menu created the
                // folder before it started the flow.
                receives.push_back(
                    {code, s.outputDir, s.senderAddr, std::filesystem::is_directory(s.outputDir)});
                return Next();
              },
              [this] { ++pauses; }};
    runMenuLoop(settings, io);
  }
  // Pops from the front, so queued results are used in order; an empty queue means failure.
  bool Next() {
    if (results.empty()) return false;
    bool r = results.front();
    results.erase(results.begin());
    return r;
  }
  int Count(const std::string& text) const {
    int n = 0;
    std::string s = out.str();
    // The search resumes one character past each match, so overlapping matches count: "aa" in
    // "aaa" gives 2.
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }

  struct Send {
    std::string path, relay;
  };
  struct Receive {
    std::string code, folder, addr;
    bool folderExisted;
  };
  std::istringstream in;
  AnswerReader reader;
  std::ostringstream out;
  config::AppSettings settings;
  std::vector<bool> results;
  std::vector<Send> sends;
  std::vector<Receive> receives;
  int pauses = 0;
};

// TrimSpace removes surrounding whitespace, including \r, \t and \v. TrimPath also strips quote
// characters of either kind from both ends, so " \"\"x y'\" " becomes "x y" and "''" becomes
// empty.
TEST(AnswerTest, TrimsAndStripsQuotes) {
  struct Case {
    std::string in, answer, path;
  };
  const std::vector<Case> cases = {
      {"  2 \r", "2", "2"},
      {"'/tmp/a b'", "'/tmp/a b'", "/tmp/a b"},
      {" \"\"x y'\" ", "\"\"x y'\"", "x y"},
      {"\t\v", "", ""},
      {"''", "''", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.answer);
    EXPECT_EQ(TrimPath(c.in), c.path);
  }
}

// ReadLine returns the raw line and Answer the trimmed one. A last line without a newline is still
// returned; after it, ReadLine gives nullopt and Answer gives "".
TEST(AnswerTest, ReaderKeepsTypedAheadLinesAndEnds) {
  std::istringstream in("one\n two \nlast");
  AnswerReader r(in);
  EXPECT_EQ(r.ReadLine(), "one");
  EXPECT_EQ(r.Answer(), "two");
  EXPECT_EQ(r.ReadLine(), "last");
  EXPECT_TRUE(r.Ended());
  EXPECT_EQ(r.ReadLine(), std::nullopt);
  EXPECT_EQ(r.Answer(), "");
}

TEST(MenuTest, ScreensAndTextsAreExact) {
  MenuRun run("4\n");
  run.settings.appVersion = "4.15.7";
  run.Run();
  // The screen starts with the ANSI "cursor home" and "erase display" sequences.
  EXPECT_EQ(run.out.str(),
            "\033[H\033[2J"
            "\n"
            "  ============================================\n"
            "       QUORVALE FILE TRANSFER\n"
            "            Version 4.15.7\n"
            "\n"
            "  ============================================\n"
            "\n"
            "  --------------------------------------------\n"
            "    1. Send File/Folder\n"
            "    2. Receive File\n"
            "    3. Settings\n"
            "    4. Exit\n"
            "  --------------------------------------------\n"
            "\n"
            "Please select [1-4]: "
            "\nGoodbye!\n");
}

TEST(MenuTest, MainChoices) {
  struct Case {
    std::string input;
    int invalid;      // invalid-option messages
    int goodbyes;     // goodbye lines
    int receiveRuns;  // receive screens opened
  };
  // The pause recorder reads nothing, so in "5\n\n4\n" the blank line is taken as a second,
  // invalid menu answer, giving two messages and two pauses. In " 2 \n\n4\n", the receive screen
  // reads the blank line itself at its Press Enter prompt.
  const std::vector<Case> cases = {
      {"q\n", 0, 1, 0},        {"Q\n", 0, 1, 0}, {"5\n\n4\n", 2, 1, 0},
      {" 2 \n\n4\n", 0, 1, 1},  // receive with an empty code, Enter, then exit
      {"", 0, 1, 0},            // the input ended: leave as with 4
      {"7\n", 1, 1, 0},         // a wrong answer, then the end of the input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    MenuRun run(c.input);
    run.Run();
    EXPECT_EQ(run.Count("\nInvalid option, please try again.\n"), c.invalid);
    EXPECT_EQ(run.pauses, c.invalid);
    EXPECT_EQ(run.Count("\nGoodbye!\n"), c.goodbyes);
    EXPECT_EQ(run.Count("=== RECEIVE FILE ==="), c.receiveRuns);
  }
}

TEST(MenuTest, SendScreen) {
  base::TempDir dir;
  std::string spaced = dir.path() + "/a b";
  std::filesystem::create_directory(spaced);

  {
    SCOPED_TRACE("quoted path, transfer completes: the program ends without a goodbye");
    // The surrounding quotes are stripped before the path reaches the flow.
    MenuRun run("1\n'" + spaced + "'\n");
    run.results = {true};
    run.Run();
    ASSERT_EQ(run.sends.size(), 1u);
    EXPECT_EQ(run.sends[0].path, spaced);
    EXPECT_THAT(run.out.str(), HasSubstr("\n  === SEND FILE/FOLDER ===\n"
                                         "  Enter the path to send (file or folder):\n"
                                         "\n  Path: \n"));
    EXPECT_EQ(run.Count("Goodbye!"), 0);
  }
  {
    SCOPED_TRACE("failed transfer: Enter, then the menu again");
    MenuRun run("1\n\"" + spaced + "\"\n\n4\n");
    run.results = {false};
    run.Run();
    EXPECT_EQ(run.sends.size(), 1u);
    EXPECT_EQ(run.Count("\n  Press Enter to continue..."), 1);
    EXPECT_EQ(run.Count("Please select [1-4]: "), 2);
  }
  {
    SCOPED_TRACE("empty and missing paths never reach the flow");
    // A path of only spaces trims to empty; each error screen takes one Enter before the menu
    // comes back.
    MenuRun run("1\n  \n\n1\n" + dir.path() + "/nope\n\n4\n");
    run.Run();
    EXPECT_TRUE(run.sends.empty());
    EXPECT_THAT(run.out.str(), HasSubstr("\n  Error: Path cannot be empty.\n"
                                         "\n  Press Enter to continue..."));
    EXPECT_THAT(run.out.str(), HasSubstr("\n  Error: Path does not exist: " + dir.path() +
                                         "/nope\n\n  Press Enter to continue..."));
  }
}

TEST(MenuTest, ReceiveScreen) {
  base::TempDir dir;
  std::string nested = dir.path() + "/new/deeper";
  {
    SCOPED_TRACE("nested folder made first, direct address kept");
    // The code and the address are trimmed; the nested folder does not exist beforehand.
    MenuRun run("2\n 123456 \n'" + nested + "'\n 10.77.0.1 \n");
    run.results = {true};
    run.Run();
    ASSERT_EQ(run.receives.size(), 1u);
    EXPECT_EQ(run.receives[0].code, "123456");
    EXPECT_EQ(run.receives[0].folder, nested);
    EXPECT_TRUE(run.receives[0].folderExisted);
    EXPECT_EQ(run.receives[0].addr, "10.77.0.1");
    EXPECT_EQ(run.Count("Goodbye!"), 0);
    EXPECT_THAT(run.out.str(),
                HasSubstr("\n  === RECEIVE FILE ===\n  Enter 6-digit pairing code: "
                          "\n  Save to folder (press Enter for current folder): "
                          "\n  Direct IP (press Enter to skip, use auto-discovery): \n"));
  }
  {
    SCOPED_TRACE("Enter at the folder: the current folder; an empty address clears it");
    // Input lines are: menu 2, code, folder (Enter), address (Enter), Press Enter after the
    // failure, then 4. The preset sender address is cleared.
    MenuRun run("2\n'12'\n\n\n\n4\n");
    run.settings.senderAddr = "10.77.0.9";
    run.results = {false};
    run.Run();
    ASSERT_EQ(run.receives.size(), 1u);
    EXPECT_EQ(run.receives[0].code, "'12'");  // codes keep their quotes
    EXPECT_EQ(run.receives[0].folder, ".");
    EXPECT_EQ(run.receives[0].addr, "");
    EXPECT_EQ(run.Count("\n  Press Enter to continue..."), 1);
  }
  {
    SCOPED_TRACE("empty code");
    // An empty code ends the screen at once, so folder and address are never asked.
    MenuRun run("2\n\n\n4\n");
    run.Run();
    EXPECT_TRUE(run.receives.empty());
    EXPECT_THAT(run.out.str(), HasSubstr("\n  Error: Code cannot be empty.\n"));
  }
}

TEST(MenuTest, SettingsChangeLaterSends) {
  base::TempDir dir;
  // Disable, look again, send; enable a custom relay, an empty custom
  // address, back to built-in, look again.
  MenuRun run("3\n3\n3\n\n1\n" + dir.path() + "\n\n3\n2\n10.77.0.3:8443\n3\n2\n\n3\n1\n3\n\n4\n");
  run.Run();
  ASSERT_EQ(run.sends.size(), 1u);
  EXPECT_EQ(run.sends[0].relay, "none");
  std::string out = run.out.str();
  EXPECT_THAT(out,
              HasSubstr("\n  === SETTINGS ===\n\n  Relay Service: ON (DNS SRV auto-discovery)\n\n"
                        "  [1] Enable relay (built-in)\n  [2] Enable relay (custom address)\n"
                        "  [3] Disable relay\n  [Enter] Back\n\n  > "));
  EXPECT_EQ(run.Count("  Relay disabled\n"), 1);
  EXPECT_EQ(run.Count("  Relay Service: OFF\n"), 2);
  EXPECT_EQ(run.Count("  Relay set to: 10.77.0.3:8443\n"), 1);
  EXPECT_EQ(run.Count("  Relay Service: ON (custom: 10.77.0.3:8443)\n"), 2);
  EXPECT_EQ(run.Count("  Relay enabled (built-in)\n"), 1);
  EXPECT_EQ(run.Count("  Relay Service: ON (DNS SRV auto-discovery)\n"), 2);
  // The built-in relay is stored as an empty relayServer, while a disabled relay is "none" (see
  // the send recorded while disabled).
  EXPECT_EQ(run.settings.relayServer, "");
  EXPECT_EQ(run.pauses, 6);  // one per settings visit
}

}  // namespace
}  // namespace quorvale::app
