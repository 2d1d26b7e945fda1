// The interface's styles, made once: colours are 256-colour palette numbers.
#pragma once

#include "tui/style.h"

namespace quorvale::tui {

const Style& titleStyle();     // the title line
const Style& codeStyle();      // the pairing code
const Style& successStyle();   // peer line, completion title, good relay states
const Style& errorStyle();     // error title and text, bad relay states
const Style& dimStyle();       // hints, status, logs, totals, neutral relay states
const Style& selectedStyle();  // highlighted menu entry or list line, current file
const Style& itemStyle();      // other menu entries and list lines

}  // namespace quorvale::tui
