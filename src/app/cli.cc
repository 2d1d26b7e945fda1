/*
 * Turns a list of words into one command run. Execute picks a sub-command from the first plain
 * word among the root's flags, then ParseFlags walks the remaining words, calling each Flag's set
 * callback as it meets it and gathering the other words as arguments. The checks that follow
 * (unknown root word, argument count, allowed words) end in Fail, which prints the error and Usage
 * on the error stream. A FlagSet is built for each parse and owns the help flag made by HelpFlag.
 * Usage and Help render text from the Command fields alone, and the constructor adds a help
 * command and sorts the children by name, so every listing is alphabetical.
 */
#include "app/cli.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>

#include "base/format.h"

namespace quorvale::app {

namespace {

using base::Format;

// The -h/--help flag that every command has; handled by the parser.
Flag HelpFlag(const Command& cmd) {
  // The help flag has no set callback: the parser recognises it by address through FlagSet::IsHelp
  // and stores the result in Parsed::help instead of calling set.
  Flag f;
  f.name = "help";
  f.shorthand = 'h';
  f.usage = "help for " + cmd.Name();
  f.isBool = true;
  return f;
}

// Accepts exactly the twelve spellings listed. Anything else, such as "yes" or "", returns false
// and leaves value unchanged.
bool ParseBool(const std::string& text, bool& value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (text == t) return value = true, true;
  for (const char* f : kFalse)
    if (text == f) return value = false, true;
  return false;
}

// Levenshtein distance, for "Did you mean this?".
size_t Distance(const std::string& a, const std::string& b) {
  // Keeps a single row of the edit-distance table. Example: "sedn" against "send" gives 2 (two
  // substitutions), which is within the suggestion limit Execute uses.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag holds the previous row's value at j-1, saved before row[0] and row[j] are overwritten.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      // Deletion, insertion or substitution, whichever costs least; a substitution is free when
      // the two characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The flag table of one parse: the command's visible flags plus help.
class FlagSet {
 public:
  // flags_ points into cmd and its ancestors and at this object's own help_, so IsHelp can compare
  // by address.
  explicit FlagSet(const Command& cmd) : help_(HelpFlag(cmd)) {
    flags_ = cmd.VisibleFlags();
    flags_.push_back(&help_);
  }
  // Linear search in flags_ order. Local flags come first, so a local flag hides an inherited one
  // of the same name, and help is checked last.
  const Flag* Long(const std::string& name) const {
    for (const Flag* f : flags_)
      if (f->name == name) return f;
    return nullptr;
  }
  // Uses the same order as Long. Flags without a shorthand hold 0, which no ordinary character
  // matches.
  const Flag* Short(char c) const {
    for (const Flag* f : flags_)
      if (f->shorthand == c) return f;
    return nullptr;
  }
  bool IsHelp(const Flag* f) const { return f == &help_; }

 private:
  Flag help_;
  std::vector<const Flag*> flags_;
};

// Result of ParseFlags. A non-empty error means parsing stopped at that word, so args may hold
// only the words seen before it.
struct Parsed {
  std::vector<std::string> args;
  bool help = false;
  std::string error;
};

// Parses the flags of `cmd` out of `words`, setting them as they come.
Parsed ParseFlags(const Command& cmd, const std::vector<std::string>& words) {
  // Flags are applied as they are met, so flags set before an error keep their effect on the
  // settings.
  FlagSet set(cmd);
  Parsed p;
  // Boolean flags and help run their value through ParseBool and pass on only "true" or "false".
  // Any other flag gets the text as typed, including an empty string from "--relay=". The lambda
  // returns false only after recording an error.
  auto apply = [&](const Flag* f, const std::string& value, const std::string& shown) {
    if (set.IsHelp(f) || f->isBool) {
      bool b = false;
      if (!ParseBool(value, b)) {
        p.error =
            Format("invalid argument %q for %q flag: strconv.ParseBool: parsing %q: invalid syntax",
                   value, shown, value);
        return false;
      }
      if (set.IsHelp(f)) {
        p.help = b;
      } else {
        f->set(b ? "true" : "false");
      }
      return true;
    }
    f->set(value);
    return true;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Every word after "--" is an argument, even one that starts with '-'. The "--" itself is
    // dropped.
    if (w == "--") {
      p.args.insert(p.args.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    // A lone "-", or any word not starting with '-', is a positional argument; the tests rely on
    // this for "send -".
    if (w.size() < 2 || w[0] != '-') {
      p.args.push_back(w);
      continue;
    }
    if (w[1] == '-') {
      std::string name = w.substr(2);
      std::optional<std::string> value;
      // The word is split at the first '=', so the value may itself contain '=' or be empty.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const Flag* f = set.Long(name);
      if (f == nullptr) {
        p.error = "unknown flag: --" + name;
        return p;
      }
      // Without '=', a boolean means true and never consumes the next word. A text flag takes the
      // next word whatever it looks like: "--relay --tui" sets relay to "--tui".
      if (!value) {
        if (f->isBool || set.IsHelp(f)) {
          value = "true";
        } else if (i + 1 < words.size()) {
          value = words[++i];
        } else {
          p.error = "flag needs an argument: --" + name;
          return p;
        }
      }
      if (!apply(f, *value, "--" + name)) return p;
      continue;
    }
    // A cluster of shorthands: booleans may be combined; a shorthand that
    // takes a value takes the rest of the word, or the next word.
    for (size_t j = 1; j < w.size(); ++j) {
      const Flag* f = set.Short(w[j]);
      if (f == nullptr) {
        p.error = Format("unknown shorthand flag: '%c' in %s", w[j], w);
        return p;
      }
      std::string shown = Format("-%c, --%s", w[j], f->name);
      // "-h=false" applies false to help and ends the word. A plain "-h" applies true and moves on
      // to the next character of the cluster.
      if (f->isBool || set.IsHelp(f)) {
        if (j + 1 < w.size() && w[j + 1] == '=') {
          if (!apply(f, w.substr(j + 2), shown)) return p;
          break;
        }
        if (!apply(f, "true", shown)) return p;
        continue;
      }
      // The rest of the word is the value. "-oout" gives "out", "-o=out" gives "out" once the '='
      // is dropped, and a bare "-o" takes the next word.
      std::string value = w.substr(j + 1);
      if (!value.empty() && value[0] == '=') {
        value.erase(0, 1);
      } else if (value.empty()) {
        if (i + 1 >= words.size()) {
          p.error = Format("flag needs an argument: '%c' in -%c", w[j], w[j]);
          return p;
        }
        value = words[++i];
      }
      // A value flag always ends the cluster, because it has used up the rest of the word.
      apply(f, value, shown);
      break;
    }
  }
  return p;
}

// The first word that names a sub-command, skipping flags and the values of
// flags that take one.
std::optional<size_t> FindCommandWord(const Command& root, const std::vector<std::string>& args) {
  // Only the root's flags are known here. Example: for "--relay r:1 send x", "--relay" takes a
  // value, so i skips "r:1" and the call returns 2.
  FlagSet set(root);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") return std::nullopt;
    if (w.size() >= 2 && w[0] == '-') {
      const Flag* f = nullptr;
      if (w[1] == '-') {
        // "--name=value" carries its own value, so no word is skipped. Among short flags, only a
        // lone "-x" can take the next word.
        if (w.find('=') == std::string::npos) f = set.Long(w.substr(2));
      } else if (w.size() == 2) {
        f = set.Short(w[1]);
      }
      if (f != nullptr && !f->isBool && !set.IsHelp(f)) ++i;
      continue;
    }
    // The first plain word is returned even if it names no sub-command; Execute then leaves it in
    // place as a root argument.
    return i;
  }
  return std::nullopt;
}

// Builds one aligned row per flag, sorted by name, with the usage column three spaces past the
// widest left part. Example: with "  -o, --output string" at 21 characters, the 19-character "
// -a, --addr string" gets 5 spaces.
std::string FlagLines(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<const Flag*> sorted = flags;
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string left =
        f->shorthand ? Format("  -%c, --%s", f->shorthand, f->name) : "      --" + f->name;
    if (!f->isBool) left += " string";
    std::string right = f->usage;
    // Defaults are shown only for text flags that have a non-empty defaultValue.
    if (!f->isBool && !f->defaultValue.empty()) right += Format(" (default %q)", f->defaultValue);
    width = std::max(width, left.size());
    rows.emplace_back(left, right);
  }
  std::string out;
  for (const auto& [left, right] : rows)
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

}  // namespace

// The text of use up to the first space. A use with no space is the whole name.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  // Joins the names from the root down, for example "quorvale completion".
  return parent == nullptr ? Name() : parent->CommandPath() + " " + Name();
}

// Searches only the direct children and returns the first one whose name matches.
Command* Command::Find(const std::string& name) const {
  for (const auto& c : children)
    if (c->Name() == name) return c.get();
  return nullptr;
}

Command& Command::Add(std::unique_ptr<Command> child) {
  // parent is set before the child is stored, so the child's CommandPath and VisibleFlags can
  // reach its ancestors.
  child->parent = this;
  children.push_back(std::move(child));
  return *children.back();
}

// Returns local flags first, then the persistent flags of each ancestor, nearest ancestor first.
std::vector<const Flag*> Command::VisibleFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags) out.push_back(&f);
  for (const Command* c = parent; c != nullptr; c = c->parent)
    for (const Flag& f : c->flags)
      if (f.persistent) out.push_back(&f);
  return out;
}

Cli::Cli(std::unique_ptr<Command> root, std::ostream& out, std::ostream& err)
    : root_(std::move(root)), out_(out), err_(err) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->shortHelp = "Help about any command";
  help->longHelp = "Help provides help for any command in the application.\nSimply type " +
                   root_->Name() + " help [path to command] for full details.";
  help->argCompletion = Completion::kWords;
  // Walks args down from the root, one name per level. An unknown name prints the topic list,
  // which the tests show as "[nope]", and still returns 0.
  help->action = [this](Command&, const std::vector<std::string>& args) {
    const Command* target = root_.get();
    for (const auto& name : args) {
      target = target->Find(name);
      if (target == nullptr) {
        out_ << Format("Unknown help topic %v\n", args) << Usage(*root_);
        out_.flush();
        return 0;
      }
    }
    out_ << Help(*target);
    out_.flush();
    return 0;
  };
  root_->Add(std::move(help));
  // Sorting after help is added keeps listings and completion scripts alphabetical. The children
  // change places in the vector, but the Command objects they own stay where they are.
  std::sort(root_->children.begin(), root_->children.end(),
            [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
}

int Cli::Fail(const Command& cmd, const std::string& message) {
  // Every command-line error ends here with the message, the command's usage and status 1.
  err_ << "Error: " << message << "\n" << Usage(cmd) << "\n";
  err_.flush();
  return 1;
}

int Cli::Execute(const std::vector<std::string>& args) {
  Command* cmd = root_.get();
  std::vector<std::string> rest = args;
  // Only the root's direct children are looked up. The chosen word is removed, so the other words,
  // including flags typed before it, are parsed against the sub-command.
  if (auto at = FindCommandWord(*root_, args)) {
    if (Command* sub = root_->Find(args[*at])) {
      cmd = sub;
      rest.erase(rest.begin() + static_cast<long>(*at));
    }
  }
  Parsed parsed = ParseFlags(*cmd, rest);
  if (!parsed.error.empty()) return Fail(*cmd, parsed.error);
  // Help takes priority over the argument checks: "send a b --help" prints help and returns 0.
  if (parsed.help) {
    out_ << Help(*cmd);
    out_.flush();
    return 0;
  }
  // Leftover words on the root mean an unknown command. A child is suggested if it is within
  // distance 2 of the word or if its name starts with the word.
  if (cmd == root_.get() && !parsed.args.empty()) {
    std::string message = Format("unknown command %q for %q", parsed.args[0], root_->Name());
    std::vector<std::string> close;
    for (const auto& c : root_->children) {
      const std::string name = c->Name();
      if (Distance(name, parsed.args[0]) <= 2 || name.rfind(parsed.args[0], 0) == 0)
        close.push_back(name);
    }
    if (!close.empty()) {
      message += "\n\nDid you mean this?\n";
      for (const auto& name : close) message += "\t" + name + "\n";
    }
    err_ << "Error: " << message << "\n" << Format("Run '%s --help' for usage.\n", root_->Name());
    err_.flush();
    return 1;
  }
  // -1 turns the count check off. Example: "send a b" fails with "accepts 1 arg(s), received 2".
  if (cmd->exactArgs >= 0 && static_cast<int>(parsed.args.size()) != cmd->exactArgs)
    return Fail(*cmd, Format("accepts %d arg(s), received %d", cmd->exactArgs, parsed.args.size()));
  if (!cmd->validArgs.empty()) {
    for (const auto& a : parsed.args) {
      if (std::find(cmd->validArgs.begin(), cmd->validArgs.end(), a) == cmd->validArgs.end())
        return Fail(*cmd, Format("invalid argument %q for %q", a, cmd->CommandPath()));
    }
  }
  // A command without an action only prints its help and succeeds.
  if (!cmd->action) {
    out_ << Help(*cmd);
    out_.flush();
    return 0;
  }
  return cmd->action(*cmd, parsed.args);
}

std::string Cli::Usage(const Command& cmd) const {
  std::string out = "Usage:\n";
  if (cmd.action) {
    // Every command has flags: at least -h.
    std::string line = cmd.parent ? cmd.parent->CommandPath() + " " + cmd.use : cmd.use;
    out += "  " + line + " [flags]\n";
  }
  if (!cmd.children.empty()) {
    out += "  " + cmd.CommandPath() + " [command]\n";
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    // The short-help column starts two spaces after the longest child name.
    for (const auto& c : cmd.children) width = std::max(width, c->Name().size());
    for (const auto& c : cmd.children)
      out +=
          "  " + c->Name() + std::string(width - c->Name().size() + 2, ' ') + c->shortHelp + "\n";
  }
  std::vector<const Flag*> local;
  for (const Flag& f : cmd.flags) local.push_back(&f);
  // A local help flag is built only for display, so -h is always listed with the command's own
  // flags.
  Flag help = HelpFlag(cmd);
  local.push_back(&help);
  out += "\nFlags:\n" + FlagLines(local);
  std::vector<const Flag*> inherited;
  for (const Command* c = cmd.parent; c != nullptr; c = c->parent)
    for (const Flag& f : c->flags)
      if (f.persistent) inherited.push_back(&f);
  // Persistent flags of the ancestors are listed separately, and the section is left out when
  // there are none.
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + FlagLines(inherited);
  if (!cmd.children.empty())
    out += Format("\nUse \"%s [command] --help\" for more information about a command.\n",
                  cmd.CommandPath());
  return out;
}

std::string Cli::Help(const Command& cmd) const {
  // Falls back to shortHelp when longHelp is empty; the usage follows after a blank line.
  const std::string& text = cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp;
  return text + "\n\n" + Usage(cmd);
}

}  // namespace quorvale::app
