/*
 * Writes and reads the relay's length-prefixed control frames. writeFrame puts the 4-byte
 * big-endian length and the payload in one buffer for WriteAll. readFrame skips keep-alive bytes,
 * reads the rest of the header, checks the length, then reads exactly that many payload bytes. The
 * one-argument readFrame discards the started flag.
 */
#include "relay/frame.h"

#include <array>

#include "base/format.h"

namespace quorvale::relay {

base::Status writeFrame(base::Writer& w, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) {
    return base::Fail(base::Errorf("frame too large: %d > %d", payload.size(), kMaxFramePayload));
  }
  // One write: header and payload leave in the same segment.
  std::string buf;
  buf.reserve(4 + payload.size());
  // The size check above bounds the size by 4096, so the cast loses nothing; 300 goes out as 00 00
  // 01 2C.
  uint32_t len = static_cast<uint32_t>(payload.size());
  buf.push_back(static_cast<char>(len >> 24));
  buf.push_back(static_cast<char>(len >> 16));
  buf.push_back(static_cast<char>(len >> 8));
  buf.push_back(static_cast<char>(len));
  buf.append(payload);
  return base::WriteAll(w,
                        base::ConstBytes(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
}

base::Result<std::string> readFrame(base::Reader& r) {
  bool started = false;
  return readFrame(r, &started);
}

base::Result<std::string> readFrame(base::Reader& r, bool* started) {
  *started = false;
  std::array<uint8_t, 4> head{};
  // Byte by byte until the frame starts, so nothing past the frame is taken.
  do {
    if (auto st = base::ReadFull(r, base::Bytes(head.data(), 1)); !st)
      return base::Fail(st.error());
  } while (head[0] == kKeepAliveByte);
  *started = true;
  if (auto st = base::ReadFull(r, base::Bytes(head.data() + 1, 3)); !st) {
    return base::Fail(st.error());
  }
  uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) |
                 uint32_t{head[3]};
  if (len == 0 || len > kMaxFramePayload) {
    return base::Fail(base::Errorf("invalid frame length: %d", len));
  }
  std::string payload(len, '\0');
  if (auto st = base::ReadFull(r, base::Bytes(reinterpret_cast<uint8_t*>(payload.data()), len));
      !st) {
    return base::Fail(st.error());
  }
  return payload;
}

}  // namespace quorvale::relay
