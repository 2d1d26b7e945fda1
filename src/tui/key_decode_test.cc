/*
 * Checks DecodeKey against a table of (flag, code, expected name) rows covering named function
 * keys, control bytes, single- and multi-byte text, and codes that must come back as unknown.
 */
#include "tui/key_decode.h"

#include <curses.h>
#include <gtest/gtest.h>

namespace quorvale::tui {
namespace {

TEST(DecodeKey, NamesOfCharactersAndFunctionKeys) {
  struct Case {
    bool functionKey;
    unsigned code;
    std::string name;
  } const cases[] = {
      {false, 3, "ctrl+c"},
      {false, '\r', "enter"},
      {false, '\n', "enter"},
      {true, KEY_ENTER, "enter"},
      {false, 27, "esc"},
      {false, ' ', "space"},
      {false, 127, "backspace"},
      {false, 8, "backspace"},
      {true, KEY_BACKSPACE, "backspace"},
      {true, KEY_DC, "delete"},
      {true, KEY_HOME, "home"},
      {true, KEY_END, "end"},
      {false, 9, "tab"},
      {false, 1, "ctrl+a"},
      {false, 5, "ctrl+e"},
      {false, 11, "ctrl+k"},
      {false, 21, "ctrl+u"},
      {false, 23, "ctrl+w"},
      {true, KEY_LEFT, "left"},
      {true, KEY_RIGHT, "right"},
      {true, KEY_UP, "up"},
      {true, KEY_DOWN, "down"},
      {false, 'q', "q"},
      {false, 'K', "K"},
      {false, '1', "1"},
      {false, 0xE9, "\xC3\xA9"},
      {false, 0x65E5, "\xE6\x97\xA5"},
      {false, 0x1F600, "\xF0\x9F\x98\x80"},
      // No name of their own: still delivered, as unknown.
      {true, static_cast<unsigned>(KEY_F(5)), "unknown"},
      {false, 2, "unknown"},
      {false, 0x85, "unknown"},
      {true, KEY_BTAB, "unknown"},
  };
  for (const Case& c : cases) {
    // The trace identifies the failing row, since names like "unknown" and "enter" repeat across
    // rows.
    SCOPED_TRACE(c.name + " " + std::to_string(c.code));
    const KeyMsg key = DecodeKey(c.functionKey, c.code);
    EXPECT_EQ(key.Name(), c.name);
    // For Runes the name is the text itself, so the expected name doubles as the expected UTF-8
    // bytes.
    if (key.key == Key::Runes) {
      EXPECT_EQ(key.text, c.name);
    }
  }
  // Space is named "space" but must still carry " " as its text, which the table check above does
  // not cover.
  EXPECT_EQ(DecodeKey(false, ' ').text, " ");
}

}  // namespace
}  // namespace quorvale::tui
