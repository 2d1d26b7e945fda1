// Control frames of the relay protocol: a 4-byte big-endian length and an
// ASCII payload. Between frames the relay may send single keep-alive bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace quorvale::relay {

inline constexpr size_t kMaxFramePayload = 4096;
inline constexpr uint8_t kKeepAliveByte = 0x01;

// Refuses payloads above kMaxFramePayload without writing anything.
base::Status writeFrame(base::Writer& w, std::string_view payload);

// Reads exactly one frame and nothing after it: the TLS handshake follows on
// the same stream once the pair is made. Keep-alive bytes at the frame start
// are skipped. Read errors are returned unchanged.
base::Result<std::string> readFrame(base::Reader& r);

// The same; on failure `*started` tells whether the frame itself had begun
// (a byte past the keep-alive bytes was taken). The stream is then out of
// step: a later read would take payload bytes for a length.
base::Result<std::string> readFrame(base::Reader& r, bool* started);

}  // namespace quorvale::relay
