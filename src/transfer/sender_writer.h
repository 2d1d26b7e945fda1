// The sender's buffered writer over the connection. Small messages gather in
// one buffer; a FileData frame that does not fit goes out in a single write
// of its own (header and content together), so large files cost one write
// per chunk and no copy. At the end of each file the buffer goes out only
// once a batch has gathered or its oldest byte has waited long enough, so
// that many small files share one write (whole TLS records, few packets)
// instead of costing a write each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/io.h"
#include "base/time.h"

namespace quorvale::transfer {

struct SenderBatch {
  // A file boundary writes the buffer out from this many bytes on.
  size_t bytes = 262144;
  // ... or when its oldest byte has waited this long. Zero: every boundary.
  base::Duration max_delay = std::chrono::milliseconds(20);
};

class SenderWriter : public base::Writer {
 public:
  static constexpr size_t kDefaultSize = 1048576;

  explicit SenderWriter(base::Writer& out, size_t size = kDefaultSize, SenderBatch batch = {});

  // Buffers `buf`; a full buffer is written out first. After a failure every
  // call returns that failure.
  base::Result<size_t> Write(base::ConstBytes buf) override;
  // `frame` is kFileDataHeaderSize free bytes followed by the content; the
  // header is filled in place.
  base::Status WriteFileData(base::Bytes frame);
  // Writes out everything buffered.
  base::Status Flush();
  // The stream is between two files: writes out the buffer when the batch
  // is full or has waited long enough, else keeps it for the next files.
  base::Status FileBoundary();
  size_t Buffered() const { return used_; }

 private:
  base::Status WriteOut(base::ConstBytes buf);
  // Copies into the buffer, noting when it stops being empty.
  void Append(const uint8_t* data, size_t n);

  base::Writer& out_;
  std::vector<uint8_t> buf_;
  const SenderBatch batch_;
  size_t used_ = 0;
  base::TimePoint oldest_{};  // when the buffered bytes began to gather
  std::optional<base::Error> err_;
};

}  // namespace quorvale::transfer
