// Key presses as the loop reports them.
#pragma once

#include <string>

namespace quorvale::tui {

enum class Key {
  Runes,  // printable text in `text` (one character, or several when pasted)
  Space,  // `text` is " "
  Enter,
  Esc,
  CtrlC,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  Backspace,
  Delete,
  Tab,
  CtrlA,
  CtrlE,
  CtrlK,
  CtrlU,
  CtrlW,
  Unknown,
};

struct KeyMsg {
  Key key = Key::Unknown;
  std::string text;  // UTF-8; only for Runes and Space

  // The key's name: the text for Runes ("q", "1"), otherwise "space",
  // "enter", "esc", "ctrl+c", "up", "down", "left", "right", "home", "end",
  // "backspace", "delete", "tab", "ctrl+a", "ctrl+e", "ctrl+k", "ctrl+u",
  // "ctrl+w", "unknown".
  std::string Name() const;
};

// A KeyMsg for a name as above (the inverse of Name; tests use it).
KeyMsg KeyNamed(const std::string& name);

}  // namespace quorvale::tui
