/*
 * Stores a SourceRecord in a user extended attribute as the text "v1 <size> <mtime>", reads it
 * back and removes it. Reading accepts exactly that shape and nothing more, so any other value
 * counts as no record.
 */
#include "transfer/partial_file_record.h"

#include <sys/xattr.h>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace quorvale::transfer {
namespace {

// "v1 <size> <mtime>": readable with getfattr, versioned for a later layout.
constexpr std::string_view kPrefix = "v1 ";

// On success text is advanced past the digits just read; a sign of '-' is accepted, but no '+' or
// leading spaces.
bool ParseInt(std::string_view& text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

}  // namespace

bool writeSourceRecord(int fd, const SourceRecord& record) {
  char buf[64];
  // 64 bytes hold the longest value: 3 for the prefix, up to 20 for each 64-bit number and 1
  // space, 44 in all.
  const int n = std::snprintf(buf, sizeof buf, "%.*s%lld %lld", static_cast<int>(kPrefix.size()),
                              kPrefix.data(), static_cast<long long>(record.size),
                              static_cast<long long>(record.mtime));
  return ::fsetxattr(fd, kSourceRecordName, buf, static_cast<size_t>(n), 0) == 0;
}

std::optional<SourceRecord> readSourceRecord(int fd) {
  char buf[64];
  // A value longer than the buffer makes fgetxattr fail, which reads as no record.
  const ssize_t n = ::fgetxattr(fd, kSourceRecordName, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  SourceRecord r;
  if (!ParseInt(text, &r.size) || !text.starts_with(' ')) return std::nullopt;
  text.remove_prefix(1);
  // Any byte after the second number makes the whole record invalid.
  if (!ParseInt(text, &r.mtime) || !text.empty()) return std::nullopt;
  return r;
}

void clearSourceRecord(int fd) { (void)::fremovexattr(fd, kSourceRecordName); }

}  // namespace quorvale::transfer
