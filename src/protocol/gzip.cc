/*
 * Writes and reads gzip streams with ISA-L. GzipCompress deflates one buffer into a single gzip
 * member appended to a vector. GzipReader walks a buffer member by member: ParseHeader measures
 * each header, ISA-L inflates the deflate body and checks its CRC-32 and size trailer, and the
 * bytes it leaves unused become the start of the next member. The reader keeps its position,
 * output total and first failure across Read calls, and Finish and GzipDecompress are both loops
 * over Read.
 */
#include "protocol/gzip.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "protocol/crc32.h"

namespace quorvale::protocol {

namespace {

// Go-compatible texts, so peers' logs and ours read alike.
const base::Error& ErrHeader() {
  static const base::Error e("gzip: invalid header");
  return e;
}
const base::Error& ErrChecksum() {
  static const base::Error e("gzip: invalid checksum");
  return e;
}

constexpr uint8_t kFlagHCRC = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;

// Output grows by at most this much per step, so memory follows what the
// stream actually produces.
constexpr size_t kMaxGrowStep = 8u << 20;

using HeaderResult = tl::expected<size_t, base::Error>;

// Parses one member header at data[0..]; returns its length.
HeaderResult ParseHeader(base::ConstBytes data) {
  // An empty rest is ErrEOF, and one shorter than the 10-byte fixed header is ErrUnexpectedEOF;
  // Read records either as a header failure, so input holding no member at all fails.
  if (data.empty()) return tl::unexpected(base::ErrEOF);
  if (data.size() < 10) return tl::unexpected(base::ErrUnexpectedEOF);
  if (data[0] != 0x1f || data[1] != 0x8b || data[2] != 8) return tl::unexpected(ErrHeader());
  const uint8_t flags = data[3];
  if (flags & kFlagReserved) return tl::unexpected(ErrHeader());
  size_t pos = 10;
  if (flags & kFlagExtra) {
    if (data.size() < pos + 2) return tl::unexpected(base::ErrUnexpectedEOF);
    // XLEN is little-endian: bytes 3, 0 give a 3-byte extra field.
    const size_t xlen = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    if (data.size() - pos < xlen) return tl::unexpected(base::ErrUnexpectedEOF);
    pos += xlen;
  }
  // File name first and then comment, each NUL-terminated when its flag is set; a missing NUL
  // means the header runs past the data.
  for (uint8_t f : {kFlagName, kFlagComment}) {
    if (!(flags & f)) continue;
    auto rest = data.subspan(pos);
    auto nul = std::find(rest.begin(), rest.end(), uint8_t{0});
    if (nul == rest.end()) return tl::unexpected(base::ErrUnexpectedEOF);
    pos += static_cast<size_t>(nul - rest.begin()) + 1;
  }
  if (flags & kFlagHCRC) {
    if (data.size() < pos + 2) return tl::unexpected(base::ErrUnexpectedEOF);
    const uint16_t want = data[pos] | (data[pos + 1] << 8);
    // The header CRC is the low 16 bits of CRC-32 over every header byte before it.
    if ((Crc32(0, data.first(pos)) & 0xFFFF) != want) return tl::unexpected(ErrHeader());
    pos += 2;
  }
  return pos;
}

}  // namespace

base::Status GzipCompress(base::ConstBytes data, std::vector<uint8_t>& out) {
  // ISA-L level 1 measured fastest of zlib, libdeflate and ISA-L for this.
  // Zeroed first: isal_deflate_init leaves parts of the level-1 state alone,
  // and stack garbage there corrupts the output.
  auto owned = std::make_unique<isal_zstream>();
  isal_zstream& stream = *owned;
  isal_deflate_init(&stream);
  auto level_buf = std::make_unique<uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
  stream.level = 1;
  stream.level_buf = level_buf.get();
  stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream.gzip_flag = IGZIP_GZIP;
  stream.flush = NO_FLUSH;

  size_t in_pos = 0;
  // Output is appended after whatever out already holds; start lets a failure shrink out back to
  // exactly that.
  const size_t start = out.size();
  size_t produced = 0;
  while (true) {
    if (stream.avail_in == 0 && in_pos < data.size()) {
      // ISA-L counts input in 32 bits, so input goes in as slices of at most 1 GiB, a new one only
      // when the last is used up.
      const size_t n = std::min<size_t>(data.size() - in_pos, 1u << 30);
      stream.next_in = const_cast<uint8_t*>(data.data() + in_pos);
      stream.avail_in = static_cast<uint32_t>(n);
      in_pos += n;
    }
    // Set only once the last slice is in, so ISA-L writes the final block and trailer then; empty
    // input is flagged at once and still yields a whole member.
    stream.end_of_stream = (in_pos == data.size()) ? 1 : 0;
    // Room per call is half the input, kept between 64 KiB and 8 MiB: 5 MiB of input gives 2.5 MiB
    // steps, and 2 KiB gives 64 KiB.
    const size_t step = std::clamp<size_t>(data.size() / 2, 64 << 10, kMaxGrowStep);
    out.resize(start + produced + step);
    stream.next_out = out.data() + start + produced;
    stream.avail_out = static_cast<uint32_t>(step);
    const int rc = isal_deflate(&stream);
    produced += step - stream.avail_out;
    if (rc != COMP_OK) {
      out.resize(start);
      return base::Fail(base::Errorf("gzip compress: isa-l error %d", rc));
    }
    // ZSTATE_END comes after the trailer, so the loop runs until the member is complete, however
    // many steps that takes.
    if (stream.internal_state.state == ZSTATE_END) break;
  }
  out.resize(start + produced);
  return base::Ok();
}

GzipReader::GzipReader(base::ConstBytes data, size_t max_output)
    : data_(data), max_output_(max_output) {}

GzipReader::~GzipReader() = default;

base::Error GzipReader::Failed(GzipFailure where, base::Error e) {
  failure_ = GzipError{where, e};
  return e;
}

base::Result<size_t> GzipReader::Read(base::Bytes buf) {
  if (failure_) return base::Fail(failure_->error);
  if (buf.empty()) return size_t{0};
  while (true) {
    if (!member_) {
      // A clean end is only possible after at least one whole member.
      if (!first_member_ && pos_ == data_.size()) return base::Fail(base::ErrEOF);
      auto hdr = ParseHeader(data_.subspan(pos_));
      if (!hdr) return base::Fail(Failed(GzipFailure::kHeader, hdr.error()));
      first_member_ = false;
      pos_ += *hdr;
      member_ = std::make_unique<inflate_state>();
      isal_inflate_init(member_.get());
      // Raw deflate with the gzip trailer (CRC-32 and size) verified.
      member_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    }
    inflate_state& st = *member_;
    // pos_ moves past the whole slice handed over; whatever the inflater leaves of it is given
    // back when the member ends.
    if (st.avail_in == 0 && pos_ < data_.size()) {
      const size_t n = std::min<size_t>(data_.size() - pos_, 1u << 30);
      st.next_in = const_cast<uint8_t*>(data_.data() + pos_);
      st.avail_in = static_cast<uint32_t>(n);
      pos_ += n;
    }
    const uint32_t in_before = st.avail_in;
    // One byte past the limit tells "exactly at the limit" from "beyond".
    const size_t room = std::min({buf.size(), max_output_ + 1 - produced_, size_t{1} << 30});
    st.next_out = buf.data();
    st.avail_out = static_cast<uint32_t>(room);
    const int rc = isal_inflate(&st);
    const size_t n = room - st.avail_out;
    produced_ += n;
    if (produced_ > max_output_) {
      return base::Fail(Failed(GzipFailure::kBody,
                               base::Errorf("decompressed data exceeds %d bytes", max_output_)));
    }
    if (rc == ISAL_INCORRECT_CHECKSUM) return base::Fail(Failed(GzipFailure::kBody, ErrChecksum()));
    if (rc < 0) return base::Fail(Failed(GzipFailure::kBody, base::Error("flate: corrupt input")));
    if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT && rc != ISAL_OUT_OVERFLOW) {
      return base::Fail(Failed(GzipFailure::kBody, base::Errorf("flate: unexpected state %d", rc)));
    }
    if (st.block_state == ISAL_BLOCK_FINISH) {
      // Bytes the inflater did not use belong to the next member.
      pos_ -= st.avail_in;
      member_.reset();
    } else if (n == 0 && pos_ == data_.size() && st.avail_in == in_before) {
      // No input left and no progress made: the stream was cut short.
      return base::Fail(Failed(GzipFailure::kBody, base::ErrUnexpectedEOF));
    }
    // A member end with no new bytes loops on to the next header, or to the clean ErrEOF once the
    // data is used up; a call returns 0 only for an empty buffer.
    if (n > 0) return n;
  }
}

base::Status GzipReader::Finish() {
  uint8_t sink[16 << 10];
  while (true) {
    auto n = Read(sink);
    // Read fails only at the end: a recorded failure is returned, and a clean ErrEOF becomes
    // success.
    if (!n) return failure_ ? base::Fail(n.error()) : base::Ok();
  }
}

tl::expected<std::vector<uint8_t>, GzipError> GzipDecompress(base::ConstBytes data,
                                                             size_t max_output) {
  GzipReader in(data, max_output);
  std::vector<uint8_t> out;
  while (true) {
    const size_t used = out.size();
    // The next Read gets as much room as is already filled, at least 64 KiB and at most 8 MiB: 64
    // KiB, 64 KiB, 128 KiB, 256 KiB and so on, then 8 MiB at a time.
    out.resize(used + std::min(std::max<size_t>(used, 64 << 10), kMaxGrowStep));
    auto n = in.Read(base::Bytes(out).subspan(used));
    if (!n) {
      if (in.failure()) return tl::unexpected(*in.failure());
      out.resize(used);
      return out;
    }
    out.resize(used + *n);
  }
}

}  // namespace quorvale::protocol
