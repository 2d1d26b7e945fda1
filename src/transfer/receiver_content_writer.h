// Writes a large file's content on a thread of its own, so that reading and
// decrypting the next piece overlaps the write of the previous one. Small
// files are written on the caller's thread: a thread per file would cost
// more than it saves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "transfer/receiver_file_sink.h"

namespace quorvale::transfer {

class ContentWriter {
 public:
  // A small file's content passes through `spare` when given (grown as
  // needed and kept for the next file), so that a file costs no allocation.
  ContentWriter(FileSink& sink, int64_t expected, int64_t threaded_from = kThreadedWriteBytes,
                std::vector<uint8_t>* spare = nullptr);
  ~ContentWriter();  // lets the submitted writes finish
  ContentWriter(const ContentWriter&) = delete;
  ContentWriter& operator=(const ContentWriter&) = delete;

  // A free buffer to fill; fails with the first write error once one failed.
  base::Result<base::Bytes> Buffer();
  // Hands the first n bytes of the last Buffer over for writing;
  // `message_end` marks the end of a whole FileData message.
  base::Status Submit(size_t n, bool message_end);
  // Waits for every submitted write; the first write error.
  base::Status Wait();

  int64_t submitted() const { return submitted_; }
  // Bytes of whole messages written without error. Call after Wait.
  int64_t whole() const;
  // CRC-32 of the bytes written; computed on the writing thread. Call after
  // Wait.
  uint32_t crc() const;

 private:
  struct Piece {
    size_t index;
    size_t n;
    bool message_end;
  };
  void Run();
  // Writes one piece and books the result; `mu_` held only while booking.
  void WritePiece(const Piece& p, std::unique_lock<std::mutex>& lock);

  FileSink& sink_;
  std::vector<std::vector<uint8_t>> owned_;
  std::vector<base::Bytes> bufs_;  // owned_'s, or the caller's spare
  int64_t submitted_ = 0;          // caller's thread only
  size_t current_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> pending_;  // the front one is being written
  std::vector<size_t> free_;
  std::optional<base::Error> err_;
  int64_t written_ = 0;
  int64_t whole_ = 0;
  uint32_t crc_ = 0;  // the writing thread's, outside mu_
  bool stop_ = false;
  std::thread thread_;  // not started for small files
};

}  // namespace quorvale::transfer
