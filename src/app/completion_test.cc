/*
 * Checks the generated completion scripts by running them in real shells. SetUp builds a temporary
 * directory holding one subdirectory and one file, runs the completion command through Cli for
 * bash and for zsh, and writes both scripts there. Complete sources the bash script in a child
 * bash with COMP_WORDS and COMP_CWORD set, calls _quorvale and reads COMPREPLY back one entry per
 * line. The zsh test only checks that the script parses and registers itself through compinit, and
 * is skipped where zsh is not installed.
 */
#include "app/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "base/test_temp_dir.h"

namespace quorvale::app {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

// Runs `command` through popen and returns all it writes to standard output, or "" when the pipe
// cannot be opened; the command's exit status is dropped by pclose.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directory(dir_ + "/sub");
    std::ofstream(dir_ + "/file.txt") << "x";
    Cli cli(NewRootCommand(settings_, out_), out_, out_);
    ASSERT_EQ(cli.Execute({"completion", "bash"}), 0);
    std::ofstream(dir_ + "/script.bash") << out_.str();
    // Both Execute calls write to the same out_, so it is emptied here to keep the bash script out
    // of the zsh file.
    out_.str("");
    ASSERT_EQ(cli.Execute({"completion", "zsh"}), 0);
    std::ofstream(dir_ + "/_quorvale") << out_.str();
  }

  // The words bash offers for the command line `words`, the last one being
  // completed.
  std::vector<std::string> Complete(const std::vector<std::string>& words) {
    std::string array;
    // Each word is single-quoted so that an empty word stays its own array element: {"quorvale",
    // ""} becomes "'quorvale' '' " with COMP_CWORD=1.
    for (const auto& w : words) array += "'" + w + "' ";
    std::string script = "source " + dir_ + "/script.bash; COMP_WORDS=(" + array +
                         "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                         "; _quorvale; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::ofstream(dir_ + "/run.bash") << script;
    // Errors from bash are merged into the output, so a broken script shows up as extra lines and
    // fails the comparison.
    auto lines = Lines(Shell("bash " + dir_ + "/run.bash 2>&1"));
    // An empty COMPREPLY still makes printf print one empty line, so empty lines are dropped and
    // "no words" compares equal to {}.
    lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
    return lines;
  }

  config::AppSettings settings_;
  std::ostringstream out_;
  base::TempDir tmp_;
  std::string dir_;
};

TEST_F(CompletionTest, BashCompletesCommandsFlagsAndValues) {
  const std::string d = dir_ + "/";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  // The directory listing for `send` includes run.bash, script.bash and _quorvale because the
  // fixture and Complete write them into the same temporary directory.
  const std::vector<Case> cases = {
      {{"quorvale", ""}, {"completion", "help", "receive", "send", "version"}},
      {{"quorvale", "se"}, {"send"}},
      {{"quorvale", "--"}, {"--help", "--relay", "--tui"}},
      {{"quorvale", "--relay", "r:1", "re"}, {"receive"}},
      {{"quorvale", "--relay", ""}, {}},
      {{"quorvale", "--tui", "=", ""}, {"true", "false"}},
      {{"quorvale", "send", "--"}, {"--help", "--relay"}},
      {{"quorvale", "send", d},
       {d + "file.txt", d + "run.bash", d + "script.bash", d + "_quorvale", d + "sub"}},
      {{"quorvale", "receive", "-"}, {"--help", "-h", "--output", "-o", "--addr", "-a", "--relay"}},
      {{"quorvale", "receive", "-o", d}, {d + "sub"}},
      {{"quorvale", "receive", "--output", "=", d}, {d + "sub"}},
      {{"quorvale", "receive", "--addr", ""}, {}},
      {{"quorvale", "receive", ""}, {}},
      {{"quorvale", "completion", ""}, {"bash", "zsh"}},
      {{"quorvale", "help", "v"}, {"version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_THAT(Complete(c.words), UnorderedElementsAreArray(c.expected));
  }
}

TEST_F(CompletionTest, ZshScriptLoads) {
  // `command -v zsh` prints nothing when zsh cannot be found.
  if (Shell("command -v zsh").empty()) GTEST_SKIP() << "zsh is not installed";
  // zsh -n only parses the file; echo $? appends the status, so "0\n" means it parsed and printed
  // nothing.
  EXPECT_EQ(Shell("zsh -n " + dir_ + "/_quorvale 2>&1; echo $?"), "0\n");
  // Loaded the way users do, it registers itself for the program.
  std::string check = "autoload -U compinit; compinit -u -D; source " + dir_ +
                      "/_quorvale; print -r -- ${_comps[quorvale]}";
  std::ofstream(dir_ + "/check.zsh") << check;
  // -f skips the user's startup files, so only compinit and the script decide what _comps holds.
  EXPECT_EQ(Shell("zsh -f " + dir_ + "/check.zsh 2>&1"), "_quorvale\n");
}

}  // namespace
}  // namespace quorvale::app
