/*
 * Builds the program's command tree and the thin send and receive wrappers its actions call. Every
 * set callback and action captures the settings object, and some capture the output stream, by
 * reference, so both must outlive the returned tree and any Cli that holds it.
 */
#include "app/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include "app/actions.h"
#include "app/completion.h"
#include "base/format.h"

namespace quorvale::app {

int runSend(config::AppSettings& settings, const std::string& path, std::ostream& out) {
  struct stat st {};
  // Only a stat failure with ENOENT is refused. Any other stat failure still passes the path on to
  // doSend.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    out << base::Format("Error: path does not exist: %s\n", path);
    out.flush();
    return 1;
  }
  (void)doSend(settings, path);
  return 0;
}

int runReceive(config::AppSettings& settings, const std::string& code) {
  (void)doReceive(settings, code);
  return 0;
}

std::unique_ptr<Command> NewRootCommand(config::AppSettings& s, std::ostream& out) {
  auto root = std::make_unique<Command>();
  root->use = "quorvale";
  root->shortHelp = "Quorvale - Simple file transfer";
  root->longHelp = "Quorvale is a command-line tool for transferring files.";
  Flag relay;
  relay.name = "relay";
  relay.usage = "Relay server address (overrides config)";
  relay.persistent = true;
  relay.set = [&s](const std::string& v) { s.relayServer = v; };
  root->flags.push_back(std::move(relay));
  Flag tui;
  tui.name = "tui";
  tui.usage = "Use TUI mode (default: true)";
  tui.isBool = true;
  // The parser passes only "true" or "false" to a boolean flag, so the comparison decides the
  // whole value.
  tui.set = [&s](const std::string& v) { s.useTUI = v == "true"; };
  root->flags.push_back(std::move(tui));
  root->action = [&s](Command&, const std::vector<std::string>&) {
    // The root action opens the full-screen interface unless --tui was false, in which case it
    // runs the text menu and returns 0.
    if (s.useTUI) return runTUI(s);
    runInteractiveMenu(s);
    return 0;
  };

  auto send = std::make_unique<Command>();
  send->use = "send <file-or-directory>";
  send->shortHelp = "Send a file or directory";
  send->exactArgs = 1;
  send->argCompletion = Completion::kFiles;
  send->action = [&s, &out](Command&, const std::vector<std::string>& args) {
    // Execute checks exactArgs before calling the action, so args[0] exists here.
    return runSend(s, args[0], out);
  };
  root->Add(std::move(send));

  auto receive = std::make_unique<Command>();
  receive->use = "receive <code>";
  receive->shortHelp = "Receive files using a pairing code";
  receive->exactArgs = 1;
  Flag output;
  output.name = "output";
  output.shorthand = 'o';
  output.usage = "Output directory";
  // defaultValue is only shown in the help text; nothing in this code writes it into the settings.
  output.defaultValue = ".";
  output.set = [&s](const std::string& v) { s.outputDir = v; };
  output.completion = Completion::kDirectories;
  receive->flags.push_back(std::move(output));
  Flag addr;
  addr.name = "addr";
  addr.shorthand = 'a';
  addr.usage = "Direct sender address (e.g. 192.168.1.24 or 192.168.1.24:23000)";
  addr.set = [&s](const std::string& v) { s.senderAddr = v; };
  receive->flags.push_back(std::move(addr));
  receive->action = [&s](Command&, const std::vector<std::string>& args) {
    return runReceive(s, args[0]);
  };
  root->Add(std::move(receive));

  auto version = std::make_unique<Command>();
  version->use = "version";
  version->shortHelp = "Print version information";
  // version sets no exactArgs, so extra words are accepted and ignored.
  version->action = [&s, &out](Command&, const std::vector<std::string>&) {
    out << base::Format("Quorvale version %s\n", s.appVersion);
    out.flush();
    return 0;
  };
  root->Add(std::move(version));

  root->Add(NewCompletionCommand(out));
  return root;
}

}  // namespace quorvale::app
