// The terminal library's screen on a pair of terminal descriptors: opened in
// the modes the loop wants (raw keys, no echo, keypad, hidden cursor,
// colours, a short Esc delay, optionally the alternate screen) and given back
// as it was when closed. All calls belong to the loop's thread.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace quorvale::tui {

struct TerminalOptions {
  int inputFd = 0;
  int outputFd = 1;
  bool altScreen = true;
  int escDelayMs = 25;
};

class Terminal {
 public:
  // Fails (without touching the terminal) when a descriptor is no terminal
  // or the terminal library cannot start on it.
  static base::Result<std::unique_ptr<Terminal>> Open(const TerminalOptions& options);
  ~Terminal();  // ends the screen and puts back the modes and the locale
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The descriptor the keys are read from.
  int inputFd() const;
  int columns() const;
  int rows() const;
  // Re-reads the size from the terminal; true when it changed.
  bool UpdateSize();

  // The bytes that leave the screen modes (alternate screen, attributes,
  // cursor, keypad) for a handler that cannot call the library, and the
  // terminal modes from before Open.
  const std::string& restoreBytes() const { return restoreBytes_; }
  const termios& savedModes() const { return savedModes_; }

 private:
  Terminal() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::string restoreBytes_;
  termios savedModes_{};
};

}  // namespace quorvale::tui
