/*
 * Each style is a function-local static, built on the first call and returned by reference for the
 * rest of the program.
 */
#include "tui/styles.h"

namespace quorvale::tui {

const Style& titleStyle() {
  static const Style style = Style().Foreground(39).Bold();
  return style;
}

const Style& codeStyle() {
  static const Style style = Style().Foreground(212).Background(236).Bold().Padding(0, 2);
  return style;
}

const Style& successStyle() {
  static const Style style = Style().Foreground(42);
  return style;
}

const Style& errorStyle() {
  static const Style style = Style().Foreground(196);
  return style;
}

const Style& dimStyle() {
  static const Style style = Style().Foreground(245);
  return style;
}

const Style& selectedStyle() {
  static const Style style = Style().Foreground(212).Bold();
  return style;
}

const Style& itemStyle() {
  static const Style style = Style().Foreground(252);
  return style;
}

}  // namespace quorvale::tui
