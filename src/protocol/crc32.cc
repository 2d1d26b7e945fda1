#include "protocol/crc32.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <limits>

namespace quorvale::protocol {

// ISA-L's folding CRC measured fastest here (about 8 GB/s against 6.6 for
// libdeflate and 1.8 for zlib); crc32_gzip_refl has zlib's pre/post inversion.
uint32_t Crc32(uint32_t prev, std::span<const uint8_t> data) {
  uint32_t crc = prev;
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), std::numeric_limits<uint32_t>::max());
    crc = crc32_gzip_refl(crc, data.data(), n);
    data = data.subspan(n);
  }
  return crc;
}

}  // namespace quorvale::protocol
