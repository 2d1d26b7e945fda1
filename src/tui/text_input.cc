#include "tui/text_input.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "tui/key.h"
#include "tui/style.h"
#include "tui/utf8.h"

namespace quorvale::tui {
namespace {

// Starts the blinking of whichever input is focused.
struct InitialBlinkMsg {};
// One step of a blink chain; only the chain with the input's current tag
// goes on, so a restarted chain leaves the old one to end.
struct BlinkMsg {
  uint64_t tag = 0;
};

std::atomic<uint64_t> nextBlinkTag{1};

constexpr const char* kReverse = "\x1b[7m";
constexpr const char* kReset = "\x1b[0m";
constexpr int kPlaceholderColor = 240;

bool IsSpace(char32_t c) { return c == U' ' || c == U'\t'; }

std::string CursorCell(char32_t c, bool shown) {
  std::string cell;
  if (shown) cell = kReverse;
  AppendUtf8(cell, c);
  if (shown) cell += kReset;
  return cell;
}

// The leading characters of text that fit in `columns`.
std::u32string FitColumns(std::u32string_view text, int columns) {
  std::u32string out;
  int used = 0;
  for (char32_t c : text) {
    used += CharWidth(c);
    if (used > columns) break;
    out += c;
  }
  return out;
}

}  // namespace

Cmd TextInput::Focus() {
  focused_ = true;
  return RestartBlink();
}

void TextInput::Blur() {
  focused_ = false;  // the running blink chain ends at its next step
}

std::string TextInput::Value() const { return ToUtf8(value_); }

void TextInput::SetValue(const std::string& value) {
  value_ = ToUtf32(value);
  if (charLimit > 0 && value_.size() > static_cast<size_t>(charLimit)) {
    value_.resize(charLimit);
  }
  pos_ = value_.size();
  offset_ = VisibleStart();
}

void TextInput::Reset() {
  value_.clear();
  pos_ = 0;
  offset_ = 0;
}

Cmd TextInput::Blink() {
  return [] { return Msg(InitialBlinkMsg{}); };
}

Cmd TextInput::RestartBlink() {
  cursorShown_ = true;
  blinkTag_ = nextBlinkTag.fetch_add(1);
  const uint64_t tag = blinkTag_;
  return Tick(blinkInterval, [tag] { return Msg(BlinkMsg{tag}); });
}

void TextInput::Insert(std::string_view text) {
  std::u32string chars;
  for (char32_t c : ToUtf32(text)) {
    // A pasted text keeps its characters but not its line breaks or other
    // control characters: the input holds one line.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    chars += c;
  }
  if (charLimit > 0) {
    const size_t room =
        value_.size() < static_cast<size_t>(charLimit) ? charLimit - value_.size() : 0;
    if (chars.size() > room) chars.resize(room);
  }
  value_.insert(pos_, chars);
  pos_ += chars.size();
}

void TextInput::DeleteWordBefore() {
  size_t start = pos_;
  while (start > 0 && IsSpace(value_[start - 1])) --start;
  while (start > 0 && !IsSpace(value_[start - 1])) --start;
  value_.erase(start, pos_ - start);
  pos_ = start;
}

Cmd TextInput::Update(const Msg& msg) {
  if (As<InitialBlinkMsg>(msg)) {
    return focused_ ? RestartBlink() : nullptr;
  }
  if (const auto* blink = As<BlinkMsg>(msg)) {
    if (!focused_ || blink->tag != blinkTag_) return nullptr;
    cursorShown_ = !cursorShown_;
    const uint64_t tag = blinkTag_;
    return Tick(blinkInterval, [tag] { return Msg(BlinkMsg{tag}); });
  }
  const auto* key = As<KeyMsg>(msg);
  if (key == nullptr || !focused_) return nullptr;
  switch (key->key) {
    case Key::Runes:
      Insert(key->text);
      break;
    case Key::Space:
      Insert(" ");  // whatever text the key came with
      break;
    case Key::Backspace:
      if (pos_ > 0) value_.erase(--pos_, 1);
      break;
    case Key::Delete:
      if (pos_ < value_.size()) value_.erase(pos_, 1);
      break;
    case Key::Left:
      if (pos_ > 0) --pos_;
      break;
    case Key::Right:
      if (pos_ < value_.size()) ++pos_;
      break;
    case Key::Home:
    case Key::CtrlA:
      pos_ = 0;
      break;
    case Key::End:
    case Key::CtrlE:
      pos_ = value_.size();
      break;
    case Key::CtrlK:
      value_.erase(pos_);
      break;
    case Key::CtrlU:
      value_.erase(0, pos_);
      pos_ = 0;
      break;
    case Key::CtrlW:
      DeleteWordBefore();
      break;
    default:
      return nullptr;  // not an editing key
  }
  offset_ = VisibleStart();
  // The cursor shows at once after typing; the blinking starts over.
  return RestartBlink();
}

size_t TextInput::VisibleStart() const {
  if (width <= 0) return 0;
  // The cursor cell: the character under the cursor, or a space at the end.
  const int cursorWidth = pos_ < value_.size() ? std::max(CharWidth(value_[pos_]), 1) : 1;
  size_t start = std::min(offset_, pos_);
  int used = 0;  // columns from start to the cursor
  for (size_t i = start; i < pos_; ++i) used += CharWidth(value_[i]);
  while (start < pos_ && used + cursorWidth > width) {
    used -= CharWidth(value_[start++]);
  }
  // After a deletion the window may have room again on its left.
  int tail = pos_ == value_.size() ? 1 : 0;
  for (size_t i = pos_; i < value_.size(); ++i) tail += CharWidth(value_[i]);
  const int right = std::max(tail, cursorWidth);
  while (start > 0 && used + CharWidth(value_[start - 1]) + right <= width) {
    used += CharWidth(value_[--start]);
  }
  return start;
}

std::string TextInput::View() const {
  const Style dim = Style().Foreground(kPlaceholderColor);
  std::string out = prompt;
  const bool drawCursor = focused_;
  const bool shown = focused_ && cursorShown_;

  if (value_.empty()) {
    std::u32string hint = ToUtf32(placeholder);
    if (width > 0) hint = FitColumns(hint, width);
    if (!drawCursor) return out + (hint.empty() ? "" : dim.Render(ToUtf8(hint)));
    const char32_t under = hint.empty() ? U' ' : hint[0];
    out += shown ? CursorCell(under, true) : dim.Render(ToUtf8(std::u32string(1, under)));
    if (hint.size() > 1) out += dim.Render(ToUtf8(hint.substr(1)));
    return out;
  }

  const size_t start = VisibleStart();
  // Room left for the text after the cursor cell.
  int room = width > 0 ? width : std::numeric_limits<int>::max();
  for (size_t i = start; i < pos_; ++i) room -= CharWidth(value_[i]);
  out += ToUtf8(std::u32string_view(value_).substr(start, pos_ - start));
  if (!drawCursor) {
    out += ToUtf8(FitColumns(std::u32string_view(value_).substr(pos_), room));
    return out;
  }
  const char32_t under = pos_ < value_.size() ? value_[pos_] : U' ';
  out += CursorCell(under, shown);
  room -= std::max(CharWidth(under), 1);
  if (pos_ < value_.size() && room > 0) {
    out += ToUtf8(FitColumns(std::u32string_view(value_).substr(pos_ + 1), room));
  }
  return out;
}

}  // namespace quorvale::tui
