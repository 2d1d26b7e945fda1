// The transfer messages: one type byte, then a body whose layout the type
// fixes. Integers are big-endian, strings a u16 length and the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "protocol/wire_io.h"

namespace quorvale::protocol {

// Message type bytes.
inline constexpr uint8_t kMsgManifest = 1;
inline constexpr uint8_t kMsgFileStart = 3;
inline constexpr uint8_t kMsgFileData = 4;
inline constexpr uint8_t kMsgFileEnd = 5;
inline constexpr uint8_t kMsgTransferComplete = 6;
inline constexpr uint8_t kMsgTransferAck = 7;
inline constexpr uint8_t kMsgError = 10;
inline constexpr uint8_t kMsgChunkAck = 25;
inline constexpr uint8_t kMsgManifestAckV2 = 34;
inline constexpr uint8_t kMsgManifestProgress = 35;
inline constexpr uint8_t kMsgHeartbeat = 36;

// The version senders state in the manifest; receivers send heartbeats to 9+.
inline constexpr uint8_t kProtocolVersion = 9;
// Largest FileData payload a sender puts in one message.
inline constexpr uint32_t kMaxFileDataChunk = 1048576;
// Type byte and u32 length in front of FileData content.
inline constexpr size_t kFileDataHeaderSize = 5;
// ManifestProgress on the wire, type byte included.
inline constexpr size_t kManifestProgressSize = 17;
// Limits on what a peer may make us hold for a compressed envelope.
inline constexpr uint32_t kMaxEnvelopeCompressed = 256u << 20;       // 256 MiB
inline constexpr size_t kMaxEnvelopeDecompressed = size_t{1} << 30;  // 1 GiB
// Most entries a manifest may have, and files an acknowledgement may cover.
inline constexpr int32_t kMaxManifestEntries = 1 << 24;  // 16 777 216
// Memory that a decoded manifest or acknowledgement may take: this much per
// compressed byte that arrived, and never less than the floor. A stream of a
// few bytes that inflates to a gigabyte of entries is refused, while honest
// file lists, which compress far less, stay well inside it.
inline constexpr size_t kRecordMemoryPerCompressedByte = 192;
inline constexpr size_t kRecordMemoryFloor = size_t{192} << 20;  // 192 MiB

// Bounds on decoding a peer's manifest or acknowledgement. Peers get the
// defaults; tests pass smaller ones.
struct DecodeLimits {
  size_t max_decompressed = kMaxEnvelopeDecompressed;
  int32_t max_entries = kMaxManifestEntries;
  size_t memory_floor = kRecordMemoryFloor;
  size_t memory_per_compressed_byte = kRecordMemoryPerCompressedByte;

  // max(memory_floor, memory_per_compressed_byte * compressed).
  size_t MemoryLimit(size_t compressed) const;
};

struct FileEntry {
  std::string Path;  // relative, "/"-separated
  int64_t Size = 0;
  int64_t ModTime = 0;       // seconds since the epoch
  uint32_t Permissions = 0;  // mode & 0777
  bool IsDir = false;
  std::string AbsPath;  // local only, never sent
};

struct Manifest {
  uint8_t Version = kProtocolVersion;
  int32_t TotalFiles = 0;
  int64_t TotalSize = 0;
  std::string Hostname;
  std::vector<FileEntry> Files;
};

struct ManifestProgress {
  int32_t TotalFiles = 0;
  int32_t Checked = 0;
  int32_t Existing = 0;
  int32_t Partial = 0;
};

struct ResumeEntryV2 {
  int32_t Index = 0;
  int64_t Offset = 0;
};

struct ManifestAckV2 {
  int32_t TotalFiles = 0;
  std::vector<uint8_t> SkipBitmap;
  int64_t SkippedSize = 0;
  std::vector<ResumeEntryV2> ResumeEntries;
  std::string Hostname;

  // File index i is bit (i % 8) of byte (i / 8); beyond the bitmap: false.
  bool IsSkipped(int64_t i) const;
  // Sets the bit of file index i, growing the bitmap when needed.
  void SetSkipped(int64_t i);
};

struct FileStart {
  std::string Path;
  int64_t Size = 0;  // full size, also when resuming
  int64_t ModTime = 0;
  uint32_t Permissions = 0;
  int32_t Index = 0;  // 1-based ordinal among all files
  int32_t Total = 0;
};

struct FileEnd {
  uint32_t Checksum = 0;
};

struct TransferComplete {
  int32_t FilesTransferred = 0;
  int64_t BytesTransferred = 0;
  int64_t Duration = 0;  // milliseconds
};

struct TransferAck {
  int32_t FilesReceived = 0;
  int64_t BytesReceived = 0;
};

struct ErrorMsg {
  uint8_t Code = 1;
  std::string Message;
};

// Sizes reported by WriteManifest, for logging.
struct ManifestSizes {
  size_t raw = 0;
  size_t compressed = 0;
};

// "Manifest", "FileStart", ... for a type byte; "unknown" otherwise.
std::string_view MessageName(uint8_t type);

// Reads the type byte that starts every message.
base::Result<uint8_t> ReadMessageType(base::Reader& r);

// --- Manifest (sender to receiver) ---
base::Result<ManifestSizes> WriteManifest(base::Writer& w, const Manifest& m);
// Reads the type byte and the envelope; another type goes to checkPeerError.
// The record is decoded while it is inflated and refused, with a clear
// error, past any of `limits`.
base::Result<Manifest> ReadManifest(base::Reader& r, const DecodeLimits& limits = {});
// The envelope after a type byte of 1 already read.
base::Result<Manifest> ReadManifestBody(base::Reader& r, const DecodeLimits& limits = {});
// The record layout inside the envelope. The reader of a record already in
// memory keeps the cap on entries; what it builds is a small multiple of
// `data` (about 4 times for entries of empty paths).
base::Result<std::vector<uint8_t>> encodeManifest(const Manifest& m);
base::Result<Manifest> readManifestRecord(base::ConstBytes data);

// --- ManifestProgress and ManifestAckV2 (receiver to sender) ---
base::Status WriteManifestProgress(base::Writer& w, const ManifestProgress& p);
base::Result<ManifestProgress> readManifestProgressBody(base::Reader& r);
base::Status WriteManifestAckV2(base::Writer& w, const ManifestAckV2& ack);
// Parses the decompressed record. TotalFiles is at most kMaxManifestEntries,
// the bitmap at most (TotalFiles + 7) / 8 bytes (a shorter one reads as "not
// skipped" past its end) and the resume entries at most TotalFiles.
base::Result<ManifestAckV2> readManifestAckV2(base::ConstBytes data);
// Reads zero or more ManifestProgress messages (each passed to on_progress
// when given), then the ManifestAckV2.
base::Result<ManifestAckV2> ReadManifestAck(
    base::Reader& r, const std::function<void(const ManifestProgress&)>& on_progress = nullptr,
    const DecodeLimits& limits = {});

// --- Files (sender to receiver) ---
// The FileStart that announces `f` as file `index` of `total`.
FileStart FileStartFor(const FileEntry& f, int32_t index, int32_t total);
base::Status WriteFileStart(base::Writer& w, const FileStart& fs);
// The body of FileStart (type byte already read).
base::Result<FileStart> ReadFileStart(base::Reader& r);

// One 5-byte write; the caller writes the `length` content bytes after it.
base::Status WriteFileDataHeader(base::Writer& w, uint32_t length);
// Fills the 5-byte header of FileData into `out`.
void EncodeFileDataHeader(uint8_t out[kFileDataHeaderSize], uint32_t length);
// Header and content in one write: `frame` holds kFileDataHeaderSize free
// bytes followed by the content; the header is filled in place.
base::Status WriteFileDataFrame(base::Writer& w, base::Bytes frame);
// The u32 length of a FileData body (type byte already read).
base::Result<uint32_t> ReadFileDataLength(base::Reader& r);
// Reads `length` content bytes through `scratch` (not empty), handing each
// filled piece to `consume`; nothing is sized by `length`.
base::Status ReadFileDataContent(base::Reader& r, uint32_t length, base::Bytes scratch,
                                 const std::function<base::Status(base::ConstBytes)>& consume);

base::Status WriteFileEnd(base::Writer& w, uint32_t checksum);
// The body of FileEnd (type byte already read).
base::Result<FileEnd> ReadFileEnd(base::Reader& r);

base::Status WriteTransferComplete(base::Writer& w, const TransferComplete& tc);
// The body of TransferComplete (type byte already read).
base::Result<TransferComplete> ReadTransferComplete(base::Reader& r);

// --- Receiver replies ---
base::Status WriteTransferAck(base::Writer& w, int32_t files, int64_t bytes);
base::Status WriteChunkAck(base::Writer& w, int64_t bytes);

// --- Errors (either way) ---
// ErrorMsg with Code 1.
base::Status WriteError(base::Writer& w, std::string_view message);
// The message of an ErrorMsg body (type byte already read); the code is
// read and ignored.
base::Result<std::string> ReadError(base::Reader& r);
// The error for an unexpected type byte: the peer's own text for an ErrorMsg,
// else "expected <name>, got type <n>".
base::Error checkPeerError(uint8_t type, base::Reader& r, std::string_view expected);

// One FileEntry as it appears in the manifest record.
base::Status writeFileEntry(Encoder& e, const FileEntry& f);
base::Result<FileEntry> readFileEntry(Decoder& d);

}  // namespace quorvale::protocol
