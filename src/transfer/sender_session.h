// State of one transfer of a SimpleSender: the connection, its writer, the
// transfer's byte counter and the file list the receiver's indexes refer to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/conn.h"
#include "protocol/messages.h"
#include "transfer/sender.h"
#include "transfer/sender_peer_reader.h"
#include "transfer/sender_writer.h"

namespace quorvale::transfer {

struct SimpleSender::Session {
  Session(std::shared_ptr<net::Conn> c, size_t chunk_size, SenderBatch batch,
          base::Duration progress_period)
      : ticker(progress_period),
        conn(std::move(c)),
        writer(*conn, SenderWriter::kDefaultSize, batch),
        frame(protocol::kFileDataHeaderSize + chunk_size),
        start(base::Clock::now()) {}

  // Ticks for the file being sent; first, so that it stops last.
  ProgressTicker ticker;
  std::shared_ptr<net::Conn> conn;
  SenderWriter writer;
  // One FileData frame: header room, then up to a chunk of content. Reused
  // for every chunk of every file.
  std::vector<uint8_t> frame;
  base::TimePoint start;
  // Bytes done: skipped and vanished sizes, resume offsets, content sent.
  std::atomic<int64_t> counter{0};
  // The non-directory entries in manifest order: file index i is files[i].
  std::vector<const protocol::FileEntry*> files;
  std::unordered_map<std::string, int64_t> resume;
  // Reads the receiver's messages while the files go out.
  std::unique_ptr<ReceiverMessageReader> peer;
  // What that reading left for the final wait.
  ReceiverMessageReader::Leftover leftover;

  bool PeerFailed() const { return peer && peer->PeerFailed(); }
  // A write that failed after the receiver gave up is told by its reason.
  base::Error WriteFailure(const base::Error& err) const {
    return PeerFailed() ? peer->PeerError() : err;
  }
};

}  // namespace quorvale::transfer
