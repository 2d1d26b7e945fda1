/*
 * Wraps a stream in a fixed buffer where buf_[r_, w_) holds the unread bytes. Peek fills the
 * buffer until a header is complete without consuming it, and Discard steps past it. ReadContent
 * drains the buffered bytes and then reads straight into the caller's memory.
 */
#include "transfer/receiver_reader.h"

#include <algorithm>
#include <cstring>

namespace quorvale::transfer {

BufferedReader::BufferedReader(base::Reader& src, size_t size) : src_(src), buf_(size) {}

base::Result<size_t> BufferedReader::Read(base::Bytes buf) {
  if (buf.empty()) return size_t{0};
  if (r_ == w_) {
    r_ = w_ = 0;
    // A read as large as the buffer gains nothing from copying through it.
    if (buf.size() >= buf_.size()) return src_.Read(buf);
    auto n = src_.Read(base::Bytes(buf_));
    if (!n) return n;
    w_ = *n;
  }
  size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

base::Result<base::ConstBytes> BufferedReader::Peek(size_t want) {
  want = std::min(want, buf_.size());
  while (w_ - r_ < want) {
    // Example: with a buffer of 8, r_=6, w_=7 and want=4, only 2 slots lie past r_. The one unread
    // byte moves to index 0, and the next read fills from index 1.
    if (buf_.size() - r_ < want) {
      // Not enough room behind the unread bytes: move them to the front.
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    auto n = src_.Read(base::Bytes(buf_.data() + w_, buf_.size() - w_));
    if (!n) {
      // EOF with nothing buffered stays a plain EOF, a clean end between messages. EOF partway
      // through a message becomes unexpected EOF.
      if (n.error().Is(base::ErrEOF) && w_ > r_) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(n.error());
    }
    w_ += *n;
  }
  return base::ConstBytes(buf_.data() + r_, want);
}

base::Status BufferedReader::ReadContent(base::Bytes dst) {
  const size_t want = dst.size();
  size_t have = std::min(want, w_ - r_);
  std::memcpy(dst.data(), buf_.data() + r_, have);
  r_ += have;
  if (r_ == w_) r_ = w_ = 0;
  while (have < want) {
    auto n = src_.Read(dst.subspan(have));
    if (!n) {
      if (n.error().Is(base::ErrEOF) && have > 0) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(n.error());
    }
    have += *n;
  }
  return base::Ok();
}

}  // namespace quorvale::transfer
