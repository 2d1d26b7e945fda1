/*
 * Turns a path received from elsewhere into a relative "/"-separated path. First each of < > : " |
 * ? * becomes "_". Then the path is split on "/" and each piece is cleaned on its own: control
 * bytes removed, edges trimmed, and "_" appended to device names such as CON or COM1. Pieces that
 * end up empty are dropped.
 */
#include "transfer/sanitize.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace quorvale::transfer {
namespace {

bool IsReservedName(std::string_view segment) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  // Only the part before the first dot decides, compared in ASCII upper case, so "nul.tar.gz" has
  // the stem "NUL" and is reserved.
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto name : kPlain) {
    if (stem == name) return true;
  }
  // Four characters with a digit from 1 to 9 last: "COM1" and "lpt9" match, but "COM10" and "LPT0"
  // do not.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

std::string CleanSegment(std::string_view raw) {
  std::string kept;
  kept.reserve(raw.size());
  for (char c : raw) {
    if (static_cast<uint8_t>(c) >= 32) kept.push_back(c);
  }
  std::string_view seg = base::TrimUnicodeSpace(kept);
  while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
  // Dots and spaces are stripped from the end after the trim, so "name . ." becomes "name", while
  // ".", ". ." and "..." become empty.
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
    // Skipping empty pieces is what removes leading, trailing and doubled slashes.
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
