/*
 * Moves received file content from buffers the caller fills into a FileSink. Files of at least
 * threaded_from bytes are written on a writer thread of their own; smaller ones are written inline
 * on the caller's thread. The caller takes a buffer with Buffer, fills it and hands it to Submit.
 * Pieces queue in pending_, and WritePiece writes them in order and returns each buffer to free_.
 * All shared state sits under mu_, with one condition variable waking both sides, and Wait drains
 * the queue so that crc and whole can then be read.
 */
#include "transfer/receiver_content_writer.h"

#include <algorithm>

#include "protocol/crc32.h"
#include "transfer/receiver_reader.h"

namespace quorvale::transfer {
namespace {
// Three buffers let the caller fill one while another is being written.
constexpr int kThreadedBuffers = 3;
constexpr int64_t kMinBuffer = 65536;
}  // namespace

ContentWriter::ContentWriter(FileSink& sink, int64_t expected, int64_t threaded_from,
                             std::vector<uint8_t>* spare)
    : sink_(sink) {
  // Example: expected 1000 with threaded_from 1<<30 is not threaded, so it gets one buffer clamped
  // up to kMinBuffer, 65536 bytes.
  const bool threaded = expected >= threaded_from;
  const int n = threaded ? kThreadedBuffers : 1;
  const auto size =
      static_cast<size_t>(threaded ? kReceiveBufferSize
                                   : std::clamp<int64_t>(expected, kMinBuffer, kReceiveBufferSize));
  // The spare buffer is only used inline. It is grown but never shrunk, and bufs_ views its data,
  // so it must not be resized while this writer lives.
  if (!threaded && spare) {
    if (spare->size() < size) spare->resize(size);
    bufs_.emplace_back(spare->data(), size);
  } else {
    owned_.reserve(n);
    for (int i = 0; i < n; ++i) bufs_.emplace_back(owned_.emplace_back(size));
  }
  for (int i = 0; i < n; ++i) free_.push_back(static_cast<size_t>(i));
  // The thread starts last, once the buffers and the free list are ready.
  if (threaded) thread_ = std::thread([this] { Run(); });
}

ContentWriter::~ContentWriter() {
  // Setting stop_ does not drop queued pieces, because Run returns only once pending_ is empty.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

base::Result<base::Bytes> ContentWriter::Buffer() {
  std::unique_lock lock(mu_);
  // Blocks while every buffer is pending; a recorded error wakes it and is returned instead of a
  // buffer.
  cv_.wait(lock, [&] { return err_ || !free_.empty(); });
  if (err_) return base::Fail(*err_);
  current_ = free_.back();
  free_.pop_back();
  return bufs_[current_];
}

base::Status ContentWriter::Submit(size_t n, bool message_end) {
  submitted_ += static_cast<int64_t>(n);
  std::unique_lock lock(mu_);
  pending_.push_back(Piece{current_, n, message_end});
  // Inline mode: the piece just queued is the only one, so it is written at once on this thread.
  if (!thread_.joinable()) {
    WritePiece(pending_.front(), lock);
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }
  cv_.notify_all();
  return base::Ok();
}

void ContentWriter::WritePiece(const Piece& p, std::unique_lock<std::mutex>& lock) {
  // After a failed write nothing more goes to the file.
  const bool skip = err_.has_value();
  // Unlocked during the write so Buffer and Submit can go on; this buffer is not in free_, so no
  // one else touches it.
  lock.unlock();
  const base::ConstBytes data(bufs_[p.index].data(), p.n);
  base::Status st = base::Ok();
  if (!skip) {
    crc_ = protocol::Crc32(crc_, data);
    st = sink_.Write(data);
  }
  lock.lock();
  if (!skip) {
    if (!st) {
      err_ = st.error();
    } else {
      written_ += static_cast<int64_t>(p.n);
      if (p.message_end) whole_ = written_;
    }
  }
  // The buffer goes back to free_ even after an error or a skip; the notify wakes Buffer, Wait and
  // Run.
  free_.push_back(p.index);
  pending_.pop_front();
  cv_.notify_all();
}

void ContentWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    // Reached only when stop_ is set and nothing is queued.
    if (pending_.empty()) return;
    const Piece p = pending_.front();
    WritePiece(p, lock);
  }
}

base::Status ContentWriter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_.empty(); });
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

uint32_t ContentWriter::crc() const {
  std::lock_guard lock(mu_);
  return crc_;
}

int64_t ContentWriter::whole() const {
  std::lock_guard lock(mu_);
  return whole_;
}

}  // namespace quorvale::transfer
