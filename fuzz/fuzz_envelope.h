// Wraps fuzz bytes as the record of a well-formed envelope, so that the
// streaming decoder sees every record shape and can be held against the
// decoder of a record already in memory.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/io.h"
#include "protocol/messages.h"

namespace quorvale::fuzz {

// Type byte, u32 length, gzip of `record` (made by another compressor than
// ours, kept from run to run so that runs stay fast).
inline std::vector<uint8_t> EnvelopeOf(uint8_t type, base::ConstBytes record) {
  static libdeflate_compressor* const compressor = libdeflate_alloc_compressor(1);
  std::vector<uint8_t> msg(5 + libdeflate_gzip_compress_bound(compressor, record.size()));
  const size_t n = libdeflate_gzip_compress(compressor, record.data(), record.size(),
                                            msg.data() + 5, msg.size() - 5);
  msg.resize(5 + n);
  msg[0] = type;
  for (int i = 0; i < 4; ++i) msg[1 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return msg;
}

// The peer's limits without the one on memory, which a record already in
// memory does not have: the rest must then agree to the error text.
inline protocol::DecodeLimits WithoutMemoryLimit() {
  protocol::DecodeLimits limits;
  limits.memory_floor = SIZE_MAX;
  return limits;
}

// The same outcome, to the error text.
template <class T>
bool SameOutcome(const base::Result<T>& a, const base::Result<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a.has_value() || a.error().message() == b.error().message();
}

}  // namespace quorvale::fuzz
