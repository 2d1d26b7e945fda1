// Writes one incoming file's content. A file that will be forced to disk at
// its end gets its writeback started while it arrives, so that the final
// flush finds little left to do.
#pragma once

#include <cstdint>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "transfer/receiver_file_ops.h"

namespace quorvale::transfer {

// Files with this many bytes written in one connection are forced to disk.
inline constexpr int64_t kForceSyncBytes = 67108864;
// Writeback is started for every this many bytes behind the write position.
inline constexpr int64_t kWritebackWindow = 8 << 20;
// Files announcing at least this many bytes are written on a thread of their
// own (see ContentWriter).
inline constexpr int64_t kThreadedWriteBytes = 8 << 20;

class FileSink {
 public:
  struct Options {
    int64_t force_sync_bytes = kForceSyncBytes;
    int64_t writeback_window = kWritebackWindow;
    int64_t threaded_write_bytes = kThreadedWriteBytes;
  };

  // `start` bytes are already in the file (a resumed file is open for
  // appending); `expected` more are announced for this connection.
  FileSink(UniqueFd fd, std::string path, int64_t start, int64_t expected, Options options);
  FileSink(UniqueFd fd, std::string path, int64_t start, int64_t expected)
      : FileSink(std::move(fd), std::move(path), start, expected, Options()) {}

  // Writes all of `data`. Errors read "write <path>: ...".
  base::Status Write(base::ConstBytes data);
  int64_t written() const { return written_; }
  bool synced() const { return synced_; }
  // The open file, for its metadata before Finish closes it.
  int fd() const { return fd_.get(); }

  // Forces the data to disk when enough was written in this connection, then
  // closes. Errors here mean the data may not be on disk.
  base::Status Finish();

  // Drops what was written after the first `written` bytes of this
  // connection: the bytes of a message that never arrived whole.
  base::Status Rewind(int64_t written);

 private:
  void StartWriteback();

  UniqueFd fd_;
  const std::string path_;
  const Options options_;
  const int64_t start_;
  const bool writeback_;
  int64_t written_ = 0;
  int64_t flushed_to_ = 0;  // file offset up to which writeback was started
  bool synced_ = false;
};

}  // namespace quorvale::transfer
