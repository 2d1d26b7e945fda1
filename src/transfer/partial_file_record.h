// What a ".partial" file was started for: the size and modification time of
// the sender's file. It lives in a user extended attribute of the ".partial"
// file itself, so it is on disk from the first byte on (a killed receiver
// leaves it behind), it goes wherever the file is moved, and a file without
// it (planted, copied without attributes, left by an older receiver, or on a
// file system that keeps no attributes) is never resumed.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvale::transfer {

inline constexpr const char* kSourceRecordName = "user.quorvale.source";

// Smaller files get no record, so a cut leaves them to start over: sending
// less than this again is cheap, while the record costs two more calls on
// every file (set it, and take it off before the rename).
inline constexpr int64_t kResumeRecordMinBytes = 1 << 20;

struct SourceRecord {
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const SourceRecord&) const = default;
};

// Writes the record on an open file; false when the file system keeps none.
bool writeSourceRecord(int fd, const SourceRecord& record);
// The record of an open file, or nothing (none, unreadable or malformed).
std::optional<SourceRecord> readSourceRecord(int fd);
// Removes the record; a file without one is fine.
void clearSourceRecord(int fd);

}  // namespace quorvale::transfer
