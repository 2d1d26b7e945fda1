// The relay's side of the control frames, on non-blocking sockets: frames are
// cut out of whatever bytes have arrived so far and built into output buffers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvale::relayserver {

// Appends the 4-byte big-endian length and the payload.
void AppendFrame(std::string& out, std::string_view payload);

enum class ParseStatus { kNeedMore, kFrame, kBadLength };

struct ParseResult {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t consumed = 0;  // bytes to drop from the buffer (kFrame only)
  std::string_view payload;
  unsigned long length = 0;  // the length read (kBadLength only)
};

// Looks for one complete frame at the start of `buf`; keep-alive bytes before
// it are skipped. The payload view points into `buf`.
ParseResult ParseFrame(std::string_view buf);

}  // namespace quorvale::relayserver
