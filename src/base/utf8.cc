/*
 * Encodes and decodes single UTF-8 code points and trims Unicode white space; TrimUnicodeSpace
 * walks the text with DecodeRune and tests each decoded rune with IsUnicodeSpace.
 */
#include "base/utf8.h"

namespace quorvale::base {

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // Two bytes cover U+0080..U+07FF: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  // b(0) reads s[i] unchecked, so i must be below s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(k) & 0x3F);
  }
  // An overlong form fails here: C0 A0 decodes to 0x20, below the two-byte minimum 0x80.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool IsUnicodeSpace(uint32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    uint32_t rune = 0;
    const size_t len = DecodeRune(text, pos, rune);
    if (len != 0 && IsUnicodeSpace(rune)) {
      pos += len;
      continue;
    }
    // An undecodable byte advances by one and counts as text, so it is kept and never trimmed.
    const size_t step = len != 0 ? len : 1;
    if (begin == text.size()) begin = pos;
    end = pos + step;
    pos += step;
  }
  // With no non-space byte, begin stays at size() and end at 0, giving an empty view.
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace quorvale::base
