/*
 * Encodes and decodes the big-endian integers and u16-length strings of transfer messages. It
 * reads straight from a Reader, from a fixed buffer, or from a stream through a reusable window.
 * Decoder fields go through Fixed or Take, which call Fill to top the window up and Short to
 * choose the error when bytes run out. The first stream error is kept in source_error_ and ends
 * all later reading. Spans returned by Take become invalid once a later Fill moves or replaces the
 * window.
 */
#include "protocol/wire_io.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace quorvale::protocol {

using base::Fail;
using base::Result;
using base::Status;

namespace {

template <class T, size_t N>
Result<T> ReadBig(base::Reader& r) {
  uint8_t b[N];
  if (auto st = base::ReadFull(r, b); !st) return Fail(st.error());
  uint64_t v = 0;
  // Most significant byte first: bytes 01 02 with N = 2 give 0x0102 = 258. For the signed types
  // the final cast reinterprets the top bit, so ff ff ff fe read as int32 is -2.
  for (size_t i = 0; i < N; ++i) v = (v << 8) | b[i];
  return static_cast<T>(v);
}

uint64_t Big(base::ConstBytes b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

Result<uint8_t> ReadU8(base::Reader& r) { return ReadBig<uint8_t, 1>(r); }
Result<uint16_t> ReadU16(base::Reader& r) { return ReadBig<uint16_t, 2>(r); }
Result<uint32_t> ReadU32(base::Reader& r) { return ReadBig<uint32_t, 4>(r); }
Result<int32_t> ReadI32(base::Reader& r) { return ReadBig<int32_t, 4>(r); }
Result<int64_t> ReadI64(base::Reader& r) { return ReadBig<int64_t, 8>(r); }

Result<std::string> readString(base::Reader& r) {
  auto n = ReadU16(r);
  if (!n) return Fail(n.error());
  std::string s(*n, '\0');  // at most 65535 bytes
  if (*n > 0) {
    auto st = base::ReadFull(r, {reinterpret_cast<uint8_t*>(s.data()), s.size()});
    if (!st) {
      // The length arrived, so the string has begun: a clean end here is
      // still a cut message.
      if (st.error().Is(base::ErrEOF)) return Fail(base::ErrUnexpectedEOF);
      return Fail(st.error());
    }
  }
  return s;
}

base::Error Cut(const base::Error& e) { return e.Is(base::ErrEOF) ? base::ErrUnexpectedEOF : e; }

void Encoder::U16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void Encoder::U32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
}

void Encoder::I64(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(u >> shift));
}

Status Encoder::String(std::string_view s) {
  if (s.size() > 0xFFFF) {
    return Fail(base::Errorf("string too long for the wire: %d bytes (limit 65535)", s.size()));
  }
  U16(static_cast<uint16_t>(s.size()));
  Raw({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return base::Ok();
}

namespace {
// First window of a streaming decoder; it grows to twice the longest field
// asked for, so that a refill always has room behind a kept part.
constexpr size_t kFirstWindow = 32 << 10;
}  // namespace

Decoder::Decoder(base::Reader& source) : source_(&source) {}

void Decoder::Fill(size_t n) {
  if (!source_ || buffered() >= n || source_error_) return;
  // Keep the unread bytes at the front, then read behind them.
  const size_t kept = buffered();
  // Fill runs only when fewer than n bytes are kept, so a window of twice n always leaves at least
  // n + 1 free bytes behind them. For n = 65535 the window becomes 131070 bytes instead of 32768.
  const size_t want = std::max(kFirstWindow, 2 * n);
  if (window_size_ < want) {
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(want);
    // The copy has to come before window_ is replaced, because data_ still views the old window,
    // which the move frees.
    if (kept > 0) std::memcpy(bigger.get(), data_.data() + pos_, kept);
    window_ = std::move(bigger);
    window_size_ = want;
  } else if (kept > 0) {
    std::memmove(window_.get(), data_.data() + pos_, kept);
  }
  const base::Bytes window(window_.get(), window_size_);
  size_t filled = kept;
  while (filled < n) {
    // One Read may fill the whole free part of the window, so a call can buffer far more than n. A
    // failure is kept, and it leaves whatever already arrived readable.
    auto got = source_->Read(window.subspan(filled));
    if (!got) {
      source_error_ = got.error();
      break;
    }
    filled += *got;
  }
  data_ = window.first(filled);
  pos_ = 0;
}

base::Error Decoder::Short(bool started) const {
  // A non-EOF stream error, such as a timeout, is reported unchanged. Otherwise the shortage is
  // ErrEOF when the field had not begun and ErrUnexpectedEOF when it had.
  if (source_error_ && !source_error_->Is(base::ErrEOF)) return *source_error_;
  return started ? base::ErrUnexpectedEOF : base::ErrEOF;
}

Result<base::ConstBytes> Decoder::Fixed(size_t n) {
  Fill(n);
  // Only an empty buffer is a clean end before the field; a partial field falls through to Take,
  // which reports it as cut. A buffer-only decoder never fills, so here this is simply the end of
  // its data.
  if (buffered() == 0 && n > 0) return Fail(Short(false));
  return Take(n);
}

Result<base::ConstBytes> Decoder::Take(size_t n) {
  if (source_ && n > kMaxTake) return Fail(base::Errorf("field of %d bytes too long", n));
  Fill(n);
  if (buffered() < n) {
    // A cut field consumes the rest of the buffer, so a later call finds nothing and reports an
    // end instead of parsing from the middle of the field.
    pos_ = data_.size();
    return Fail(Short(true));
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Status Decoder::Append(size_t n, std::vector<uint8_t>* out) {
  while (n > 0) {
    // Asking for at most kMaxTake per round keeps the window bounded however large n is. Running
    // dry is always a cut, even in the first round, because the length that led here has already
    // been read.
    Fill(std::min(n, kMaxTake));
    const size_t k = std::min(n, buffered());
    if (k == 0) return Fail(Short(true));
    if (out) out->insert(out->end(), data_.begin() + pos_, data_.begin() + pos_ + k);
    pos_ += k;
    n -= k;
  }
  return base::Ok();
}

Result<uint8_t> Decoder::U8() {
  auto b = Fixed(1);
  if (!b) return Fail(b.error());
  return (*b)[0];
}

Result<uint16_t> Decoder::U16() {
  auto b = Fixed(2);
  if (!b) return Fail(b.error());
  return static_cast<uint16_t>(Big(*b));
}

Result<uint32_t> Decoder::U32() {
  auto b = Fixed(4);
  if (!b) return Fail(b.error());
  return static_cast<uint32_t>(Big(*b));
}

Result<int32_t> Decoder::I32() {
  auto v = U32();
  if (!v) return Fail(v.error());
  return static_cast<int32_t>(*v);
}

Result<int64_t> Decoder::I64() {
  auto b = Fixed(8);
  if (!b) return Fail(b.error());
  return static_cast<int64_t>(Big(*b));
}

Result<std::string> Decoder::String() {
  auto n = U16();
  if (!n) return Fail(n.error());
  // A zero length returns an empty span without touching the stream, since Fill returns at once
  // when no bytes are needed.
  auto b = Take(*n);
  if (!b) return Fail(b.error());
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

}  // namespace quorvale::protocol
