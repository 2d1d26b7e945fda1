// Where an incoming file is written (".partial" beside its final path) and
// how the finished file is put in place, also on file systems that refuse a
// plain rename over an existing file. Nothing here follows a symbolic link
// at the names it uses.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "transfer/partial_file_record.h"
#include "transfer/receiver_file_ops.h"

namespace quorvale::transfer {

inline constexpr const char* kPartialSuffix = ".partial";
inline constexpr const char* kOldSuffix = ".old";
inline constexpr base::Duration kFuseRenameRetryDelay = std::chrono::milliseconds(50);

// An open file and the place it was opened at (the ".partial" file, or the
// final path when no ".partial" file could be used).
struct TargetFile {
  UniqueFd fd;
  FilePlace place;
};

using LogFunc = std::function<void(const std::string&)>;

// Opens a file that is received from its start, trying one strategy after
// another; the old content of a ".partial" file (and its source record) is
// never kept. An existing file at the final path stays until the finished
// ".partial" file replaces it; only the last strategy, writing to the final
// path itself, removes it first. `fresh`: the output directory held nothing
// when the transfer began, so no earlier ".partial" file can be in the way
// and the look and remove before the first create are skipped (the later
// strategies still run when it fails).
base::Result<TargetFile> openPartialFile(const FilePlace& final_place,
                                         const FilePlace& partial_place, FileOps& ops,
                                         const LogFunc& log, bool fresh = false);

// Opens the ".partial" file of a resumed file for appending. It must still
// hold exactly `offset` bytes and carry the record of `source`: the sender
// sends only what follows them, and that tail must never become a file of
// its own nor follow the head of another version.
base::Result<TargetFile> openResumedPartial(const FilePlace& partial, int64_t offset,
                                            const SourceRecord& source, FileOps& ops);

// Renames `src` to `dst`; when the file system refuses, removes `dst` and
// retries once after `retry_delay`, and falls back to copying.
base::Status fuseRename(const FilePlace& src, const FilePlace& dst, FileOps& ops,
                        base::Duration retry_delay = kFuseRenameRetryDelay);

// Copies `src` over `dst` (reusing `dst` when it can be opened), with its
// permission bits and times, and removes `src`.
base::Status fuseCopyReplace(const FilePlace& src, const FilePlace& dst, FileOps& ops);

}  // namespace quorvale::transfer
