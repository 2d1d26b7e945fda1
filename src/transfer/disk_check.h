// The receiver's check of its output directory against a manifest: regular
// files already there with the same size are skipped, ".partial" files
// shorter than the file are resumed when they were started for the same
// version of it (same size and modification time). No link inside the
// output directory is followed. Progress goes back to the sender while it
// runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "protocol/messages.h"
#include "transfer/connection_status.h"
#include "transfer/receiver_output_dir.h"
#include "transfer/speed_calc.h"

namespace quorvale::transfer {

inline constexpr size_t kWalkCheckThreshold = 5000;
inline constexpr base::Duration kCheckProgressInterval = std::chrono::milliseconds(300);

struct DiskCheckOptions {
  // From this many files on, one walk of the output tree replaces the
  // lookups file by file.
  size_t walk_threshold = kWalkCheckThreshold;
  // At most one ManifestProgress per interval during the check.
  base::Duration progress_interval = kCheckProgressInterval;
  NowFunc now = base::Clock::now;
};

struct DiskCheckHooks {
  std::function<void(const protocol::ManifestProgress&)> send_progress;
  ConnectionStatusCallback status;  // may be empty
  std::function<void(const std::string&)> log;
};

struct DiskCheckResult {
  std::vector<uint8_t> bitmap;  // (n + 7) / 8 bytes
  int32_t skipped = 0;
  int64_t skipped_size = 0;
  std::vector<protocol::ResumeEntryV2> resume;
  // The output directory was missing or empty: nothing of an earlier
  // transfer can be in the way of a file.
  bool output_empty = false;
};

// Checks the files (non-directory entries, in manifest order) against the
// output directory (null: it does not exist), sending ManifestProgress
// {n, 0, 0, 0} first in every case.
DiskCheckResult checkExistingFiles(const OutputDir* out,
                                   const std::vector<const protocol::FileEntry*>& files,
                                   const DiskCheckOptions& options, const DiskCheckHooks& hooks);

// Sizes of the regular files under `root` (links not followed), by path
// relative to `root`: ".partial" files under their name without the suffix
// in `partial`, the others in `existing`.
struct OutputTree {
  std::unordered_map<std::string, int64_t> existing;
  std::unordered_map<std::string, int64_t> partial;
};
OutputTree walkOutputTree(const OutputDir& root);

}  // namespace quorvale::transfer
