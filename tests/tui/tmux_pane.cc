/*
 * Runs a private tmux server for one shell pane and drives it by tmux subcommands. Start launches
 * the server with RunToEnd inside the lab namespace, reads the server pid through Display, then
 * polls the screen until the prompt shows. Every later call goes through Tmux against the same
 * socket and the session kSession. Capture stores each screen it reads successfully in
 * lastScreen_, which WaitFor and LastScreen depend on. The destructor ends the server by its
 * socket first and by its pid only as a fallback.
 */
#include "tmux_pane.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "lab/lab_process.h"

namespace quorvale::testlab {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSession = "lab";
constexpr auto kTmuxLimit = std::chrono::seconds(10);

// True while `pid` exists and is not a zombie (a server that ended waits
// for init to reap it, and must not be signalled then).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter sits two bytes after the last ')' because the command name inside the
  // parentheses may itself hold spaces or ')'; e.g. "42 (tmux: server) S ..." gives 'S'. A missing
  // /proc entry reads as empty text and counts as not running.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z';
}

}  // namespace

ScreenPredicate ScreenHas(std::string text) {
  return [text = std::move(text)](const std::string& screen) {
    return screen.find(text) != std::string::npos;
  };
}

base::Result<std::unique_ptr<TmuxPane>> TmuxPane::Start(const TmuxPaneOptions& options) {
  // The socket path is fixed here, so every Tmux call made by this pane reaches only this server.
  std::unique_ptr<TmuxPane> pane(new TmuxPane(options.socketDir + "/tmux.sock", options.prompt));
  // The server takes the environment of the client that starts it; tmux
  // puts its own TERM into a pane and the prompt does not come through, so
  // the shell is given both explicitly (a prompt without single quotes).
  LabCommand cmd = LabCommand::Of(
      {"tmux", "-S", pane->socket_, "-f", "/dev/null", "new-session", "-d", "-s", kSession, "-x",
       std::to_string(options.width), "-y", std::to_string(options.height), "-c", options.workDir,
       "exec env TERM=xterm-256color PS1='" + options.prompt + "' bash --norc --noprofile -i"},
      options.netnsName);
  cmd.env = {"HOME=" + options.home, "LANG=C.UTF-8",    "LC_ALL=",           "LC_CTYPE=",
             "TERM=xterm-256color",  "PROMPT_COMMAND=", "HISTFILE=/dev/null"};
  cmd.env.insert(cmd.env.end(), options.env.begin(), options.env.end());
  if (auto started = RunToEnd(cmd, kTmuxLimit); !started) return base::Fail(started.error());

  // std::stol throws rather than failing softly if the output is not a number.
  auto pid = pane->Display("#{pid}");
  if (!pid) return base::Fail(pid.error());
  pane->serverPid_ = static_cast<pid_t>(std::stol(*pid));

  // Trailing spaces are dropped, so "qv$ " is matched as "qv$" and still matches a captured row
  // whose trailing blanks are gone.
  std::string prompt = options.prompt;
  while (!prompt.empty() && prompt.back() == ' ') prompt.pop_back();
  if (auto ready = pane->WaitFor(ScreenHas(prompt), std::chrono::seconds(10)); !ready)
    return base::Fail(ready.error());
  return pane;
}

TmuxPane::~TmuxPane() {
  (void)Tmux({"kill-server"});
  // serverPid_ stays -1 when Start failed before reading the pid, and then there is nothing to
  // wait for or kill.
  if (serverPid_ <= 0) return;
  // The destructor polls every 10 ms for up to 2 s before using SIGKILL.
  for (auto deadline = Clock::now() + std::chrono::seconds(2); Clock::now() < deadline;) {
    if (!Running(serverPid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (Running(serverPid_)) ::kill(serverPid_, SIGKILL);
}

base::Result<std::string> TmuxPane::Tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-S", socket_});
  // No namespace name is passed, so the command runs in the test's own namespace and reaches the
  // server through the socket file.
  LabCommand cmd = LabCommand::Of(std::move(args));
  cmd.env = {"LANG=C.UTF-8", "LC_ALL=", "LC_CTYPE="};
  return RunToEnd(cmd, kTmuxLimit);
}

base::Status TmuxPane::Keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", kSession};
  args.insert(args.end(), names.begin(), names.end());
  if (auto sent = Tmux(std::move(args)); !sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Status TmuxPane::Type(const std::string& text) {
  // -l keeps words such as "Enter" or "Up" in the text from being read as key names.
  if (auto sent = Tmux({"send-keys", "-t", kSession, "-l", text}); !sent)
    return base::Fail(sent.error());
  return base::Ok();
}

base::Status TmuxPane::RunLine(const std::string& line) {
  if (auto typed = Type(line); !typed) return typed;
  return Keys({"Enter"});
}

base::Status TmuxPane::Resize(int width, int height) {
  if (auto resized = Tmux({"resize-window", "-t", kSession, "-x", std::to_string(width), "-y",
                           std::to_string(height)});
      !resized)
    return base::Fail(resized.error());
  return base::Ok();
}

base::Result<std::string> TmuxPane::Capture() {
  auto screen = Tmux({"capture-pane", "-p", "-t", kSession});
  // A failed capture leaves the previous screen in place.
  if (screen) lastScreen_ = *screen;
  return screen;
}

base::Result<std::string> TmuxPane::Display(const std::string& format) {
  auto text = Tmux({"display-message", "-p", "-t", kSession, format});
  if (!text) return text;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

base::Result<std::string> TmuxPane::WaitFor(const ScreenPredicate& match,
                                            std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds every) {
  // Even a zero timeout gets one capture. Because the deadline is checked after the match, the
  // last capture can still succeed. A tmux error ends the wait at once.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto screen = Capture();
    if (!screen) return screen;
    if (match(*screen)) return screen;
    if (Clock::now() >= deadline)
      return base::Fail(
          base::Errorf("not on the screen after %v; the screen:\n%s", timeout, *screen));
    std::this_thread::sleep_for(every);
  }
}

}  // namespace quorvale::testlab
