// One record for the log collector.
#pragma once

#include <cstdint>
#include <string>

namespace quorvale::debug {

struct LogEntry {
  std::string Device;
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  std::string Level;
  std::string Message;
  std::string Kind;
};

// Compact JSON with the keys in the collector's order: d, t, l, m, k.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string EncodeLogEntry(const LogEntry& entry);

}  // namespace quorvale::debug
