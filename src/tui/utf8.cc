/*
 * Converts between UTF-8 bytes and code points on top of the base rune routines, turning anything
 * that cannot be decoded or encoded into U+FFFD, and measures CSI escape sequences so callers can
 * step over them.
 */
#include "tui/utf8.h"

#include "base/utf8.h"

namespace quorvale::tui {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

char32_t DecodeUtf8(std::string_view text, size_t& pos) {
  uint32_t rune = 0;
  // A zero length means no valid character starts at pos; stepping one byte resynchronises, so a
  // cut "\xE6\x96" gives two U+FFFD.
  const size_t len = base::DecodeRune(text, pos, rune);
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return rune;
}

void AppendUtf8(std::string& out, char32_t c) {
  // Values past U+10FFFF and surrogate halves have no UTF-8 form, so they are written as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  base::AppendRune(out, c);
}

std::u32string ToUtf32(std::string_view text) {
  std::u32string out;
  size_t pos = 0;
  while (pos < text.size()) out += DecodeUtf8(text, pos);
  return out;
}

std::string ToUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) AppendUtf8(out, c);
  return out;
}

size_t CsiLength(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != '\x1b' || text[pos + 1] != '[') {
    return 0;
  }
  size_t end = pos + 2;
  while (end < text.size()) {
    // end is already past b, so end - pos counts the final byte; "\x1b[31m" at 0 returns 5.
    const auto b = static_cast<unsigned char>(text[end++]);
    if (b >= 0x40 && b <= 0x7E) return end - pos;
    // A byte that cannot be part of the sequence ends it unfinished.
    if (b < 0x20 || b > 0x3F) return end - 1 - pos;
  }
  return end - pos;
}

}  // namespace quorvale::tui
