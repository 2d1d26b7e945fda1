// CRC-32 (IEEE 802.3, the polynomial of zlib and gzip) for file content.
#pragma once

#include <cstdint>
#include <span>

namespace quorvale::protocol {

// Continues the checksum `prev` over `data`; start from 0. Crc32(0, {}) == 0,
// and Crc32(Crc32(0, a), b) == Crc32(0, a + b).
uint32_t Crc32(uint32_t prev, std::span<const uint8_t> data);

}  // namespace quorvale::protocol
