// Where an incoming file is written (".partial" beside its final path) and
// how the finished file is put in place, also on file systems that refuse a
// plain rename over an existing file.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "transfer/receiver_file_ops.h"

namespace quorvale::transfer {

inline constexpr const char* kPartialSuffix = ".partial";
inline constexpr const char* kOldSuffix = ".old";
inline constexpr base::Duration kFuseRenameRetryDelay = std::chrono::milliseconds(50);

// An open file and the path it was opened at (the ".partial" file, or the
// final path when no ".partial" file could be used).
struct TargetFile {
  UniqueFd fd;
  std::string path;
};

using LogFunc = std::function<void(const std::string&)>;

// Opens a file that is received from its start, trying one strategy after
// another; the old content of a ".partial" file is never kept. `fresh`: the
// output directory held nothing when the transfer began, so no earlier file
// or ".partial" file can be in the way and the look and removes before the
// first create are skipped (the later strategies still run when it fails).
base::Result<TargetFile> openPartialFile(const std::string& final_path,
                                         const std::string& partial_path, FileOps& ops,
                                         const LogFunc& log, bool fresh = false);

// Opens the ".partial" file of a resumed file for appending. It must still
// hold exactly `offset` bytes: the sender sends only what follows them, and
// that tail must never become a file of its own.
base::Result<TargetFile> openResumedPartial(const std::string& partial_path, int64_t offset,
                                            FileOps& ops);

// Renames `src` to `dst`; when the file system refuses, removes `dst` and
// retries once after `retry_delay`, and falls back to copying.
base::Status fuseRename(const std::string& src, const std::string& dst, FileOps& ops,
                        base::Duration retry_delay = kFuseRenameRetryDelay);

// Copies `src` over `dst` (reusing `dst` when it can be opened) and removes
// `src`.
base::Status fuseCopyReplace(const std::string& src, const std::string& dst, FileOps& ops);

}  // namespace quorvale::transfer
