#include "transfer/sender_writer.h"

#include <cstring>

#include "protocol/messages.h"

namespace quorvale::transfer {

SenderWriter::SenderWriter(base::Writer& out, size_t size) : out_(out), buf_(size) {}

base::Status SenderWriter::WriteOut(base::ConstBytes buf) {
  if (err_) return base::Fail(*err_);
  if (auto st = base::WriteAll(out_, buf); !st) {
    err_ = st.error();
    return st;
  }
  return base::Ok();
}

base::Status SenderWriter::Flush() {
  if (err_) return base::Fail(*err_);
  if (used_ == 0) return base::Ok();
  auto st = WriteOut({buf_.data(), used_});
  if (st) used_ = 0;
  return st;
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
    std::memcpy(buf_.data() + used_, buf.data() + done, n);
    used_ += n;
    done += n;
  }
  return buf.size();
}

base::Status SenderWriter::WriteFileData(base::Bytes frame) {
  if (err_) return base::Fail(*err_);
  protocol::EncodeFileDataHeader(
      frame.data(), static_cast<uint32_t>(frame.size() - protocol::kFileDataHeaderSize));
  if (frame.size() <= buf_.size() - used_) {
    // Small files: their messages leave together.
    std::memcpy(buf_.data() + used_, frame.data(), frame.size());
    used_ += frame.size();
    return base::Ok();
  }
  if (auto st = Flush(); !st) return st;
  return WriteOut(frame);
}

}  // namespace quorvale::transfer
