// Manifest and ManifestAckV2: the compressed envelopes and their records.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/gzip.h"
#include "protocol/messages.h"
#include "protocol/test_streams.h"

namespace quorvale::protocol {
namespace {

using testing::Concat;
using testing::Hex;
using testing::MemReader;
using testing::MemWriter;
using testing::Unhex;

// Both entries carry an AbsPath so the tests can show that it never reaches the wire.
Manifest SampleManifest() {
  Manifest m;
  m.TotalFiles = 1;
  m.TotalSize = 5;
  m.Hostname = "h";
  m.Files = {{"d", 0, 10, 0755, true, "/abs/d"}, {"d/f", 5, 11, 0644, false, "/abs/d/f"}};
  return m;
}

// The expected decompressed record for SampleManifest, field by field, with no AbsPath.
// Permissions 0755 and 0644 appear as 000001ed and 000001a4.
const char* kSampleManifestRecord =
    "09 00000001 0000000000000005 0001 68 00000002"
    " 0001 64 0000000000000000 000000000000000a 000001ed 01"
    " 0003 642f66 0000000000000005 000000000000000b 000001a4 00";

// Nine files need a two-byte skip bitmap.
ManifestAckV2 SampleAck() {
  ManifestAckV2 ack;
  ack.TotalFiles = 9;
  ack.SetSkipped(8);  // only the ninth file: bit 0 of the second byte
  ack.SkippedSize = 100;
  ack.ResumeEntries = {{3, 4096}};
  ack.Hostname = "r";
  return ack;
}

// In order: TotalFiles, bitmap length 2 with its bytes 0001 (file 8 skipped), SkippedSize 100, one
// resume entry (index 3, offset 4096), then hostname length 1 and its byte.
const char* kSampleAckRecord =
    "00000009 00000002 0001 0000000000000064 00000001 00000003 0000000000001000 0001 72";

// A whole message: type byte, u32 length, gzip of `record`.
std::vector<uint8_t> Envelope(uint8_t type, const std::vector<uint8_t>& record) {
  // Built without the library's own envelope writer, so the corruption tests can alter a message
  // whose length field and gzip stream they control.
  std::vector<uint8_t> gz;
  EXPECT_TRUE(GzipCompress(record, gz));
  std::vector<uint8_t> out = {type, uint8_t(gz.size() >> 24), uint8_t(gz.size() >> 16),
                              uint8_t(gz.size() >> 8), uint8_t(gz.size())};
  out.insert(out.end(), gz.begin(), gz.end());
  return out;
}

std::vector<uint8_t> Plain(base::ConstBytes envelope) {
  // Skips the type byte and the four length bytes, and decompresses with a 1 MiB cap.
  auto plain = GzipDecompress(envelope.subspan(5), 1 << 20);
  EXPECT_TRUE(plain);
  return plain ? *plain : std::vector<uint8_t>{};
}

TEST(EnvelopeTest, ManifestIsOneWriteOfTypeLengthAndGzip) {
  MemWriter w;
  auto sizes = WriteManifest(w, SampleManifest());
  ASSERT_TRUE(sizes) << sizes.error().message();
  ASSERT_EQ(w.writes.size(), 1u);
  const auto& msg = w.writes[0];
  ASSERT_GT(msg.size(), 7u);
  EXPECT_EQ(msg[0], kMsgManifest);
  // The big-endian length must cover exactly the bytes after the five-byte header. It also equals
  // the compressed size WriteManifest reports.
  const uint32_t len = msg[1] << 24 | msg[2] << 16 | msg[3] << 8 | msg[4];
  EXPECT_EQ(len, msg.size() - 5);
  EXPECT_EQ(sizes->compressed, len);
  // The gzip magic bytes open the body right after the header.
  EXPECT_EQ(msg[5], 0x1f);
  EXPECT_EQ(msg[6], 0x8b);
  // AbsPath stays local.
  EXPECT_EQ(Hex(Plain(msg)), Hex(Unhex(kSampleManifestRecord)));
  EXPECT_EQ(sizes->raw, Unhex(kSampleManifestRecord).size());
}

TEST(EnvelopeTest, ManifestRoundTrips) {
  const std::vector<Manifest> cases = [] {
    Manifest empty;  // no entries at all
    Manifest one_dir;
    one_dir.Files = {{"photos", 0, 1, 0700, true, ""}};
    Manifest big = SampleManifest();
    big.Hostname = "ünïcødé host";
    // 20000 entries make the record large enough to span many compressed chunks.
    for (int i = 0; i < 20000; ++i) {
      big.Files.push_back({"dir/file-" + std::to_string(i), i, 1700000000 + i, 0600, false, ""});
    }
    big.TotalFiles = 20001;
    // Paths up to the longest a string holds, so that fields straddle every
    // refill of the reader's window.
    Manifest long_paths;
    for (int i = 0; i < 40; ++i) {
      long_paths.Files.push_back(
          {std::string(65535 - i * 997, static_cast<char>('a' + i % 26)), i, i, 0644, false, ""});
    }
    long_paths.TotalFiles = 40;
    return std::vector<Manifest>{empty, one_dir, big, long_paths};
  }();
  for (const auto& m : cases) {
    SCOPED_TRACE(m.Files.size());
    MemWriter w;
    ASSERT_TRUE(WriteManifest(w, m));
    // The reader hands out at most 4093 bytes per read, so ReadManifest must gather the envelope
    // across many partial reads.
    MemReader r(w.All(), 4093);  // odd chunks: the envelope is gathered, not read once
    auto got = ReadManifest(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Version, 9);
    EXPECT_EQ(got->TotalFiles, m.TotalFiles);
    EXPECT_EQ(got->TotalSize, m.TotalSize);
    EXPECT_EQ(got->Hostname, m.Hostname);
    ASSERT_EQ(got->Files.size(), m.Files.size());
    for (size_t i = 0; i < m.Files.size(); ++i) {
      EXPECT_EQ(got->Files[i].Path, m.Files[i].Path);
      EXPECT_EQ(got->Files[i].Size, m.Files[i].Size);
      EXPECT_EQ(got->Files[i].ModTime, m.Files[i].ModTime);
      EXPECT_EQ(got->Files[i].Permissions, m.Files[i].Permissions);
      EXPECT_EQ(got->Files[i].IsDir, m.Files[i].IsDir);
      EXPECT_EQ(got->Files[i].AbsPath, "");
    }
    // The reader takes exactly one message and nothing more.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(EnvelopeTest, EmptyManifestRecord) {
  auto rec = encodeManifest(Manifest{});
  ASSERT_TRUE(rec);
  // Version 9, then zero files, zero size, an empty hostname and an entry count of zero.
  EXPECT_EQ(Hex(*rec), Hex(Unhex("09 00000000 0000000000000000 0000 00000000")));
}

TEST(EnvelopeTest, IsDirOtherThanOneReadsAsFileAndTrailingBytesAreIgnored) {
  auto rec = Unhex(kSampleManifestRecord);
  // The directory entry's IsDir byte sits right before the second entry.
  const size_t dir_flag = Unhex(
                              "09 00000001 0000000000000005 0001 68 00000002"
                              " 0001 64 0000000000000000 000000000000000a 000001ed")
                              .size();
  ASSERT_EQ(rec[dir_flag], 1);
  rec[dir_flag] = 2;
  // Two extra bytes after the record must be ignored, while the gzip stream itself stays whole.
  rec.insert(rec.end(), {0xde, 0xad});
  MemReader r(Envelope(kMsgManifest, rec));
  auto m = ReadManifest(r);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_FALSE(m->Files[0].IsDir);
}

// leveldb log_test style: a valid message with one field corrupted gives
// exactly this error.
struct Corruption {
  std::string name;
  std::function<void(std::vector<uint8_t>&)> corrupt;  // on the whole message
  std::string want;
};

// Writes `v` big-endian at `at`; it is used to rewrite the envelope's length field at offset 1.
void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// One table serves both record types; only `what` in the expected text differs. Errors in the gzip
// header are prefixed "gzip decompress", and later errors in the stream "read decompressed".
std::vector<Corruption> EnvelopeCorruptions(const std::string& what) {
  return {
      {"length beyond the limit", [](auto& m) { SetU32(m, 1, 0xffffffff); },
       what + " too large: 4294967295 compressed bytes (limit 268435456)"},
      {"length one past the stream", [](auto& m) { SetU32(m, 1, m.size() - 5 + 1); },
       "unexpected EOF"},
      {"no length", [](auto& m) { m.resize(1); }, "unexpected EOF"},
      {"length cut", [](auto& m) { m.resize(3); }, "unexpected EOF"},
      {"zero length",
       [](auto& m) {
         // A zero-length body gives an empty gzip stream, so the header read hits a plain EOF.
         SetU32(m, 1, 0);
         m.resize(5);
       },
       "gzip decompress " + what + ": EOF"},
      {"gzip magic", [](auto& m) { m[5] = 0x1e; },
       "gzip decompress " + what + ": gzip: invalid header"},
      {"gzip method", [](auto& m) { m[7] = 7; },
       "gzip decompress " + what + ": gzip: invalid header"},
      {"gzip header cut",
       [](auto& m) {
         // Six gzip bytes, fewer than a full header, with the length kept consistent.
         SetU32(m, 1, 6);
         m.resize(11);
       },
       "gzip decompress " + what + ": unexpected EOF"},
      {"trailer crc", [](auto& m) { m[m.size() - 8] ^= 1; },
       "read decompressed " + what + ": gzip: invalid checksum"},
      {"deflate data cut",
       [](auto& m) {
         // Dropping nine bytes removes the whole trailer and one byte of deflate data. The length
         // is rewritten so the envelope itself stays valid.
         m.resize(m.size() - 9);
         SetU32(m, 1, m.size() - 5);
       },
       "read decompressed " + what + ": unexpected EOF"},
      {"garbage after the gzip stream",
       [](auto& m) {
         // Bytes after the record are ignored, but bytes after the gzip stream are read as a
         // further gzip header and fail there.
         m.insert(m.end(), {'x', 'y', 'z', 'x', 'y', 'z', 'x', 'y', 'z', 'x', 'y'});
         SetU32(m, 1, m.size() - 5);
       },
       "gzip decompress " + what + ": gzip: invalid header"},
  };
}

TEST(EnvelopeTest, CorruptedManifestEnvelope) {
  for (const auto& c : EnvelopeCorruptions("manifest")) {
    SCOPED_TRACE(c.name);
    auto msg = Envelope(kMsgManifest, Unhex(kSampleManifestRecord));
    c.corrupt(msg);
    MemReader r(msg);
    auto m = ReadManifest(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST(EnvelopeTest, CorruptedManifestAckEnvelope) {
  for (const auto& c : EnvelopeCorruptions("manifest ack")) {
    SCOPED_TRACE(c.name);
    auto msg = Envelope(kMsgManifestAckV2, Unhex(kSampleAckRecord));
    c.corrupt(msg);
    MemReader r(msg);
    auto ack = ReadManifestAck(r);
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().message(), c.want);
  }
}

// "<n>" in an expected error text stands for the envelope's compressed size.
std::string WithCompressedSize(std::string text, size_t n) {
  // Only the first "<n>" is replaced; the compressed size depends on the record and is known only
  // once it is built.
  if (auto at = text.find("<n>"); at != std::string::npos) text.replace(at, 3, std::to_string(n));
  return text;
}

struct RecordCorruption {
  std::string name;
  std::string hex;
  std::string want;
};

TEST(EnvelopeTest, CorruptedManifestRecord) {
  // `head` holds everything before the entry count, and `dir` is one complete directory entry.
  const std::string head = "09 00000001 0000000000000005 0001 68 ";
  const std::string dir = " 0001 64 0000000000000000 000000000000000a 000001ed 01";
  // "EOF" marks a record that ends where a field should start; "unexpected EOF" marks one that
  // ends inside a field.
  const std::vector<RecordCorruption> cases = {
      {"empty record", "", "EOF"},
      {"cut in TotalSize", "09 00000001 00000000", "unexpected EOF"},
      {"hostname longer than the record", "09 00000001 0000000000000005 0010 68", "unexpected EOF"},
      {"negative entry count", head + "ffffffff", "invalid manifest entry count -1"},
      {"more entries than present", head + "00000002" + dir, "EOF"},
      {"huge entry count", head + "7fffffff" + dir,
       "too many manifest entries: 2147483647 (limit 16777216)"},
      {"entry count one past the cap", head + "01000001" + dir,
       "too many manifest entries: 16777217 (limit 16777216)"},
      {"entry count at the cap, more than its envelope may cost", head + "01000000" + dir,
       "manifest needs more than 201326592 bytes of memory (limit for <n> compressed bytes)"},
      {"entry count the memory limit allows, one entry present", head + "00200000" + dir, "EOF"},
      {"path longer than the record", head + "00000001 ffff 64", "unexpected EOF"},
      {"entry cut before IsDir",
       head + "00000001 0001 64 0000000000000000 000000000000000a 000001ed", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = Envelope(kMsgManifest, Unhex(c.hex));
    MemReader r(msg);
    auto m = ReadManifest(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), WithCompressedSize(c.want, msg.size() - 5));
  }
}

TEST(EnvelopeTest, DeclaredLengthCostsNothingUntilBytesArrive) {
  // 200 MiB declared (under the limit), ten bytes sent.
  auto msg = Concat({Unhex("01 0c800000"), std::vector<uint8_t>(10, 0x1f)});
  MemReader r(msg);
  auto m = ReadManifest(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "unexpected EOF");
  // No single read asked for more than the first 64 KiB step, so the declared length was never
  // allocated up front.
  EXPECT_LE(r.largest_request(), size_t{64} << 10);
}

TEST(EnvelopeTest, PeerErrorInsteadOfManifest) {
  MemWriter w;
  ASSERT_TRUE(WriteError(w, "sender cancelled"));
  MemReader r(w.All());
  auto m = ReadManifest(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "sender cancelled");

  // Type 0x22 (34) with an empty body is neither a manifest nor an error message.
  MemReader r2(Unhex("22 00000000"));
  auto m2 = ReadManifest(r2);
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().message(), "expected Manifest, got type 34");
}

// --- ManifestAckV2 ---------------------------------------------------------

TEST(EnvelopeTest, AckRecordLayoutAndBitmap) {
  MemWriter w;
  ASSERT_TRUE(WriteManifestAckV2(w, SampleAck()));
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0][0], kMsgManifestAckV2);
  EXPECT_EQ(Hex(Plain(w.writes[0])), Hex(Unhex(kSampleAckRecord)));

  auto ack = readManifestAckV2(Unhex(kSampleAckRecord));
  ASSERT_TRUE(ack);
  // Indexes outside 0..TotalFiles-1, such as -1, read as not skipped.
  for (int i = -1; i < 20; ++i) EXPECT_EQ(ack->IsSkipped(i), i == 8) << i;
  EXPECT_EQ(ack->SkippedSize, 100);
  ASSERT_EQ(ack->ResumeEntries.size(), 1u);
  EXPECT_EQ(ack->ResumeEntries[0].Index, 3);
  EXPECT_EQ(ack->ResumeEntries[0].Offset, 4096);
  EXPECT_EQ(ack->Hostname, "r");
}

TEST(EnvelopeTest, AckBitmapLengthFollowsTotalFiles) {
  struct Case {
    int32_t total;
    std::vector<int> skipped;
    std::string bitmap_hex;  // bitmap length and bytes
  };
  // The bitmap takes ceil(TotalFiles / 8) bytes, and bit i % 8 of byte i / 8 marks file i. For 17
  // files with {1, 9, 16} skipped, that gives 02, 02 and 01.
  const std::vector<Case> cases = {
      {0, {}, "00000000"},
      {1, {0}, "00000001 01"},
      {8, {0, 7}, "00000001 81"},
      {9, {}, "00000002 0000"},
      {17, {1, 9, 16}, "00000003 020201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    ManifestAckV2 ack;
    ack.TotalFiles = c.total;
    for (int i : c.skipped) ack.SetSkipped(i);
    MemWriter w;
    ASSERT_TRUE(WriteManifestAckV2(w, ack));
    auto rec = Plain(w.writes[0]);
    const auto want = Unhex(c.bitmap_hex);
    ASSERT_GE(rec.size(), 4 + want.size());
    // The bitmap starts after the four bytes of TotalFiles.
    EXPECT_EQ(Hex(base::ConstBytes(rec).subspan(4, want.size())), Hex(want));
  }
}

TEST(EnvelopeTest, CorruptedAckRecord) {
  // A bitmap of 0x1000 bytes is exactly what 0x8000 files need, so it passes the length check and
  // fails only because its bytes are missing. A resume count equal to TotalFiles is likewise
  // allowed.
  const std::vector<RecordCorruption> cases = {
      {"empty", "", "EOF"},
      {"negative bitmap length", "00000009 ffffffff", "invalid bitmap length -1"},
      {"bitmap longer than the record", "00008000 00001000 0001", "unexpected EOF"},
      {"bitmap longer than TotalFiles needs", "00000009 00000003 000000",
       "invalid bitmap length 3 for 9 files"},
      {"negative TotalFiles", "ffffffff 00000000", "invalid file count -1"},
      {"TotalFiles one past the cap", "01000001 00000000",
       "too many files in manifest ack: 16777217 (limit 16777216)"},
      {"more resume entries than files", "00000002 00000001 00 0000000000000000 00000003",
       "invalid resume entry count 3 for 2 files"},
      {"resume entries at TotalFiles, none present", "01000000 00000000 0000000000000000 01000000",
       "EOF"},
      {"negative resume count", "00000009 00000002 0001 0000000000000064 fffffffe",
       "invalid resume entry count -2"},
      {"more resume entries than present",
       "00000009 00000002 0001 0000000000000064 00000005 00000003 0000000000001000 0001 72",
       "unexpected EOF"},
      {"no hostname", "00000000 00000000 0000000000000000 00000000", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ack = readManifestAckV2(Unhex(c.hex));
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().message(), c.want);
  }
}

TEST(EnvelopeTest, AckBitmapShorterThanTotalFilesReadsAsNotSkipped) {
  // 20 files would take 3 bytes; one is sent.
  auto ack = readManifestAckV2(Unhex("00000014 00000001 81 0000000000000000 00000000 0000"));
  ASSERT_TRUE(ack) << ack.error().message();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ack->IsSkipped(i), i == 0 || i == 7) << i;
}

TEST(EnvelopeTest, AckWriterRefusesWhatReadersRefuse) {
  struct Case {
    std::string name;
    ManifestAckV2 ack;
    std::string want;
  };
  ManifestAckV2 over_cap;
  over_cap.TotalFiles = kMaxManifestEntries + 1;
  ManifestAckV2 negative;
  negative.TotalFiles = -3;
  ManifestAckV2 resume_past_files;
  resume_past_files.TotalFiles = 1;
  resume_past_files.ResumeEntries = {{0, 1}, {1, 1}};
  const std::vector<Case> cases = {
      {"TotalFiles over the cap", over_cap,
       "too many files in manifest ack: 16777217 (limit 16777216)"},
      {"negative TotalFiles", negative, "invalid file count -3"},
      {"more resume entries than files", resume_past_files,
       "invalid resume entry count 2 for 1 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemWriter w;
    auto st = WriteManifestAckV2(w, c.ack);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // The writer checks the ack before it writes, so a refused ack leaves nothing on the stream.
    EXPECT_TRUE(w.writes.empty());
  }
}

TEST(EnvelopeTest, ReadManifestAckSequences) {
  auto progress = [](int32_t checked) {
    MemWriter w;
    // Only TotalFiles (9) and Checked are examined by the callback below.
    EXPECT_TRUE(WriteManifestProgress(w, {9, checked, checked / 2, 1}));
    return w.All();
  };
  auto ack_msg = [] {
    MemWriter w;
    EXPECT_TRUE(WriteManifestAckV2(w, SampleAck()));
    return w.All();
  }();
  auto error_msg = [](const std::string& text) {
    MemWriter w;
    EXPECT_TRUE(WriteError(w, text));
    return w.All();
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> stream;
    std::vector<int32_t> want_checked;  // progress seen by the callback
    std::string want_error;             // empty: success
  };
  const std::vector<Case> cases = {
      {"no progress", ack_msg, {}, ""},
      {"three progress", Concat({progress(0), progress(4), progress(9), ack_msg}), {0, 4, 9}, ""},
      {"peer error after progress",
       Concat({progress(0), error_msg("receiver error: disk full")}),
       {0},
       "receiver error: disk full"},
      {"unexpected type", Unhex("63"), {}, "expected ManifestAckV2, got type 99"},
      {"progress cut",
       Concat({Unhex("23 00000009 0000")}),
       {},
       "read manifest progress: unexpected EOF"},
      {"progress without body", Unhex("23"), {}, "read manifest progress: EOF"},
      {"stream ends after progress", progress(1), {1}, "EOF"},
      {"nothing", {}, {}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five-byte reads split every message across several calls.
    MemReader r(c.stream, 5);
    std::vector<int32_t> seen;
    auto ack = ReadManifestAck(r, [&](const ManifestProgress& p) {
      EXPECT_EQ(p.TotalFiles, 9);
      seen.push_back(p.Checked);
    });
    EXPECT_EQ(seen, c.want_checked);
    if (c.want_error.empty()) {
      ASSERT_TRUE(ack) << ack.error().message();
      EXPECT_TRUE(ack->IsSkipped(8));
      EXPECT_EQ(ack->Hostname, "r");
    } else {
      ASSERT_FALSE(ack);
      EXPECT_EQ(ack.error().message(), c.want_error);
    }
  }
  // Without a callback progress is read and dropped.
  MemReader r(Concat({progress(3), ack_msg}));
  EXPECT_TRUE(ReadManifestAck(r));
}

}  // namespace
}  // namespace quorvale::protocol
