/*
 * Encodes and decodes the protocol's messages. Most are a type byte followed by fixed-width fields
 * built with Encoder and sent in one write; their readers run after the type byte is consumed and
 * take the fixed part in one ReadFull, so Decoder cannot run short. Manifest and ManifestAckV2
 * records travel in a compressed envelope and are decoded through RecordParser callbacks that
 * charge a MemoryBudget before storing anything, with or without an object to fill. An error
 * message from the peer in place of the expected type becomes the returned error.
 */
#include "protocol/messages.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/format.h"
#include "protocol/envelope.h"

namespace quorvale::protocol {

using base::ConstBytes;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Smallest encoding of one FileEntry (empty path) and one resume entry.
constexpr size_t kMinFileEntrySize = 2 + 8 + 8 + 4 + 1;
// A resume entry on the wire is a 4-byte index and an 8-byte offset.
constexpr size_t kResumeEntrySize = 4 + 8;

// An encoded message goes out in one WriteAll, never in parts through separate calls.
Status Send(base::Writer& w, const Encoder& e) { return base::WriteAll(w, e.bytes()); }

// Reads a fixed-size body whole; the decoder then cannot run short.
template <size_t N>
Result<std::array<uint8_t, N>> ReadFixed(base::Reader& r) {
  std::array<uint8_t, N> b;
  if (auto st = base::ReadFull(r, b); !st) return Fail(st.error());
  return b;
}

// The manifest record; see RecordParser for the two passes. Memory is
// charged for the entries before any is stored, then for each path.
Status ParseManifest(Decoder& d, MemoryBudget& budget, int32_t max_entries, Manifest* out) {
  // Field order is the record layout: version, TotalFiles, TotalSize, host, entry count, entries;
  // encodeManifest writes the same order.
  auto version = d.U8();
  if (!version) return Fail(version.error());
  auto total_files = d.I32();
  if (!total_files) return Fail(total_files.error());
  auto total_size = d.I64();
  if (!total_size) return Fail(total_size.error());
  auto host = d.String();
  if (!host) return Fail(host.error());
  if (auto st = budget.Charge(StringHeapCost(host->size())); !st) return st;
  auto count = d.I32();
  if (!count) return Fail(count.error());
  // Sign and cap are checked before the count is used as a size, so the product below cannot come
  // from a negative number.
  if (*count < 0) return Fail(Errorf("invalid manifest entry count %d", *count));
  if (*count > max_entries) {
    return Fail(Errorf("too many manifest entries: %d (limit %d)", *count, max_entries));
  }
  // Charged for all entries at once, before reserve, so a declared count the budget cannot cover
  // fails without allocating; a count the budget covers but with no entries behind it fails on the
  // first entry read instead.
  if (auto st = budget.Charge(size_t(*count) * sizeof(FileEntry)); !st) return st;
  // With out null this is a checking pass: the budget is charged and every byte decoded, but
  // nothing is kept.
  if (out) {
    out->Version = *version;
    out->TotalFiles = *total_files;
    out->TotalSize = *total_size;
    out->Hostname = std::move(*host);
    out->Files.reserve(*count);
  }
  for (int32_t i = 0; i < *count; ++i) {
    auto f = readFileEntry(d);
    if (!f) return Fail(f.error());
    // Each path's own heap cost is charged once it is read, so long paths count beyond the fixed
    // entry size.
    if (auto st = budget.Charge(StringHeapCost(f->Path.size())); !st) return st;
    if (out) out->Files.push_back(std::move(*f));
  }
  return base::Ok();
}

// The ManifestAckV2 record, in the same two passes. The bitmap and the
// resume list are bounded by TotalFiles, and TotalFiles by the entry cap.
Status ParseManifestAck(Decoder& d, MemoryBudget& budget, int32_t max_files, ManifestAckV2* out) {
  auto total = d.I32();
  if (!total) return Fail(total.error());
  if (*total < 0) return Fail(Errorf("invalid file count %d", *total));
  if (*total > max_files) {
    return Fail(Errorf("too many files in manifest ack: %d (limit %d)", *total, max_files));
  }
  auto bitmap_len = d.I32();
  if (!bitmap_len) return Fail(bitmap_len.error());
  // Negative lengths fail here; the upper bound below is (TotalFiles + 7) / 8 bytes, so 100 files
  // allow 0 to 13 bytes and 14 is refused.
  if (*bitmap_len < 0) return Fail(Errorf("invalid bitmap length %d", *bitmap_len));
  // Shorter than TotalFiles needs is read as "not skipped" past its end;
  // longer would only be bytes to hold for nothing.
  if (*bitmap_len > (*total + 7) / 8) {
    return Fail(Errorf("invalid bitmap length %d for %d files", *bitmap_len, *total));
  }
  // Bitmap bytes are charged before Append copies them.
  if (auto st = budget.Charge(*bitmap_len); !st) return st;
  if (out) {
    out->TotalFiles = *total;
    out->SkipBitmap.reserve(*bitmap_len);
  }
  // In the checking pass Append gets null, so the bytes are consumed without being stored.
  if (auto st = d.Append(*bitmap_len, out ? &out->SkipBitmap : nullptr); !st) return st;
  auto skipped = d.I64();
  if (!skipped) return Fail(skipped.error());
  auto count = d.I32();
  if (!count) return Fail(count.error());
  if (*count < 0) return Fail(Errorf("invalid resume entry count %d", *count));
  // At most one resume entry per file, which also bounds their memory by the file cap.
  if (*count > *total) {
    return Fail(Errorf("invalid resume entry count %d for %d files", *count, *total));
  }
  if (auto st = budget.Charge(size_t(*count) * sizeof(ResumeEntryV2)); !st) return st;
  if (out) {
    out->SkippedSize = *skipped;
    out->ResumeEntries.reserve(*count);
  }
  for (int32_t i = 0; i < *count; ++i) {
    auto index = d.I32();
    if (!index) return Fail(index.error());
    auto offset = d.I64();
    if (!offset) return Fail(offset.error());
    if (out) out->ResumeEntries.push_back({*index, *offset});
  }
  // Unlike the manifest, the ack carries its hostname last.
  auto host = d.String();
  if (!host) return Fail(host.error());
  if (auto st = budget.Charge(StringHeapCost(host->size())); !st) return st;
  if (out) out->Hostname = std::move(*host);
  return base::Ok();
}

RecordParser ManifestParser(Manifest& m, int32_t max_entries) {
  // The parser holds a reference to m, so m must outlive every call to it; build chooses whether a
  // pass fills m.
  return [&m, max_entries](Decoder& d, MemoryBudget& budget, bool build) {
    return ParseManifest(d, budget, max_entries, build ? &m : nullptr);
  };
}

RecordParser ManifestAckParser(ManifestAckV2& ack, int32_t max_files) {
  return [&ack, max_files](Decoder& d, MemoryBudget& budget, bool build) {
    return ParseManifestAck(d, budget, max_files, build ? &ack : nullptr);
  };
}

}  // namespace

bool ManifestAckV2::IsSkipped(int64_t i) const {
  // Bit i lives in byte i / 8 at bit i % 8, lowest bit first: i = 10 is bit 2 of byte 1. Negative
  // indices and bits past the end read as not skipped, so a short bitmap is valid.
  if (i < 0) return false;
  const auto byte = static_cast<uint64_t>(i) / 8;
  if (byte >= SkipBitmap.size()) return false;
  return (SkipBitmap[byte] >> (i % 8)) & 1;
}

void ManifestAckV2::SetSkipped(int64_t i) {
  if (i < 0) return;
  const auto byte = static_cast<size_t>(i / 8);
  // Setting a bit past the end first grows the bitmap with zero bytes.
  if (byte >= SkipBitmap.size()) SkipBitmap.resize(byte + 1);
  SkipBitmap[byte] |= static_cast<uint8_t>(1u << (i % 8));
}

std::string_view MessageName(uint8_t type) {
  switch (type) {
    case kMsgManifest:
      return "Manifest";
    case kMsgFileStart:
      return "FileStart";
    case kMsgFileData:
      return "FileData";
    case kMsgFileEnd:
      return "FileEnd";
    case kMsgTransferComplete:
      return "TransferComplete";
    case kMsgTransferAck:
      return "TransferAck";
    case kMsgError:
      return "ErrorMsg";
    case kMsgChunkAck:
      return "ChunkAck";
    case kMsgManifestAckV2:
      return "ManifestAckV2";
    case kMsgManifestProgress:
      return "ManifestProgress";
    case kMsgHeartbeat:
      return "Heartbeat";
    default:
      return "unknown";
  }
}

// Only the type byte is read here; the body readers below expect it already consumed.
Result<uint8_t> ReadMessageType(base::Reader& r) { return ReadU8(r); }

// ---- Manifest ----

Status writeFileEntry(Encoder& e, const FileEntry& f) {
  if (auto st = e.String(f.Path); !st) return st;
  e.I64(f.Size);
  e.I64(f.ModTime);
  e.U32(f.Permissions);
  e.U8(f.IsDir ? 1 : 0);
  return base::Ok();
}

Result<FileEntry> readFileEntry(Decoder& d) {
  // Field order mirrors writeFileEntry: path, size, mtime, permissions, directory flag.
  FileEntry f;
  auto path = d.String();
  if (!path) return Fail(path.error());
  f.Path = std::move(*path);
  auto size = d.I64();
  if (!size) return Fail(size.error());
  auto mtime = d.I64();
  if (!mtime) return Fail(mtime.error());
  auto perm = d.U32();
  if (!perm) return Fail(perm.error());
  auto dir = d.U8();
  if (!dir) return Fail(dir.error());
  f.Size = *size;
  f.ModTime = *mtime;
  f.Permissions = *perm;
  f.IsDir = *dir == 1;  // any other value is a file
  return f;
}

Result<std::vector<uint8_t>> encodeManifest(const Manifest& m) {
  // Refuses more entries than kMaxManifestEntries with the same text a reader gives.
  if (m.Files.size() > static_cast<size_t>(kMaxManifestEntries)) {
    return Fail(
        Errorf("too many manifest entries: %d (limit %d)", m.Files.size(), kMaxManifestEntries));
  }
  Encoder e;
  // Size guess: 32 bytes for the fixed fields plus hostname, then 23 bytes plus the path per
  // entry. Two entries with 10- and 20-byte paths and a 2-byte host reserve 32 + 2 + 33 + 43 =
  // 110.
  size_t hint = 32 + m.Hostname.size();
  for (const auto& f : m.Files) hint += kMinFileEntrySize + f.Path.size();
  e.Reserve(hint);
  e.U8(m.Version);
  e.I32(m.TotalFiles);
  e.I64(m.TotalSize);
  if (auto st = e.String(m.Hostname); !st) return Fail(st.error());
  e.I32(static_cast<int32_t>(m.Files.size()));
  for (const auto& f : m.Files) {
    if (auto st = writeFileEntry(e, f); !st) return Fail(st.error());
  }
  return std::move(e.buffer());
}

Result<Manifest> readManifestRecord(ConstBytes data) {
  Manifest m;
  auto st = DecodeRecord(data, "manifest", ManifestParser(m, kMaxManifestEntries));
  if (!st) return Fail(st.error());
  return m;
}

Result<ManifestSizes> WriteManifest(base::Writer& w, const Manifest& m) {
  auto record = encodeManifest(m);
  if (!record) return Fail(record.error());
  auto msg = Envelope(kMsgManifest, *record);
  if (!msg) return Fail(msg.error());
  if (auto st = base::WriteAll(w, *msg); !st) return Fail(st.error());
  // Reports the plain record size and the envelope size less its first 5 bytes.
  return ManifestSizes{record->size(), msg->size() - 5};
}

Result<Manifest> ReadManifestBody(base::Reader& r, const DecodeLimits& limits) {
  Manifest m;
  auto st = ReadEnvelopeRecord(r, "manifest", limits, ManifestParser(m, limits.max_entries));
  if (!st) return Fail(st.error());
  return m;
}

Result<Manifest> ReadManifest(base::Reader& r, const DecodeLimits& limits) {
  auto type = ReadMessageType(r);
  if (!type) return Fail(type.error());
  // Any other type, a peer's error message included, becomes the returned error through
  // checkPeerError.
  if (*type != kMsgManifest) return Fail(checkPeerError(*type, r, "Manifest"));
  return ReadManifestBody(r, limits);
}

// ---- ManifestProgress and ManifestAckV2 ----

Status WriteManifestProgress(base::Writer& w, const ManifestProgress& p) {
  Encoder e;
  e.Reserve(kManifestProgressSize);
  e.U8(kMsgManifestProgress);
  e.I32(p.TotalFiles);
  e.I32(p.Checked);
  e.I32(p.Existing);
  e.I32(p.Partial);
  return Send(w, e);
}

Result<ManifestProgress> readManifestProgressBody(base::Reader& r) {
  // The type byte is already read, so the body is one byte shorter than kManifestProgressSize,
  // taken whole so each I32 below has its bytes.
  auto b = ReadFixed<kManifestProgressSize - 1>(r);
  if (!b) return Fail(b.error());
  Decoder d(*b);
  ManifestProgress p;
  p.TotalFiles = *d.I32();
  p.Checked = *d.I32();
  p.Existing = *d.I32();
  p.Partial = *d.I32();
  return p;
}

Status WriteManifestAckV2(base::Writer& w, const ManifestAckV2& ack) {
  // The wire bitmap is sized from TotalFiles alone: 100 files give 13 bytes.
  const int64_t bitmap_len = (static_cast<int64_t>(ack.TotalFiles) + 7) / 8;
  // What a reader refuses is refused here already.
  if (ack.TotalFiles < 0) return Fail(Errorf("invalid file count %d", ack.TotalFiles));
  if (ack.TotalFiles > kMaxManifestEntries) {
    return Fail(Errorf("too many files in manifest ack: %d (limit %d)", ack.TotalFiles,
                       kMaxManifestEntries));
  }
  if (ack.ResumeEntries.size() > static_cast<size_t>(ack.TotalFiles)) {
    return Fail(Errorf("invalid resume entry count %d for %d files", ack.ResumeEntries.size(),
                       ack.TotalFiles));
  }
  Encoder e;
  e.Reserve(32 + bitmap_len + ack.ResumeEntries.size() * kResumeEntrySize + ack.Hostname.size());
  e.I32(ack.TotalFiles);
  e.I32(static_cast<int32_t>(bitmap_len));
  // The bitmap on the wire always has the length its header states.
  for (int64_t i = 0; i < bitmap_len; ++i) {
    // SkipBitmap may be shorter or longer than bitmap_len: missing bytes go out as zero, extra
    // bytes are dropped.
    e.U8(static_cast<size_t>(i) < ack.SkipBitmap.size() ? ack.SkipBitmap[i] : 0);
  }
  e.I64(ack.SkippedSize);
  e.I32(static_cast<int32_t>(ack.ResumeEntries.size()));
  for (const auto& re : ack.ResumeEntries) {
    e.I32(re.Index);
    e.I64(re.Offset);
  }
  if (auto st = e.String(ack.Hostname); !st) return st;
  auto msg = Envelope(kMsgManifestAckV2, e.bytes());
  if (!msg) return Fail(msg.error());
  return base::WriteAll(w, *msg);
}

Result<ManifestAckV2> readManifestAckV2(ConstBytes data) {
  ManifestAckV2 ack;
  auto st = DecodeRecord(data, "manifest ack", ManifestAckParser(ack, kMaxManifestEntries));
  if (!st) return Fail(st.error());
  return ack;
}

Result<ManifestAckV2> ReadManifestAck(
    base::Reader& r, const std::function<void(const ManifestProgress&)>& on_progress,
    const DecodeLimits& limits) {
  auto type = ReadMessageType(r);
  if (!type) return Fail(type.error());
  // Any number of progress messages may come before the ack; each goes to on_progress when one is
  // given, and on_progress may be empty.
  while (*type == kMsgManifestProgress) {
    auto p = readManifestProgressBody(r);
    if (!p) return Fail(Errorf("read manifest progress: %w", p.error()));
    if (on_progress) on_progress(*p);
    type = ReadMessageType(r);
    if (!type) return Fail(type.error());
  }
  if (*type != kMsgManifestAckV2) return Fail(checkPeerError(*type, r, "ManifestAckV2"));
  ManifestAckV2 ack;
  auto st =
      ReadEnvelopeRecord(r, "manifest ack", limits, ManifestAckParser(ack, limits.max_entries));
  if (!st) return Fail(st.error());
  return ack;
}

// ---- Files ----

FileStart FileStartFor(const FileEntry& f, int32_t index, int32_t total) {
  return FileStart{f.Path, f.Size, f.ModTime, f.Permissions, index, total};
}

Status WriteFileStart(base::Writer& w, const FileStart& fs) {
  Encoder e;
  e.Reserve(1 + 2 + fs.Path.size() + 32);
  e.U8(kMsgFileStart);
  if (auto st = e.String(fs.Path); !st) return st;
  e.I64(fs.Size);
  e.I64(fs.ModTime);
  e.U32(fs.Permissions);
  e.I32(fs.Index);
  e.I32(fs.Total);
  return Send(w, e);
}

Result<FileStart> ReadFileStart(base::Reader& r) {
  FileStart fs;
  // The path has a variable length, so it is read first; the 28 bytes after it are fixed and taken
  // in one read.
  auto path = readString(r);
  if (!path) return Fail(path.error());
  fs.Path = std::move(*path);
  auto b = ReadFixed<8 + 8 + 4 + 4 + 4>(r);
  if (!b) return Fail(Cut(b.error()));
  Decoder d(*b);
  fs.Size = *d.I64();
  fs.ModTime = *d.I64();
  fs.Permissions = *d.U32();
  fs.Index = *d.I32();
  fs.Total = *d.I32();
  return fs;
}

// The length goes big-endian after the type byte: 0x00012345 becomes 00 01 23 45.
void EncodeFileDataHeader(uint8_t out[kFileDataHeaderSize], uint32_t length) {
  out[0] = kMsgFileData;
  out[1] = static_cast<uint8_t>(length >> 24);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = static_cast<uint8_t>(length >> 8);
  out[4] = static_cast<uint8_t>(length);
}

Status WriteFileDataHeader(base::Writer& w, uint32_t length) {
  uint8_t h[kFileDataHeaderSize];
  EncodeFileDataHeader(h, length);
  return base::WriteAll(w, h);
}

// The frame arrives with its first kFileDataHeaderSize bytes free; the header is written into them
// so header and payload go out in one write. Frames too short for a header, or with payloads over
// 4 GiB minus one, are refused before writing.
Status WriteFileDataFrame(base::Writer& w, base::Bytes frame) {
  if (frame.size() < kFileDataHeaderSize ||
      frame.size() - kFileDataHeaderSize > std::numeric_limits<uint32_t>::max()) {
    return Fail(Errorf("invalid FileData frame of %d bytes", frame.size()));
  }
  EncodeFileDataHeader(frame.data(), static_cast<uint32_t>(frame.size() - kFileDataHeaderSize));
  return base::WriteAll(w, frame);
}

Result<uint32_t> ReadFileDataLength(base::Reader& r) { return ReadU32(r); }

Status ReadFileDataContent(base::Reader& r, uint32_t length, base::Bytes scratch,
                           const std::function<Status(ConstBytes)>& consume) {
  // An empty scratch with data to read could never make progress, so it fails; a zero length needs
  // no buffer.
  if (scratch.empty() && length > 0) return Fail("read file data: empty buffer");
  size_t left = length;
  while (left > 0) {
    // Content passes through scratch in pieces: 10000 bytes with a 4096-byte scratch are read and
    // consumed as 4096, 4096 and 1808. A consume failure stops with data still unread.
    const size_t n = std::min(left, scratch.size());
    if (auto st = base::ReadFull(r, scratch.first(n)); !st) return Fail(Cut(st.error()));
    if (auto st = consume(scratch.first(n)); !st) return st;
    left -= n;
  }
  return base::Ok();
}

Status WriteFileEnd(base::Writer& w, uint32_t checksum) {
  Encoder e;
  e.U8(kMsgFileEnd);
  e.U32(checksum);
  return Send(w, e);
}

Result<FileEnd> ReadFileEnd(base::Reader& r) {
  auto v = ReadU32(r);
  if (!v) return Fail(v.error());
  return FileEnd{*v};
}

Status WriteTransferComplete(base::Writer& w, const TransferComplete& tc) {
  Encoder e;
  e.U8(kMsgTransferComplete);
  e.I32(tc.FilesTransferred);
  e.I64(tc.BytesTransferred);
  e.I64(tc.Duration);
  return Send(w, e);
}

Result<TransferComplete> ReadTransferComplete(base::Reader& r) {
  auto b = ReadFixed<4 + 8 + 8>(r);
  if (!b) return Fail(b.error());
  Decoder d(*b);
  TransferComplete tc;
  tc.FilesTransferred = *d.I32();
  tc.BytesTransferred = *d.I64();
  tc.Duration = *d.I64();
  return tc;
}

// ---- Receiver replies ----

Status WriteTransferAck(base::Writer& w, int32_t files, int64_t bytes) {
  Encoder e;
  e.U8(kMsgTransferAck);
  e.I32(files);
  e.I64(bytes);
  return Send(w, e);
}

Status WriteChunkAck(base::Writer& w, int64_t bytes) {
  Encoder e;
  e.U8(kMsgChunkAck);
  e.I64(bytes);
  return Send(w, e);
}

// ---- Errors ----

Status WriteError(base::Writer& w, std::string_view message) {
  // A reason is better cut than not sent at all.
  message = message.substr(0, 0xFFFF);
  Encoder e;
  e.U8(kMsgError);
  // A code byte of 1 comes before the text; ReadError reads it and discards it.
  e.U8(1);
  if (auto st = e.String(message); !st) return st;
  return Send(w, e);
}

Result<std::string> ReadError(base::Reader& r) {
  auto code = ReadU8(r);
  if (!code) return Fail(code.error());
  auto msg = readString(r);
  if (!msg) return Fail(Cut(msg.error()));
  return msg;
}

base::Error checkPeerError(uint8_t type, base::Reader& r, std::string_view expected) {
  if (type == kMsgError) {
    auto msg = ReadError(r);
    // A failed read of the details is reported as a disconnect, not as the read error itself.
    if (!msg) return base::Error("peer disconnected (failed to read details)");
    return base::Error(std::move(*msg));
  }
  // The type is shown as a number, so unknown types can still be reported.
  return Errorf("expected %s, got type %d", expected, type);
}

}  // namespace quorvale::protocol
