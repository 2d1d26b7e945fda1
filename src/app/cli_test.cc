/*
 * Tests Cli against the real command table from NewRootCommand. The send, receive, version and
 * root actions are replaced by recorders, so the tests see only parsing, dispatch, status, printed
 * errors and help text, and never a real transfer.
 */
#include "app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/commands.h"

namespace quorvale::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The real command table, with its actions replaced by recorders.
struct Harness {
  // Members are built in declaration order, so settings and out exist before cli is constructed
  // from them, and the flag callbacks write into this Harness's settings.
  Harness() : cli(NewRootCommand(settings, out), out, err) {
    for (const char* name : {"send", "receive", "version"}) {
      // Find returns the real children, so replacing only the action keeps their flags and usage
      // text. The completion and help commands keep their real actions.
      cli.root().Find(name)->action = [this, name](Command&, const std::vector<std::string>& args) {
        // Records the name and the parsed arguments, so each case can check which action ran and
        // with what.
        ran = name;
        ranArgs = args;
        return 0;
      };
    }
    cli.root().action = [this](Command&, const std::vector<std::string>& args) {
      ran = "root";
      ranArgs = args;
      return 0;
    };
  }
  config::AppSettings settings;
  std::ostringstream out, err;
  Cli cli;
  std::string ran;
  std::vector<std::string> ranArgs;
};

TEST(CliTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string ran;  // action that ran, "" for none
    std::vector<std::string> ranArgs;
    std::string errStart;  // beginning of the error output
  };
  // Each case lists the words, the expected status, the action that ran (or none), its arguments
  // and the start of the error output.
  const std::vector<Case> cases = {
      {{}, 0, "root", {}, ""},
      {{"send"},
       1,
       "",
       {},
       "Error: accepts 1 arg(s), received 0\nUsage:\n  quorvale send <file-or-directory> "
       "[flags]\n"},
      {{"send", "a", "b"}, 1, "", {}, "Error: accepts 1 arg(s), received 2\n"},
      {{"receive"}, 1, "", {}, "Error: accepts 1 arg(s), received 0\n"},
      {{"receive", "12345"}, 0, "receive", {"12345"}, ""},
      {{"send", "--relay", "none", "x"}, 0, "send", {"x"}, ""},
      {{"--relay", "r:1", "send", "x"}, 0, "send", {"x"}, ""},
      {{"send", "x", "--relay=r:2"}, 0, "send", {"x"}, ""},
      {{"send", "--tui", "x"}, 1, "", {}, "Error: unknown flag: --tui\nUsage:\n  quorvale send"},
      {{"send", "--", "-dash"}, 0, "send", {"-dash"}, ""},
      {{"send", "-"}, 0, "send", {"-"}, ""},
      {{"--tui=false"}, 0, "root", {}, ""},
      {{"--tui=maybe"},
       1,
       "",
       {},
       "Error: invalid argument \"maybe\" for \"--tui\" flag: strconv.ParseBool: parsing "
       "\"maybe\": "
       "invalid syntax\n"},
      {{"version", "extra", "words"}, 0, "version", {"extra", "words"}, ""},
      {{"foo"},
       1,
       "",
       {},
       "Error: unknown command \"foo\" for \"quorvale\"\nRun 'quorvale --help' for usage.\n"},
      {{"sedn"},
       1,
       "",
       {},
       "Error: unknown command \"sedn\" for \"quorvale\"\n\nDid you mean this?\n\tsend\n"},
      {{"-x"}, 1, "", {}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"--nope"}, 1, "", {}, "Error: unknown flag: --nope\n"},
      {{"receive", "c", "-o"}, 1, "", {}, "Error: flag needs an argument: 'o' in -o\n"},
      {{"receive", "c", "--output"}, 1, "", {}, "Error: flag needs an argument: --output\n"},
      {{"completion"}, 1, "", {}, "Error: accepts 1 arg(s), received 0\n"},
      {{"completion", "fish"},
       1,
       "",
       {},
       "Error: invalid argument \"fish\" for \"quorvale completion\"\n"},
      {{"send", "-h"}, 0, "", {}, ""},
      {{"send", "a", "b", "--help"}, 0, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh Harness for each case, because flag callbacks change the settings and the streams
    // collect output.
    Harness h;
    EXPECT_EQ(h.cli.Execute(c.args), c.status);
    EXPECT_EQ(h.ran, c.ran);
    EXPECT_EQ(h.ranArgs, c.ranArgs);
    EXPECT_THAT(h.err.str(), StartsWith(c.errStart));
    // StartsWith("") always passes, so an empty errStart is checked as no error output at all.
    if (c.errStart.empty()) {
      EXPECT_EQ(h.err.str(), "");
    }
  }
}

// Checks that flags typed in any position and spelling reach the settings through their set
// callbacks.
TEST(CliTest, FlagsReachTheSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string outputDir, senderAddr, relayServer;
    bool useTUI;
  };
  // Cases without -o or --tui expect "." and true, which come from the settings' own defaults,
  // because the parser never applies a flag's defaultValue.
  const std::vector<Case> cases = {
      {{"receive", "1"}, ".", "", "", true},
      {{"receive", "1", "-o", "out", "-a", "192.168.1.24"}, "out", "192.168.1.24", "", true},
      {{"receive", "-oout", "--addr=h:23000", "1", "--relay", "r:9"},
       "out",
       "h:23000",
       "r:9",
       true},
      {{"receive", "-o=out", "1"}, "out", "", "", true},
      {{"--tui=false", "--relay=none"}, ".", "", "none", false},
      {{"--tui=0"}, ".", "", "", false},
      {{"--tui"}, ".", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    ASSERT_EQ(h.cli.Execute(c.args), 0) << h.err.str();
    EXPECT_EQ(h.settings.outputDir, c.outputDir);
    EXPECT_EQ(h.settings.senderAddr, c.senderAddr);
    EXPECT_EQ(h.settings.relayServer, c.relayServer);
    EXPECT_EQ(h.settings.useTUI, c.useTUI);
  }
}

TEST(CliTest, HelpTexts) {
  Harness h;
  // Compares the root's help text in full, including the alphabetical command order and the
  // three-space flag column.
  ASSERT_EQ(h.cli.Execute({"--help"}), 0);
  EXPECT_EQ(h.out.str(),
            "Quorvale is a command-line tool for transferring files.\n\n"
            "Usage:\n"
            "  quorvale [flags]\n"
            "  quorvale [command]\n\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  receive     Receive files using a pairing code\n"
            "  send        Send a file or directory\n"
            "  version     Print version information\n\n"
            "Flags:\n"
            "  -h, --help           help for quorvale\n"
            "      --relay string   Relay server address (overrides config)\n"
            "      --tui            Use TUI mode (default: true)\n\n"
            "Use \"quorvale [command] --help\" for more information about a command.\n");

  Harness r;
  ASSERT_EQ(r.cli.Execute({"help", "receive"}), 0);
  EXPECT_EQ(r.out.str(),
            "Receive files using a pairing code\n\n"
            "Usage:\n"
            "  quorvale receive <code> [flags]\n\n"
            "Flags:\n"
            "  -a, --addr string     Direct sender address (e.g. 192.168.1.24 or "
            "192.168.1.24:23000)\n"
            "  -h, --help            help for receive\n"
            "  -o, --output string   Output directory (default \".\")\n\n"
            "Global Flags:\n"
            "      --relay string   Relay server address (overrides config)\n");
  // The help command prints receive's help without running receive's recorded action.
  EXPECT_EQ(r.ran, "");

  for (const char* cmd : {"send", "version", "completion", "help"}) {
    SCOPED_TRACE(cmd);
    Harness c;
    // Every sub-command, help included, accepts -h and names itself in its usage and help line.
    ASSERT_EQ(c.cli.Execute({cmd, "-h"}), 0);
    EXPECT_THAT(c.out.str(), HasSubstr("Usage:\n  quorvale " + std::string(cmd)));
    EXPECT_THAT(c.out.str(), HasSubstr("help for " + std::string(cmd)));
  }

  Harness unknown;
  // An unknown help topic prints the topic list but still exits with 0.
  EXPECT_EQ(unknown.cli.Execute({"help", "nope"}), 0);
  EXPECT_THAT(unknown.out.str(), StartsWith("Unknown help topic [nope]\nUsage:\n"));
}

TEST(CliTest, SendRefusesMissingPathOnly) {
  config::AppSettings settings;
  std::ostringstream out;
  // Calls runSend directly. A missing path is refused before doSend would run, so no transfer is
  // attempted.
  EXPECT_EQ(runSend(settings, "/nonexistent/quorvale/path", out), 1);
  EXPECT_EQ(out.str(), "Error: path does not exist: /nonexistent/quorvale/path\n");
}

}  // namespace
}  // namespace quorvale::app
