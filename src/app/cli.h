// A small command-line parser for one root command with sub-commands, in the
// style users know from Go tools: flags before or after arguments, "--flag
// value", "--flag=value", "-f value", "-fvalue", persistent flags inherited by
// sub-commands, -h/--help on every command, a "help" command, and errors
// printed as "Error: ..." followed by the command's usage.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace quorvale::app {

// What a flag's value or a command's arguments complete to in a shell.
enum class Completion { kNone, kFiles, kDirectories, kWords };

struct Flag {
  std::string name;    // long name, without "--"
  char shorthand = 0;  // 0: none
  std::string usage;   // help text
  bool isBool = false;
  std::string defaultValue;  // shown as (default "x") when not empty, text flags only
  bool persistent = false;   // valid on every sub-command too
  std::function<void(const std::string&)> set;  // receives "true"/"false" for booleans
  Completion completion = Completion::kNone;
};

struct Command;
// Returns the exit status.
using Action = std::function<int(Command& cmd, const std::vector<std::string>& args)>;

struct Command {
  std::string use;        // usage line: name, then argument names
  std::string shortHelp;  // one line, shown in command lists
  std::string longHelp;   // shown at the top of the help; empty: shortHelp
  // Number of arguments: -1 any; otherwise exactly this many.
  int exactArgs = -1;
  // When not empty, the only words accepted as the argument.
  std::vector<std::string> validArgs;
  Completion argCompletion = Completion::kNone;
  std::vector<Flag> flags;
  Action action;
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;

  std::string Name() const;
  std::string CommandPath() const;
  Command* Find(const std::string& name) const;
  Command& Add(std::unique_ptr<Command> child);
  // Local flags, then the persistent ones of the ancestors.
  std::vector<const Flag*> VisibleFlags() const;
};

class Cli {
 public:
  // Adds the "help" command and the -h/--help flags to `root`.
  Cli(std::unique_ptr<Command> root, std::ostream& out, std::ostream& err);

  // Parses `args` (without the program name) and runs the named command.
  // Errors of the command line print their text and usage on `err` and give 1.
  int Execute(const std::vector<std::string>& args);

  Command& root() { return *root_; }
  std::string Help(const Command& cmd) const;
  std::string Usage(const Command& cmd) const;

 private:
  int Fail(const Command& cmd, const std::string& message);

  std::unique_ptr<Command> root_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace quorvale::app
