// State of one receive, shared by the steps of SimpleReceiver.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "transfer/receiver.h"
#include "transfer/receiver_dirs.h"
#include "transfer/receiver_heartbeat.h"
#include "transfer/receiver_output_dir.h"
#include "transfer/receiver_reader.h"

namespace quorvale::transfer {

struct SimpleReceiver::Session {
  std::shared_ptr<net::Conn> conn;
  std::unique_ptr<BufferedReader> reader;
  protocol::Manifest manifest;
  // Agreed resume offsets by the manifest's (unsanitized) path.
  std::unordered_map<std::string, int64_t> resume;
  // The transfer's byte counter: skipped sizes, resume offsets, content.
  std::atomic<int64_t> counter{0};
  int64_t since_chunk_ack = 0;
  // The output directory, or why it could not be opened or made.
  std::unique_ptr<OutputDir> out;
  std::optional<base::Error> out_error;
  DirModes dir_modes;
  // The directory of the previous file: files come grouped by directory.
  std::string last_parent;
  UniqueFd last_parent_fd;
  bool fresh_output = false;  // the output directory was empty at the check
  base::Duration file_timeout{};
  // Declared after what it uses, so that it stops first.
  std::unique_ptr<DirectoryCreator> dirs;
  std::unique_ptr<HeartbeatThread> heartbeat;
};

}  // namespace quorvale::transfer
