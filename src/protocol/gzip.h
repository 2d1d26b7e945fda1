// gzip streams (RFC 1952) for the compressed envelopes of the manifest and
// its acknowledgement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/io.h"
#include "base/result.h"

struct inflate_state;  // ISA-L's inflater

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

// Inflates every gzip member of `data` on demand: each Read hands out the
// next decompressed bytes, so a large record never has to be held whole.
// More than `max_output` bytes in all is a failure. After a failed Read,
// failure() tells a broken stream from its clean end (ErrEOF, no failure).
class GzipReader : public base::Reader {
 public:
  GzipReader(base::ConstBytes data, size_t max_output);
  ~GzipReader() override;

  base::Result<size_t> Read(base::Bytes buf) override;
  // Inflates and drops the rest of the stream, so that it is checked to its
  // end (trailer checksums, further members).
  base::Status Finish();

  const std::optional<GzipError>& failure() const { return failure_; }

 private:
  base::Error Failed(GzipFailure where, base::Error e);

  base::ConstBytes data_;
  size_t max_output_;
  size_t pos_ = 0;       // next unread byte of data_
  size_t produced_ = 0;  // decompressed bytes handed out so far
  bool first_member_ = true;
  std::unique_ptr<inflate_state> member_;  // null between members
  std::optional<GzipError> failure_;
};

// Decompresses every gzip member of `data`. The output grows as data is
// produced and never beyond `max_output` bytes.
tl::expected<std::vector<uint8_t>, GzipError> GzipDecompress(base::ConstBytes data,
                                                             size_t max_output);

}  // namespace quorvale::protocol
