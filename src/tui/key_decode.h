// Turns what the terminal library reads (a character or a function-key code)
// into the loop's key messages.
#pragma once

#include <string>

#include "tui/key.h"

namespace quorvale::tui {

// `code` is a character when `functionKey` is false, else a function-key
// code of the terminal library (KEY_UP, ...). Keys without a name of their
// own come back as Key::Unknown.
KeyMsg DecodeKey(bool functionKey, unsigned code);

}  // namespace quorvale::tui
