#include "protocol/envelope.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/format.h"
#include "protocol/gzip.h"

namespace quorvale::protocol {

using base::ConstBytes;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// First step when reading an envelope; it then doubles as bytes arrive.
constexpr size_t kEnvelopeFirstRead = 64 << 10;

// Reads `len` bytes, growing the buffer only as they arrive so that a
// declared length costs nothing until the bytes are really there.
Result<std::vector<uint8_t>> ReadGrowing(base::Reader& r, uint32_t len) {
  std::vector<uint8_t> buf;
  size_t got = 0;
  while (got < len) {
    const size_t want = std::min<size_t>(len, std::max(got * 2, kEnvelopeFirstRead));
    buf.resize(want);
    if (auto st = base::ReadFull(r, base::Bytes(buf).subspan(got, want - got)); !st) {
      return Fail(got > 0 ? Cut(st.error()) : st.error());
    }
    got = want;
  }
  return buf;
}

base::Error GzipFailureText(std::string_view what, const GzipError& e) {
  const char* fmt =
      e.where == GzipFailure::kHeader ? "gzip decompress %s: %w" : "read decompressed %s: %w";
  return Errorf(fmt, what, e.error);
}

}  // namespace

size_t DecodeLimits::MemoryLimit(size_t compressed) const {
  if (memory_per_compressed_byte != 0 &&
      compressed > std::numeric_limits<size_t>::max() / memory_per_compressed_byte) {
    return std::numeric_limits<size_t>::max();
  }
  return std::max(memory_floor, compressed * memory_per_compressed_byte);
}

MemoryBudget::MemoryBudget(std::string_view what, size_t limit, size_t compressed)
    : what_(what), compressed_(compressed), limit_(limit) {}

MemoryBudget::MemoryBudget(std::string_view what)
    : what_(what), limit_(std::numeric_limits<size_t>::max()) {}

Status MemoryBudget::Charge(size_t bytes) {
  if (bytes > limit_ - used_) {
    return Fail(Errorf("%s needs more than %d bytes of memory (limit for %d compressed bytes)",
                       what_, limit_, compressed_));
  }
  used_ += bytes;
  return base::Ok();
}

size_t StringHeapCost(size_t length) {
  static const size_t inline_capacity = std::string().capacity();
  // glibc rounds a block up to 16 bytes and keeps 8 of its own.
  return length <= inline_capacity ? 0 : length + 1 + 8 + 15;
}

Result<std::vector<uint8_t>> Envelope(uint8_t type, ConstBytes record) {
  std::vector<uint8_t> out(5);
  if (auto st = GzipCompress(record, out); !st) return Fail(st.error());
  const size_t n = out.size() - 5;
  if (n > std::numeric_limits<uint32_t>::max())
    return Fail(Errorf("envelope too large: %d bytes", n));
  out[0] = type;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return out;
}

Status ReadEnvelopeRecord(base::Reader& r, std::string_view what, const DecodeLimits& limits,
                          const RecordParser& parse) {
  auto len = ReadU32(r);
  if (!len) return Fail(Cut(len.error()));
  if (*len > kMaxEnvelopeCompressed) {
    return Fail(
        Errorf("%s too large: %d compressed bytes (limit %d)", what, *len, kMaxEnvelopeCompressed));
  }
  auto gz = ReadGrowing(r, *len);
  if (!gz) return Fail(Cut(gz.error()));

  // First pass: the whole stream is checked and the record measured against
  // what its compressed size allows; nothing is kept.
  const size_t memory_limit = limits.MemoryLimit(gz->size());
  {
    GzipReader in(*gz, limits.max_decompressed);
    Decoder d(in);
    MemoryBudget budget(what, memory_limit, gz->size());
    auto st = parse(d, budget, false);
    // Bytes after the record are ignored, but the stream must still be whole.
    if (st) st = in.Finish();
    if (in.failure()) return Fail(GzipFailureText(what, *in.failure()));
    if (!st) return st;
  }
  // Second pass: the same bytes again, now built into storage of the size
  // the first pass found.
  GzipReader in(*gz, limits.max_decompressed);
  Decoder d(in);
  MemoryBudget budget(what, memory_limit, gz->size());
  return parse(d, budget, true);
}

Status DecodeRecord(ConstBytes data, std::string_view what, const RecordParser& parse) {
  for (bool build : {false, true}) {
    Decoder d(data);
    MemoryBudget budget(what);
    if (auto st = parse(d, budget, build); !st) return st;
  }
  return base::Ok();
}

}  // namespace quorvale::protocol
