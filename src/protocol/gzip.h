// gzip streams (RFC 1952) for the compressed envelopes of the manifest and
// its acknowledgement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace quorvale::protocol {

// Compresses `data` into one gzip member at the fastest level, appending to
// `out` (so a caller can leave room for a header in front).
base::Status GzipCompress(base::ConstBytes data, std::vector<uint8_t>& out);

// Where decompression failed: in a member header (wrapped by callers as
// "gzip decompress ...") or in the compressed data ("read decompressed ...").
enum class GzipFailure { kHeader, kBody };

struct GzipError {
  GzipFailure where;
  base::Error error;
};

// Decompresses every gzip member of `data`. The output grows as data is
// produced and never beyond `max_output` bytes.
tl::expected<std::vector<uint8_t>, GzipError> GzipDecompress(base::ConstBytes data,
                                                             size_t max_output);

}  // namespace quorvale::protocol
