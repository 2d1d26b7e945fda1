// Turning one chosen path into the manifest entries that describe it: a file
// gives one entry, a directory is walked in parallel with running counts
// reported to a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "protocol/messages.h"

namespace quorvale::transfer {

struct ScanProgress {
  int64_t TotalFiles = 0;    // entries found so far, directories included
  int64_t ScannedFiles = 0;  // the same number
  std::string CurrentFile;   // always empty
  int64_t TotalBytes = 0;    // bytes of the files found so far
  int64_t CurrentSize = 0;   // always 0
  std::string Phase;         // always "counting"
};

using ScanProgressCallback = std::function<void(const ScanProgress&)>;

struct ScanOptions {
  base::Duration progress_period = std::chrono::milliseconds(300);
  // Walkers that may run besides the first one.
  int extra_walkers = 8;
  // Entries that may wait between the walkers and the collector.
  size_t queue_capacity = 1000;
};

// Scans `path` (absolute) into entries whose paths are relative to `base`.
// Symbolic links are followed; devices, pipes and sockets are left out; a
// directory that cannot be listed contributes only its own entry; a directory
// that is already one of its own ancestors (a link back up the tree) is left
// out so the walk ends. A directory's entry always precedes its contents;
// names within one directory come in byte order. The callback, when set, is
// called every `progress_period` from another thread and once at the end from
// this one.
base::Result<std::vector<protocol::FileEntry>> scanPathSimple(const std::string& path,
                                                              const std::string& base,
                                                              const ScanProgressCallback& callback,
                                                              const ScanOptions& options = {});

}  // namespace quorvale::transfer
