// The built program's commands, texts and exit statuses, and the files it
// keeps, each run with its own HOME. Nothing here reaches a send, receive or
// interface action: those start discovery on the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "process.h"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh temporary HOME, so config and lock files from one test never reach
// another; TearDown removes the whole tree.
class CliE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempHome();
    // An ASSERT in SetUp stops the test before it runs when mkdtemp failed.
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { fs::remove_all(home_); }
  RunResult Quorvale(const std::vector<std::string>& args) {
    return RunProgram(QUORVALE_BIN, args, home_);
  }

  std::string home_;
};

// An empty build version is expected to print as "dev".
TEST_F(CliE2ETest, VersionTextIsTheBuildSetting) {
  const std::string built = QUORVALE_BUILT_VERSION;
  auto r = Quorvale({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Quorvale version " + (built.empty() ? std::string("dev") : built) + "\n");
  EXPECT_EQ(r.err, "");

  // The same program built with QUORVALE_VERSION=4.15.7.
  auto v = RunProgram(QUORVALE_V4157_BIN, {"version", "ignored", "--relay", "x"}, home_);
  // The version command ignores extra arguments and the relay flag, and still exits 0.
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Quorvale version 4.15.7\n");
}

TEST_F(CliE2ETest, CommandLineErrorsAndTexts) {
  // Standard output must match exactly, but standard error only has to begin with errStart,
  // because usage text may follow the error line.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;       // exact
    std::string errStart;  // beginning of standard error
  };
  const std::vector<Case> cases = {
      {{"send"},
       1,
       "",
       "Error: accepts 1 arg(s), received 0\nUsage:\n  quorvale send <file-or-directory> "
       "[flags]\n"},
      {{"send", "a", "b"}, 1, "", "Error: accepts 1 arg(s), received 2\n"},
      {{"receive"}, 1, "", "Error: accepts 1 arg(s), received 0\n"},
      {{"receive", "1", "2"}, 1, "", "Error: accepts 1 arg(s), received 2\n"},
      {{"send", "--tui", "x"}, 1, "", "Error: unknown flag: --tui\n"},
      {{"frobnicate"}, 1, "", "Error: unknown command \"frobnicate\" for \"quorvale\"\n"},
      {{"--tui", "false"}, 1, "", "Error: unknown command \"false\" for \"quorvale\"\n"},
      {{"send", "/nonexistent/q/path"}, 1, "Error: path does not exist: /nonexistent/q/path\n", ""},
      {{"send", "--relay", "none", "/nonexistent/q"},
       1,
       "Error: path does not exist: /nonexistent/q\n",
       ""},
      {{"completion", "fish"},
       1,
       "",
       "Error: invalid argument \"fish\" for \"quorvale completion\"\n"},
  };
  for (const auto& c : cases) {
    // The trace labels each failure with the arguments of the case that produced it.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Quorvale(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, StartsWith(c.errStart));
    // An empty prefix passes StartsWith for any text, so those cases also check that standard
    // error is entirely empty.
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  // None of the failing commands above may create the certificate directory under ~/.config.
  EXPECT_FALSE(fs::exists(home_ + "/.config/quorvale")) << "no certificate for a missing path";
}

TEST_F(CliE2ETest, HelpAndCompletion) {
  auto root = Quorvale({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_THAT(root.out,
              StartsWith("Quorvale is a command-line tool for transferring files.\n\nUsage:\n"));
  for (const char* text : {"  send        Send a file or directory\n",
                           "  receive     Receive files using a pairing code\n",
                           "  version     Print version information\n",
                           "      --relay string   Relay server address (overrides config)\n",
                           "      --tui            Use TUI mode (default: true)\n"})
    EXPECT_THAT(root.out, HasSubstr(text));

  // The "-h" flag and the "help" command must give the same help text.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"receive", "-h"}, {"help", "receive"}}) {
    SCOPED_TRACE(args[0]);
    auto r = Quorvale(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(
        r.out,
        StartsWith(
            "Receive files using a pairing code\n\nUsage:\n  quorvale receive <code> [flags]\n"));
    EXPECT_THAT(r.out, HasSubstr("  -o, --output string   Output directory (default \".\")\n"));
    EXPECT_THAT(r.out, HasSubstr("  -a, --addr string     Direct sender address (e.g. 192.168.1.24 "
                                 "or 192.168.1.24:23000)\n"));
  }

  auto bash = Quorvale({"completion", "bash"});
  EXPECT_EQ(bash.status, 0);
  EXPECT_THAT(bash.out, HasSubstr("complete -F _quorvale quorvale\n"));
  auto zsh = Quorvale({"completion", "zsh"});
  EXPECT_EQ(zsh.status, 0);
  EXPECT_THAT(zsh.out, StartsWith("#compdef quorvale\n"));
}

TEST_F(CliE2ETest, FirstRunWritesTheConfigTemplateOnce) {
  const std::string file = home_ + "/.quorvale/config.json";
  ASSERT_EQ(Quorvale({"version"}).status, 0);
  EXPECT_EQ(ReadFile(file), config::defaultConfigText());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file mode must be 0644 less the umask that the child inherits. The lambda reads the umask
  // by setting it to 0 and restoring it at once. For example, a umask of 022 expects 0644.
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  // An edited file is read and never rewritten; a command-line error still loads it.
  const std::string mine = "// mine\r\n{\"relays\": [\"10.0.0.9:9000\"]}\r\n";
  { std::ofstream(file, std::ios::binary) << mine; }
  // A command-line error still loads the config. The file keeps the user's comment and CRLF bytes
  // unchanged, which shows it was not rewritten.
  EXPECT_EQ(Quorvale({"send"}).status, 1);
  EXPECT_EQ(ReadFile(file), mine);
}

}  // namespace
}  // namespace quorvale::e2e
