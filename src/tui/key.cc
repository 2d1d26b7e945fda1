/*
 * Maps keys to names and back through one table that both Name and KeyNamed scan in order; Runes
 * has an empty name there and is handled apart, with the message's own text serving as its name.
 */
#include "tui/key.h"

#include <array>
#include <string_view>
#include <utility>

namespace quorvale::tui {
namespace {

// Names of the keys other than Runes; Space is named here too although it
// carries " " as its text.
constexpr std::array<std::pair<Key, std::string_view>, 20> kKeyNames = {{
    {Key::Space, "space"},
    {Key::Enter, "enter"},
    {Key::Esc, "esc"},
    {Key::CtrlC, "ctrl+c"},
    {Key::Up, "up"},
    {Key::Down, "down"},
    {Key::Left, "left"},
    {Key::Right, "right"},
    {Key::Home, "home"},
    {Key::End, "end"},
    {Key::Backspace, "backspace"},
    {Key::Delete, "delete"},
    {Key::Tab, "tab"},
    {Key::CtrlA, "ctrl+a"},
    {Key::CtrlE, "ctrl+e"},
    {Key::CtrlK, "ctrl+k"},
    {Key::CtrlU, "ctrl+u"},
    {Key::CtrlW, "ctrl+w"},
    {Key::Unknown, "unknown"},
    {Key::Runes, ""},
}};

}  // namespace

std::string KeyMsg::Name() const {
  // Runes are named by their text, so "q" names itself; the table's empty entry for Runes is never
  // returned.
  if (key == Key::Runes) return text;
  for (const auto& [k, name] : kKeyNames) {
    if (k == key) return std::string(name);
  }
  return "unknown";
}

KeyMsg KeyNamed(const std::string& name) {
  if (name.empty()) return KeyMsg{};
  for (const auto& [k, keyName] : kKeyNames) {
    // Skipping Runes keeps a name from matching its empty entry; any name not in the table falls
    // through to Runes text, e.g. "q" becomes {Runes, "q"}.
    if (k == Key::Runes || keyName != name) continue;
    KeyMsg msg{k, ""};
    if (k == Key::Space) msg.text = " ";
    return msg;
  }
  return KeyMsg{Key::Runes, name};
}

}  // namespace quorvale::tui
