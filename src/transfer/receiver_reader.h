// The receiver's buffered view of the connection: message headers are read
// from the buffer, and file content is written to disk straight out of it.
#pragma once

#include <cstddef>
#include <vector>

#include "base/io.h"

namespace quorvale::transfer {

inline constexpr size_t kReceiveBufferSize = 1048576;

class BufferedReader : public base::Reader {
 public:
  explicit BufferedReader(base::Reader& src, size_t size = kReceiveBufferSize);

  base::Result<size_t> Read(base::Bytes buf) override;

  // The next min(want, buffer size) bytes, waiting for the stream until they
  // are all buffered. They stay in the buffer until Discard.
  base::Result<base::ConstBytes> Peek(size_t want);
  void Discard(size_t n) { r_ += n; }

  // Fills all of `dst`: the buffered bytes first, the rest read straight
  // into it, so that file content is copied once between the connection and
  // the disk.
  base::Status ReadContent(base::Bytes dst);

  size_t buffered() const { return w_ - r_; }

 private:
  base::Reader& src_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;  // next byte to hand out
  size_t w_ = 0;  // end of the buffered bytes
};

}  // namespace quorvale::transfer
