#include "transfer/sanitize.h"

#include <array>
#include <cstdint>

namespace quorvale::transfer {
namespace {

// Decodes the UTF-8 code point starting at s[i]; returns its length, or 0 for
// an invalid sequence (which never counts as white space).
size_t DecodeAt(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  *cp = v;
  return len;
}

// Unicode white space (the characters a Unicode-aware trim removes).
bool IsSpace(char32_t c) {
  switch (c) {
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space code point that ends at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t cp;
    if (DecodeAt(s, end - len, &cp) == len) return IsSpace(cp) ? len : 0;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t len = DecodeAt(s, begin, &cp);
    if (len == 0 || !IsSpace(cp)) break;
    begin += len;
  }
  s.remove_prefix(begin);
  while (!s.empty()) {
    size_t len = SpaceBefore(s, s.size());
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

bool IsReservedName(std::string_view segment) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto name : kPlain) {
    if (stem == name) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

std::string CleanSegment(std::string_view raw) {
  std::string kept;
  kept.reserve(raw.size());
  for (char c : raw) {
    if (static_cast<uint8_t>(c) >= 32) kept.push_back(c);
  }
  std::string_view seg = TrimSpace(kept);
  while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
  if (seg.empty() || seg == "..") return {};
  std::string out(seg);
  if (IsReservedName(out)) out.push_back('_');
  return out;
}

}  // namespace

std::string sanitizeWindowsPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string sanitizePath(std::string_view path) {
  std::string replaced = sanitizeWindowsPath(path);
  std::string out;
  std::string_view rest = replaced;
  for (;;) {
    size_t slash = rest.find('/');
    std::string seg = CleanSegment(rest.substr(0, slash));
    if (!seg.empty()) {
      if (!out.empty()) out.push_back('/');
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace quorvale::transfer
