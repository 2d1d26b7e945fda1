#include "transfer/receiver_file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"

namespace quorvale::transfer {

FileSink::FileSink(UniqueFd fd, std::string path, int64_t start, int64_t expected, Options options)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      options_(options),
      start_(start),
      writeback_(options.writeback_window > 0 && expected >= options.force_sync_bytes),
      flushed_to_(start) {}

base::Status FileSink::Write(base::ConstBytes data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  written_ += static_cast<int64_t>(data.size());
  if (writeback_ && start_ + written_ - flushed_to_ >= options_.writeback_window) {
    StartWriteback();
  }
  return base::Ok();
}

void FileSink::StartWriteback() {
  const int64_t end = start_ + written_;
  // Asynchronous: queues the pages for writing and returns. Not supported
  // everywhere; the final flush covers what this misses.
  (void)::sync_file_range(fd_.get(), flushed_to_, end - flushed_to_, SYNC_FILE_RANGE_WRITE);
  flushed_to_ = end;
}

base::Status FileSink::Rewind(int64_t written) {
  // Equal still truncates: a failed write may have left part of its bytes.
  if (written > written_) return base::Ok();
  if (::ftruncate(fd_.get(), start_ + written) != 0) {
    return base::Fail(base::ErrnoError("truncate " + path_, errno));
  }
  written_ = written;
  flushed_to_ = std::min(flushed_to_, start_ + written);
  return base::Ok();
}

base::Status FileSink::Finish() {
  if (written_ >= options_.force_sync_bytes) {
    if (::fdatasync(fd_.get()) != 0) {
      int err = errno;
      // Devices and some user-space file systems cannot flush; nothing is lost.
      if (err != EINVAL && err != EROFS && err != ENOTSUP && err != ENOSYS) {
        return base::Fail(base::Errorf("sync %s: %w", path_, base::ErrnoError("", err)));
      }
    } else {
      synced_ = true;
    }
  }
  if (auto st = fd_.Close(); !st)
    return base::Fail(base::Errorf("close %s: %w", path_, st.error()));
  return base::Ok();
}

}  // namespace quorvale::transfer
