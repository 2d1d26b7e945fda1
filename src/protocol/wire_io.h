// Big-endian fields and u16-length strings over byte streams, the building
// blocks of every transfer message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace quorvale::protocol {

// Reading fixed-width fields straight from a stream. End of stream before
// the first byte is ErrEOF, in the middle ErrUnexpectedEOF.
base::Result<uint8_t> ReadU8(base::Reader& r);
base::Result<uint16_t> ReadU16(base::Reader& r);
base::Result<uint32_t> ReadU32(base::Reader& r);
base::Result<int32_t> ReadI32(base::Reader& r);
base::Result<int64_t> ReadI64(base::Reader& r);
// A u16 length, then that many bytes.
base::Result<std::string> readString(base::Reader& r);
// Inside a message a clean end of stream is still a cut message.
base::Error Cut(const base::Error& e);

// Appends fields to a byte buffer; messages are encoded whole and written
// with one Write.
class Encoder {
 public:
  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void I64(int64_t v);
  void Raw(base::ConstBytes bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // Fails for strings longer than 65535 bytes: truncating a path would
  // silently send the wrong name.
  base::Status String(std::string_view s);
  void Reserve(size_t n) { buf_.reserve(n); }

  base::ConstBytes bytes() const { return {buf_.data(), buf_.size()}; }
  std::vector<uint8_t>& buffer() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// Parses fields out of a byte buffer, or out of a stream (an inflating
// reader) through a small window. Running out of bytes gives ErrEOF before a
// field, ErrUnexpectedEOF inside one; a failing stream gives its own error.
class Decoder {
 public:
  explicit Decoder(base::ConstBytes data) : data_(data) {}
  // Pulls bytes from `source` only as fields need them.
  explicit Decoder(base::Reader& source);

  base::Result<uint8_t> U8();
  base::Result<uint16_t> U16();
  base::Result<uint32_t> U32();
  base::Result<int32_t> I32();
  base::Result<int64_t> I64();
  base::Result<std::string> String();
  // The next `n` bytes, without copying; valid until the next call. From a
  // stream `n` may be at most kMaxTake.
  base::Result<base::ConstBytes> Take(size_t n);
  // Appends the next `n` bytes to `out` (drops them when it is null); `out`
  // grows only as they arrive.
  base::Status Append(size_t n, std::vector<uint8_t>* out);

  // Longest Take from a stream: a whole string fits.
  static constexpr size_t kMaxTake = 0xFFFF;

 private:
  size_t buffered() const { return data_.size() - pos_; }
  // From a stream: tops the window up to at least `n` unread bytes, or to
  // what is left when the stream ends first.
  void Fill(size_t n);
  // The error for a field that found fewer bytes than it needs.
  base::Error Short(bool started) const;
  base::Result<base::ConstBytes> Fixed(size_t n);

  base::ConstBytes data_;
  size_t pos_ = 0;
  base::Reader* source_ = nullptr;
  std::unique_ptr<uint8_t[]> window_;  // data_ views its filled part
  size_t window_size_ = 0;
  std::optional<base::Error> source_error_;  // why the stream stopped, ErrEOF included
};

}  // namespace quorvale::protocol
