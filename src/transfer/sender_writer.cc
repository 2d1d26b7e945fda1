/*
 * Buffers outgoing protocol bytes in front of a base::Writer, packing small messages together and
 * passing frames too large for the free space straight through. Write and WriteFileData append
 * while there is room, and only WriteOut reaches the underlying writer. WriteOut keeps the first
 * failure in err_, and from then on every entry point returns it. FileBoundary decides whether to
 * flush or hold, using oldest_, which Append stamps when the buffer stops being empty.
 */
#include "transfer/sender_writer.h"

#include <cstring>

#include "protocol/messages.h"

namespace quorvale::transfer {

SenderWriter::SenderWriter(base::Writer& out, size_t size, SenderBatch batch)
    : out_(out), buf_(size), batch_(batch) {}

base::Status SenderWriter::WriteOut(base::ConstBytes buf) {
  if (err_) return base::Fail(*err_);
  if (auto st = base::WriteAll(out_, buf); !st) {
    err_ = st.error();
    return st;
  }
  return base::Ok();
}

void SenderWriter::Append(const uint8_t* data, size_t n) {
  // oldest_ is read only when max_delay is positive, so the clock is read only in that case.
  if (used_ == 0 && n > 0 && batch_.max_delay > base::Duration::zero()) {
    oldest_ = base::Clock::now();
  }
  // Callers check beforehand that n bytes fit in the space left.
  std::memcpy(buf_.data() + used_, data, n);
  used_ += n;
}

base::Status SenderWriter::Flush() {
  if (err_) return base::Fail(*err_);
  if (used_ == 0) return base::Ok();
  auto st = WriteOut({buf_.data(), used_});
  // On failure used_ is kept, but err_ now blocks every later write, so those bytes never go out.
  if (st) used_ = 0;
  return st;
}

base::Status SenderWriter::FileBoundary() {
  if (err_) return base::Fail(*err_);
  if (used_ == 0) return base::Ok();
  if (used_ >= batch_.bytes || batch_.max_delay <= base::Duration::zero() ||
      base::Clock::now() - oldest_ >= batch_.max_delay) {
    return Flush();
  }
  return base::Ok();
}

base::Result<size_t> SenderWriter::Write(base::ConstBytes buf) {
  if (err_) return base::Fail(*err_);
  size_t done = 0;
  while (done < buf.size()) {
    if (used_ == buf_.size()) {
      if (auto st = Flush(); !st) return base::Fail(st.error());
    }
    size_t rest = buf.size() - done;
    if (used_ == 0 && rest >= buf_.size()) {
      // Nothing to keep in order with: skip the copy.
      if (auto st = WriteOut(buf.subspan(done)); !st) return base::Fail(st.error());
      return buf.size();
    }
    size_t n = std::min(rest, buf_.size() - used_);
    Append(buf.data() + done, n);
    done += n;
  }
  return buf.size();
}

base::Status SenderWriter::WriteFileData(base::Bytes frame) {
  if (err_) return base::Fail(*err_);
  // The length written is the content alone, without the header: a 25-byte frame with a 5-byte
  // header gets length 20.
  protocol::EncodeFileDataHeader(
      frame.data(), static_cast<uint32_t>(frame.size() - protocol::kFileDataHeaderSize));
  if (frame.size() <= buf_.size() - used_) {
    // Small files: their messages leave together.
    Append(frame.data(), frame.size());
    return base::Ok();
  }
  // Buffered bytes must reach the wire before this frame to keep message order.
  if (auto st = Flush(); !st) return st;
  return WriteOut(frame);
}

}  // namespace quorvale::transfer
