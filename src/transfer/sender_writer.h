// The sender's buffered writer over the connection. Small messages gather in
// one buffer; a FileData frame that does not fit goes out in a single write
// of its own (header and content together), so large files cost one write
// per chunk and no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/io.h"

namespace quorvale::transfer {

class SenderWriter : public base::Writer {
 public:
  static constexpr size_t kDefaultSize = 1048576;

  explicit SenderWriter(base::Writer& out, size_t size = kDefaultSize);

  // Buffers `buf`; a full buffer is written out first. After a failure every
  // call returns that failure.
  base::Result<size_t> Write(base::ConstBytes buf) override;
  // `frame` is kFileDataHeaderSize free bytes followed by the content; the
  // header is filled in place.
  base::Status WriteFileData(base::Bytes frame);
  base::Status Flush();
  size_t Buffered() const { return used_; }

 private:
  base::Status WriteOut(base::ConstBytes buf);

  base::Writer& out_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  std::optional<base::Error> err_;
};

}  // namespace quorvale::transfer
