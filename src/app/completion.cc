/*
 * Generates bash and zsh completion scripts from the command tree, and builds the completion
 * command that prints one of them. Both generators read the root's and each child's flags,
 * argCompletion and validArgs. The bash script scans the typed words to find the sub-command and
 * switches on it; the zsh script uses _arguments with one state for the command word and another
 * for the rest. The completion command climbs from itself to the root, so it only works once it
 * has been added to a tree.
 */
#include "app/completion.h"

#include <algorithm>
#include <ostream>

#include "base/format.h"

namespace quorvale::app {

namespace {

using base::Format;

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  // Joins the words with single spaces; an empty list gives "".
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Words an argument completes to: the valid arguments, else (for "help")
// the sub-commands of the root.
std::vector<std::string> ArgWords(const Command& cmd) {
  // Returns validArgs if there are any. Otherwise it returns the names of the root's children,
  // which is what the help command completes to.
  if (!cmd.validArgs.empty()) return cmd.validArgs;
  std::vector<std::string> words;
  const Command* root = &cmd;
  while (root->parent != nullptr) root = root->parent;
  for (const auto& c : root->children) words.push_back(c->Name());
  return words;
}

std::vector<std::string> FlagWords(const Command& cmd) {
  // Help is listed by hand because VisibleFlags does not include it.
  std::vector<std::string> words = {"--help", "-h"};
  for (const Flag* f : cmd.VisibleFlags()) {
    words.push_back("--" + f->name);
    if (f->shorthand) words.push_back(std::string("-") + f->shorthand);
  }
  return words;
}

// Every flag of every command, for the bash word scan.
std::vector<const Flag*> AllFlags(const Command& root) {
  // Covers only the root and its direct children. When two flags share a name, the first one seen
  // is kept, so the root's version wins.
  std::vector<const Flag*> out;
  auto add = [&](const Command& c) {
    for (const Flag& f : c.flags) {
      bool seen =
          std::any_of(out.begin(), out.end(), [&](const Flag* g) { return g->name == f.name; });
      if (!seen) out.push_back(&f);
    }
  };
  add(root);
  for (const auto& c : root.children) add(*c);
  return out;
}

std::string FlagPattern(const Flag& f) {
  // A bash case pattern, for example "--output|-o", or just "--relay" when there is no shorthand.
  return f.shorthand ? Format("--%s|-%c", f.name, f.shorthand) : "--" + f.name;
}

std::string BashCompgen(Completion kind, const std::vector<std::string>& words) {
  // Files and directories get filename handling; kNone yields ":", a command that does nothing, so
  // the case arm stays valid.
  switch (kind) {
    case Completion::kFiles:
      return "compopt -o filenames 2>/dev/null; COMPREPLY=( $(compgen -f -- \"$cur\") )";
    case Completion::kDirectories:
      return "compopt -o filenames 2>/dev/null; COMPREPLY=( $(compgen -d -- \"$cur\") )";
    case Completion::kWords:
      return "COMPREPLY=( $(compgen -W \"" + Join(words) + "\" -- \"$cur\") )";
    case Completion::kNone:
      break;
  }
  return ":";
}

// A text inside single quotes for zsh, with ] and \ escaped for _arguments.
std::string ZshText(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A single quote ends the quoted text, adds an escaped quote and reopens the quotes.
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == '\\' || c == ':') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ZshAction(Completion kind, const std::vector<std::string>& words) {
  // kWords gives a list of words in parentheses; kNone gives a single space, so the value slot has
  // no completion action.
  switch (kind) {
    case Completion::kFiles:
      return "_files";
    case Completion::kDirectories:
      return "_files -/";
    case Completion::kWords:
      return "(" + Join(words) + ")";
    case Completion::kNone:
      break;
  }
  return " ";
}

std::string ZshFlagSpecs(const Command& cmd, const std::string& indent) {
  // Help is written first as a pair of mutually exclusive options, -h and --help.
  std::string out = indent + "'(-h --help)'{-h,--help}'[help for " + cmd.Name() + "]' \\\n";
  for (const Flag* f : cmd.VisibleFlags()) {
    std::string desc = "[" + ZshText(f->usage) + "]";
    if (f->isBool) {
      // A boolean is written as "--name=-", whose value is optional and completes to true or
      // false.
      out += indent + "'--" + f->name + "=-" + desc + "::value:(true false)' \\\n";
      continue;
    }
    // Flag values get an empty word list, so only the file and directory kinds complete to
    // something.
    std::string value = ":" + ZshText(f->name) + ":" + ZshAction(f->completion, {});
    if (f->shorthand) {
      // Example: "'(-o --output)'{-o+,--output=}'" makes the two spellings exclusive and lets -o
      // take its value attached or as the next word.
      out += indent +
             Format("'(-%c --%s)'{-%c+,--%s=}'", f->shorthand, f->name, f->shorthand, f->name) +
             desc + value + "' \\\n";
    } else {
      out += indent + "'--" + f->name + "=" + desc + value + "' \\\n";
    }
  }
  return out;
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const std::string name = root.Name();
  std::string value_flags, value_cases, bool_cases;
  // Boolean flags complete true or false only after "=", while text flags complete their value in
  // the word after the flag.
  for (const Flag* f : AllFlags(root)) {
    if (f->isBool) {
      bool_cases += "            " + FlagPattern(*f) + ") " +
                    BashCompgen(Completion::kWords, {"true", "false"}) + "; return 0 ;;\n";
      continue;
    }
    // value_flags collects the flags that take a value, so the word scan can skip each one's value
    // when looking for the sub-command.
    value_flags += (value_flags.empty() ? "" : "|") + FlagPattern(*f);
    value_cases +=
        "        " + FlagPattern(*f) + ") " + BashCompgen(f->completion, {}) + "; return 0 ;;\n";
  }
  std::string command_cases;
  std::vector<std::string> names;
  for (const auto& c : root.children) names.push_back(c->Name());
  // The empty case covers the point before a sub-command is typed: it offers the root's flags and
  // the names of all children.
  command_cases += "        \"\") flags=\"" + Join(FlagWords(root)) + "\"\n            " +
                   BashCompgen(Completion::kWords, names) + " ;;\n";
  for (const auto& c : root.children) {
    command_cases += "        " + c->Name() + ") flags=\"" + Join(FlagWords(*c)) +
                     "\"\n            " + BashCompgen(c->argCompletion, ArgWords(*c)) + " ;;\n";
  }
  std::string s;
  s += "# bash completion for " + name + "\n";
  s += "# Load it in this shell with:  source <(" + name + " completion bash)\n";
  s += "# or for every shell:  " + name + " completion bash > /etc/bash_completion.d/" + name +
       "\n\n";
  s += "_" + name + "()\n{\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmd=\"\" flags=\"\" i word\n";
  s += "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    # --flag=value arrives as three words: --flag, = and value.\n";
  s += "    local eq=0\n";
  s += "    if [[ \"$cur\" == \"=\" ]]; then\n";
  s += "        cur=\"\" eq=1\n";
  s += "    elif [[ \"$prev\" == \"=\" ]] && (( COMP_CWORD > 1 )); then\n";
  s += "        prev=\"${COMP_WORDS[COMP_CWORD-2]}\" eq=1\n";
  s += "    fi\n";
  s += "    COMPREPLY=()\n";
  s += "    if (( eq )); then\n";
  s += "        case \"$prev\" in\n" + bool_cases;
  s += "        esac\n";
  s += "    fi\n";
  s += "    case \"$prev\" in\n" + value_cases;
  s += "    esac\n";
  s += "    # The sub-command is the first word that is neither a flag nor a flag's value.\n";
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  s += "        if [[ \"${COMP_WORDS[i+1]}\" == \"=\" ]]; then (( i += 2 )); continue; fi\n";
  s += "        case \"$word\" in\n";
  // The pattern line is left out when no flag takes a value, so the case never has an empty
  // pattern.
  if (!value_flags.empty()) s += "            " + value_flags + ") (( i++ )) ;;\n";
  s += "            -*) ;;\n";
  s += "            *) cmd=\"$word\"; break ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    case \"$cmd\" in\n" + command_cases;
  s += "        *) return 0 ;;\n";
  s += "    esac\n";
  s += "    if [[ \"$cur\" == -* ]]; then\n";
  s += "        compopt +o filenames 2>/dev/null\n";
  s += "        COMPREPLY=( $(compgen -W \"$flags\" -- \"$cur\") )\n";
  s += "    fi\n";
  s += "    return 0\n";
  s += "}\n\n";
  s += "complete -F _" + name + " " + name + "\n";
  return s;
}

std::string ZshCompletion(const Command& root) {
  const std::string name = root.Name();
  std::string s;
  s += "#compdef " + name + "\n";
  s += "# zsh completion for " + name + "\n";
  s += "# Load it in this shell with:  source <(" + name + " completion zsh)\n";
  s += "# or save it as _" + name + " in a directory of $fpath.\n\n";
  s += "_" + name + "() {\n";
  s += "  local curcontext=\"$curcontext\" state line\n";
  s += "  typeset -A opt_args\n";
  s += "  local -a commands\n";
  s += "  commands=(\n";
  for (const auto& c : root.children)
    s += "    '" + c->Name() + ":" + ZshText(c->shortHelp) + "'\n";
  s += "  )\n";
  // The root's flags come before the command word, then '1' makes the first plain word the command
  // state and '*::' hands the rest to the args state.
  s += "  _arguments -C \\\n" + ZshFlagSpecs(root, "    ");
  s += "    '1: :->command' \\\n";
  s += "    '*:: :->args' && return 0\n";
  s += "  case $state in\n";
  s += "    command)\n";
  s += "      _describe -t commands '" + name + " command' commands ;;\n";
  s += "    args)\n";
  s += "      case $line[1] in\n";
  for (const auto& c : root.children) {
    s += "        " + c->Name() + ")\n";
    s += "          _arguments \\\n" + ZshFlagSpecs(*c, "            ");
    if (c->argCompletion != Completion::kNone) {
      s += "            '*:" + ZshText(c->use.substr(c->use.find(' ') + 1)) + ":" +
           ZshAction(c->argCompletion, ArgWords(*c)) + "' \\\n";
    }
    s += "            && return 0 ;;\n";
  }
  s += "      esac ;;\n";
  s += "  esac\n";
  s += "}\n\n";
  // Loaded from $fpath, the function runs at once with its arguments; when the file is sourced, it
  // only registers itself with compdef.
  s += "if [ \"$funcstack[1]\" = \"_" + name + "\" ]; then\n";
  s += "  _" + name + " \"$@\"\n";
  s += "else\n";
  s += "  compdef _" + name + " " + name + "\n";
  s += "fi\n";
  return s;
}

std::unique_ptr<Command> NewCompletionCommand(std::ostream& out) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "completion [bash|zsh]";
  cmd->shortHelp = "Generate the autocompletion script for the specified shell";
  cmd->longHelp =
      "Generate the autocompletion script for the specified shell (bash or zsh).\n\n"
      "To load completions in the current bash session:\n\n"
      "\tsource <(quorvale completion bash)\n\n"
      "To load completions in the current zsh session:\n\n"
      "\tsource <(quorvale completion zsh)";
  cmd->exactArgs = 1;
  // validArgs limits the argument to bash or zsh, so the action can treat any word other than bash
  // as zsh.
  cmd->validArgs = {"bash", "zsh"};
  cmd->argCompletion = Completion::kWords;
  cmd->action = [&out](Command& self, const std::vector<std::string>& args) {
    // Climbs to the root, so the scripts describe the whole tree whatever command this one is
    // attached to.
    const Command* root = &self;
    while (root->parent != nullptr) root = root->parent;
    out << (args[0] == "bash" ? BashCompletion(*root) : ZshCompletion(*root));
    out.flush();
    return 0;
  };
  return cmd;
}

}  // namespace quorvale::app
