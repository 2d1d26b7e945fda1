// State of one receive, shared by the steps of SimpleReceiver.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transfer/receiver.h"
#include "transfer/receiver_dirs.h"
#include "transfer/receiver_heartbeat.h"
#include "transfer/receiver_output_dir.h"
#include "transfer/receiver_reader.h"

namespace quorvale::transfer {

struct SimpleReceiver::Session {
  // Ticks for the file being received; first, so that it stops last.
  std::unique_ptr<ProgressTicker> ticker;
  std::shared_ptr<net::Conn> conn;
  std::unique_ptr<BufferedReader> reader;
  protocol::Manifest manifest;
  // Agreed resume offsets by the manifest's (unsanitized) path.
  std::unordered_map<std::string, int64_t> resume;
  // The transfer's byte counter: skipped sizes, resume offsets, content.
  std::atomic<int64_t> counter{0};
  int64_t since_chunk_ack = 0;
  // The content buffer of small files, reused from file to file.
  std::vector<uint8_t> content_spare;
  // The output directory, or why it could not be opened or made.
  std::unique_ptr<OutputDir> out;
  std::optional<base::Error> out_error;
  DirModes dir_modes;
  // The directory of the previous file: files come grouped by directory.
  std::string last_parent;
  UniqueFd last_parent_fd;

  // The descriptor of directory `parent` beneath the output directory, made
  // when missing; it stays open for the next file.
  base::Result<int> ParentDir(std::string_view parent) {
    if (!out) return base::Fail(*out_error);
    if (!last_parent_fd.valid() || parent != last_parent) {
      last_parent_fd.Reset();
      auto dir = out->MakeDirs(parent, dir_modes);
      if (!dir) return base::Fail(dir.error());
      last_parent_fd = std::move(*dir);
      last_parent = parent;
    }
    return last_parent_fd.get();
  }
  bool fresh_output = false;  // the output directory was empty at the check
  base::Duration file_timeout{};
  // Declared after what it uses, so that it stops first.
  std::unique_ptr<DirectoryCreator> dirs;
  std::unique_ptr<HeartbeatThread> heartbeat;
};

}  // namespace quorvale::transfer
