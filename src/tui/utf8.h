// UTF-8 decoding and encoding for the widgets, and the escape sequences
// their text may carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvale::tui {

// The character at text[pos], advancing pos past it; a malformed byte is
// read as U+FFFD and skipped on its own.
char32_t DecodeUtf8(std::string_view text, size_t& pos);
void AppendUtf8(std::string& out, char32_t c);

std::u32string ToUtf32(std::string_view text);
std::string ToUtf8(std::u32string_view text);

// The length of the CSI escape sequence (ESC '[' parameters, final byte
// 0x40–0x7E) starting at text[pos], or 0 when none starts there. An
// unfinished sequence runs to the end of the text.
size_t CsiLength(std::string_view text, size_t pos);

}  // namespace quorvale::tui
