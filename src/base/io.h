// Byte streams: the interfaces that sockets, TLS streams, files and test
// fakes implement, and the loops that read or write a whole buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace quorvale::base {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buf` (when it is not empty); the end of the
  // stream is the error ErrEOF, never a zero count.
  virtual Result<size_t> Read(Bytes buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `buf` or fails; the count says how much went out.
  virtual Result<size_t> Write(ConstBytes buf) = 0;
};

class ReadWriter : public Reader, public Writer {};

// Fills `buf` completely. ErrEOF when the stream ended before the first byte,
// ErrUnexpectedEOF when it ended in the middle.
Status ReadFull(Reader& r, Bytes buf);
// Writes all of `buf`.
Status WriteAll(Writer& w, ConstBytes buf);

}  // namespace quorvale::base
