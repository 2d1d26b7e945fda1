// UTF-8 encoding and decoding of single code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvale::base {

// Appends the UTF-8 encoding of r (which the caller keeps valid).
void AppendRune(std::string& out, uint32_t r);

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid
// (overlong, a surrogate, past U+10FFFF, or cut short).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);

// Unicode white space: what a Unicode-aware trim removes.
bool IsUnicodeSpace(uint32_t rune);

// The text without white space at both ends; a malformed byte is never
// taken for white space.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace quorvale::base
