// The compressed envelopes of the manifest and its acknowledgement: writing
// them, and decoding the record inside with its memory bounded by what the
// peer actually sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "protocol/messages.h"
#include "protocol/wire_io.h"

namespace quorvale::protocol {

// Memory that building a decoded record may take. A parser charges what a
// part will cost before it allocates it; past the limit decoding stops.
class MemoryBudget {
 public:
  // `limit` bytes for a record that arrived as `compressed` bytes; `what`
  // names it in the error ("manifest").
  MemoryBudget(std::string_view what, size_t limit, size_t compressed);
  // No limit of its own: the record is in memory already and the parser's
  // caps bound what it builds from it.
  explicit MemoryBudget(std::string_view what);

  base::Status Charge(size_t bytes);

 private:
  std::string_view what_;
  size_t compressed_ = 0;
  size_t limit_;
  size_t used_ = 0;
};

// Heap bytes a std::string of `length` bytes takes beyond its own object
// (nothing while it fits inline; allocator overhead included otherwise).
size_t StringHeapCost(size_t length);

// Parses one record from `d`. Called twice: first with `build` false, to
// check every field and charge `budget` without keeping anything; then, when
// that pass succeeded, with `build` true to fill the caller's record, which
// may then reserve what the first pass proved to be there.
using RecordParser = std::function<base::Status(Decoder& d, MemoryBudget& budget, bool build)>;

// Type byte, u32 length and gzip stream of `record`, as one buffer.
base::Result<std::vector<uint8_t>> Envelope(uint8_t type, base::ConstBytes record);

// Reads an envelope body (after its type byte) and parses the record in it
// straight from the compressed bytes: the decompressed record is never held
// whole. `what` names the record in error texts ("manifest",
// "manifest ack").
base::Status ReadEnvelopeRecord(base::Reader& r, std::string_view what, const DecodeLimits& limits,
                                const RecordParser& parse);

// Parses a decompressed record that is already in memory.
base::Status DecodeRecord(base::ConstBytes data, std::string_view what, const RecordParser& parse);

}  // namespace quorvale::protocol
