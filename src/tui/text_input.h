// A single-line text input: a prompt, the text (or the placeholder while
// empty), a blinking cursor, a character limit and a visible width.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tui/msg.h"

namespace quorvale::tui {

class TextInput {
 public:
  std::string prompt = "> ";
  std::string placeholder;
  int charLimit = 0;  // characters; 0 = no limit
  int width = 0;      // visible columns of the text; 0 = all of it
  // How long the cursor stays shown or hidden (tests shorten it).
  std::chrono::milliseconds blinkInterval{530};

  // Focus returns the cursor-blink command.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }

  std::string Value() const;
  void SetValue(const std::string& value);  // cut to the limit, cursor at the end
  void Reset();                             // empty, cursor at the start

  // Keys while focused (typing, paste, Backspace, Delete, arrows, Home/End,
  // Ctrl+A/E/K/U/W) and this input's blink messages; other messages are
  // ignored. Returns the next blink command when one is due.
  Cmd Update(const Msg& msg);
  std::string View() const;

  // The blink command of any input: what Init of a model returns.
  static Cmd Blink();

 private:
  Cmd RestartBlink();
  void Insert(std::string_view text);
  void DeleteWordBefore();
  // The first visible character: the kept offset moved just enough that
  // the cursor fits in `width` columns and the window is filled.
  size_t VisibleStart() const;

  std::u32string value_;
  size_t pos_ = 0;
  size_t offset_ = 0;  // first visible character when scrolled
  bool focused_ = false;
  bool cursorShown_ = true;
  uint64_t blinkTag_ = 0;
};

}  // namespace quorvale::tui
