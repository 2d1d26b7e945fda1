// Arbitrary bytes as a gzip envelope, with a small output bound; read whole,
// then in small pieces, which must give the same bytes and the same failure.
#include <cstdlib>

#include "protocol/gzip.h"

namespace p = quorvale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = 1 << 20;
  const auto whole = p::GzipDecompress({data, size}, kLimit);

  p::GzipReader in({data, size}, kLimit);
  std::vector<uint8_t> got;
  uint8_t piece[61];
  const size_t piece_size = 1 + (size > 0 ? data[size - 1] % sizeof(piece) : 0);
  while (true) {
    auto n = in.Read({piece, piece_size});
    if (!n) break;
    got.insert(got.end(), piece, piece + *n);
  }
  if (whole.has_value() == in.failure().has_value()) std::abort();
  if (whole && got != *whole) std::abort();
  if (!whole && (whole.error().where != in.failure()->where ||
                 whole.error().error.message() != in.failure()->error.message())) {
    std::abort();
  }
  return 0;
}
