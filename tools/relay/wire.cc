/*
 * Handles control frames with a 4-byte big-endian length prefix. AppendFrame writes a frame, and
 * ParseFrame reads one from buffered bytes.
 */
#include "wire.h"

#include <cstdint>

#include "relay/frame.h"

namespace quorvale::relayserver {

void AppendFrame(std::string& out, std::string_view payload) {
  uint32_t len = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(len >> 24));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.append(payload);
}

ParseResult ParseFrame(std::string_view buf) {
  size_t start = 0;
  while (start < buf.size() && static_cast<uint8_t>(buf[start]) == relay::kKeepAliveByte) ++start;
  ParseResult r;
  // A buffer holding only keep-alive bytes yields kNeedMore with consumed 0.
  if (buf.size() - start < 4) return r;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf[start + i])); };
  uint32_t len = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // A zero or oversized length is reported before the payload arrives.
  if (len == 0 || len > relay::kMaxFramePayload) {
    r.status = ParseStatus::kBadLength;
    r.length = len;
    return r;
  }
  // For example, length 10 with 7 payload bytes buffered still returns kNeedMore.
  if (buf.size() - start - 4 < len) return r;
  r.status = ParseStatus::kFrame;
  r.consumed = start + 4 + len;
  r.payload = buf.substr(start + 4, len);
  return r;
}

}  // namespace quorvale::relayserver
