// The signals of a running loop. While a guard lives:
//  - SIGTERM, SIGHUP and SIGINT end the loop cleanly: each writes 'q' to the
//    guard's pipe, so the normal teardown runs;
//  - SIGWINCH writes 'w' to the pipe (the loop re-reads the size);
//  - a crash signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) puts the
//    terminal back (the restore bytes and the saved terminal modes given to
//    SetCrashRestore) and then dies of that signal as it would have.
// The previous handlers come back when the guard ends. Handlers are
// process-wide, so only one guard may live at a time.
#pragma once

#include <termios.h>

#include <string>

#include "base/result.h"

namespace quorvale::tui {

class SignalGuard {
 public:
  // Installs the handlers; fails when another guard lives.
  static base::Result<std::unique_ptr<SignalGuard>> Install();
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // The pipe's reading end (non-blocking); read it with TakeEvents.
  int eventFd() const { return readFd_; }
  // The events since the last call: quit requested, size changed.
  struct Events {
    bool quit = false;
    bool resized = false;
  };
  Events TakeEvents();

  // What a crash writes to `outputFd` (at most 255 bytes kept) and the modes
  // it sets on `termiosFd` before dying.
  void SetCrashRestore(const std::string& bytes, int outputFd, int termiosFd, const termios& modes);

 private:
  SignalGuard() = default;
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace quorvale::tui
