// A shell in a tmux pane of its own, started inside a network lab namespace,
// so that a test can type into a full-screen program there and read the
// screen back as plain text. The tmux server has a socket file of its own
// (no user configuration, nothing shared with another tmux) and is ended by
// that socket when the pane is destroyed.
//
//   auto pane = TmuxPane::Start({.netnsName = lab->Namespace(0), .home = home});
//   ASSERT_TRUE(pane) << pane.error().message();
//   (*pane)->RunLine("quorvale");
//   auto screen = (*pane)->WaitFor(ScreenHas("Send"), 10s);
//   (*pane)->Keys({"Down", "Enter"});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvale::testlab {

struct TmuxPaneOptions {
  std::string netnsName;         // the lab namespace the server (and the shell) live in
  std::string socketDir;         // where the server's socket file goes
  std::string home;              // HOME of the shell
  std::string workDir;           // the shell's working directory
  std::vector<std::string> env;  // further "K=V" entries for the shell
  std::string prompt = "qv$ ";   // the shell's PS1
  int width = 100;
  int height = 40;
};

// A predicate over the text of the whole pane.
using ScreenPredicate = std::function<bool(const std::string&)>;
ScreenPredicate ScreenHas(std::string text);

class TmuxPane {
 public:
  // Starts the server with one session whose pane runs an interactive bash
  // (no rc files, TERM=xterm-256color, LANG=C.UTF-8), and waits for its
  // first prompt.
  static base::Result<std::unique_ptr<TmuxPane>> Start(const TmuxPaneOptions& options);

  // Ends the server by its socket (kill-server); a server that still runs
  // after that is killed by its pid.
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Key names as tmux knows them ("Escape", "C-c", "Up", "Enter", "Space",
  // "q"), each sent as one key.
  base::Status Keys(const std::vector<std::string>& names);
  // Text typed literally.
  base::Status Type(const std::string& text);
  // Text typed literally, then Enter.
  base::Status RunLine(const std::string& line);

  // Gives the window (and the pane) a new size, as a terminal resized by
  // its user; the program in the pane is told by SIGWINCH.
  base::Status Resize(int width, int height);

  // The visible pane as plain text (styles dropped), one line per row.
  base::Result<std::string> Capture();
  // A tmux format evaluated for the pane (e.g. "#{alternate_on}").
  base::Result<std::string> Display(const std::string& format);

  // Captures every `every` until `match` holds for the screen; returns that
  // screen, or fails after `timeout` with the last screen in the message.
  base::Result<std::string> WaitFor(
      const ScreenPredicate& match, std::chrono::milliseconds timeout,
      std::chrono::milliseconds every = std::chrono::milliseconds(50));

  // The last screen Capture or WaitFor read.
  const std::string& LastScreen() const { return lastScreen_; }
  const std::string& prompt() const { return prompt_; }
  pid_t serverPid() const { return serverPid_; }

 private:
  TmuxPane(std::string socket, std::string prompt)
      : socket_(std::move(socket)), prompt_(std::move(prompt)) {}
  // `tmux -S <socket> args...` run in our own namespace (a socket file
  // reaches the server wherever it lives).
  base::Result<std::string> Tmux(std::vector<std::string> args);

  const std::string socket_;
  const std::string prompt_;
  pid_t serverPid_ = -1;
  std::string lastScreen_;
};

}  // namespace quorvale::testlab
