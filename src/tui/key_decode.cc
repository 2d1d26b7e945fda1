/*
 * Decodes one terminal read into a KeyMsg: function-key codes go through a curses switch, and
 * space and control bytes through a byte switch. Remaining code points become UTF-8 Runes text.
 */
#include "tui/key_decode.h"

#include <curses.h>

#include "tui/utf8.h"

namespace quorvale::tui {
namespace {

KeyMsg Named(Key key) { return KeyMsg{key, ""}; }

KeyMsg DecodeFunctionKey(unsigned code) {
  switch (code) {
    case KEY_UP:
      return Named(Key::Up);
    case KEY_DOWN:
      return Named(Key::Down);
    case KEY_LEFT:
      return Named(Key::Left);
    case KEY_RIGHT:
      return Named(Key::Right);
    case KEY_HOME:
      return Named(Key::Home);
    case KEY_END:
      return Named(Key::End);
    case KEY_ENTER:
      return Named(Key::Enter);
    case KEY_BACKSPACE:
      return Named(Key::Backspace);
    case KEY_DC:
      return Named(Key::Delete);
    default:
      return Named(Key::Unknown);
  }
}

KeyMsg DecodeControl(unsigned code) {
  switch (code) {
    case 1:
      return Named(Key::CtrlA);
    case 3:
      return Named(Key::CtrlC);
    case 5:
      return Named(Key::CtrlE);
    case 8:
      return Named(Key::Backspace);  // Ctrl+H, what some terminals send
    case 9:
      return Named(Key::Tab);
    case 10:
    case 13:
      return Named(Key::Enter);
    case 11:
      return Named(Key::CtrlK);
    case 21:
      return Named(Key::CtrlU);
    case 23:
      return Named(Key::CtrlW);
    case 27:
      return Named(Key::Esc);
    case 127:
      return Named(Key::Backspace);
    default:
      return Named(Key::Unknown);
  }
}

}  // namespace

KeyMsg DecodeKey(bool functionKey, unsigned code) {
  // The flag decides, not the value, since a curses code such as KEY_UP is also a valid character
  // value.
  if (functionKey) return DecodeFunctionKey(code);
  if (code == ' ') return KeyMsg{Key::Space, " "};
  // Control bytes below 0x20 and DEL (0x7F) go to the byte switch, e.g. 13 and 10 both become
  // Enter, and 8 and 127 both become Backspace.
  if (code < 0x20 || code == 0x7F) return DecodeControl(code);
  // C1 controls and values beyond Unicode are no text.
  if ((code >= 0x80 && code < 0xA0) || code > 0x10FFFF) return Named(Key::Unknown);
  // Every other code point up to 0x10FFFF is encoded as UTF-8, e.g. 0xE9 becomes two bytes and
  // 0x1F600 four.
  KeyMsg key{Key::Runes, ""};
  AppendUtf8(key.text, static_cast<char32_t>(code));
  return key;
}

}  // namespace quorvale::tui
