/*
 * Tests of the transfer messages against in-memory streams: exact byte layouts, bodies read back
 * through one-byte reads, truncated and oversized input, FileData framing and piecewise content,
 * peer error texts and type names. MemWriter keeps each Write call as its own entry, so a test can
 * count writes as well as compare bytes. MemReader serves a byte vector, optionally in pieces of a
 * given size, and reports the largest request made of it. Hex and Unhex let expected bytes be
 * written as text; the spaces in the expected strings only group fields.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/gzip.h"
#include "protocol/test_streams.h"

namespace quorvale::protocol {
namespace {

using testing::Concat;
using testing::Hex;
using testing::MemReader;
using testing::MemWriter;
using testing::Unhex;

// --- Fixed layouts -------------------------------------------------------

struct LayoutCase {
  std::string name;
  std::function<base::Status(base::Writer&)> write;
  std::string hex;  // the one Write call expected
};

// Each case fails if its message is split over more than one Write call or differs by any byte
// from the expected hex.
TEST(MessagesTest, FixedLayoutsAreExactAndOneWriteEach) {
  const std::vector<LayoutCase> cases = {
      {"ManifestProgress",
       [](base::Writer& w) {
         return WriteManifestProgress(w, {1, 2, 3, 4});
       },
       "23 00000001 00000002 00000003 00000004"},
      {"FileStart",
       [](base::Writer& w) {
         // Path "a/b" goes out as length 0003 then its three bytes; ModTime 1700000000 is
         // 0x6553f100; octal 0644 is 0x1a4; Size, ModTime as i64, the rest as u32 or i32.
         return WriteFileStart(w, {"a/b", 0x0102, 1700000000, 0644, 2, 3});
       },
       "03 0003 612f62 0000000000000102 000000006553f100 000001a4 00000002 00000003"},
      {"FileDataHeader", [](base::Writer& w) { return WriteFileDataHeader(w, 1048576); },
       "04 00100000"},
      {"FileEnd", [](base::Writer& w) { return WriteFileEnd(w, 0xdeadbeef); }, "05 deadbeef"},
      {"TransferComplete",
       [](base::Writer& w) {
         // 1 << 40 is 0x10000000000, eight bytes 0000010000000000; Duration 1234 is 0x4d2.
         return WriteTransferComplete(w, {5, int64_t{1} << 40, 1234});
       },
       "06 00000005 0000010000000000 00000000000004d2"},
      {"TransferAck", [](base::Writer& w) { return WriteTransferAck(w, 7, 9); },
       "07 00000007 0000000000000009"},
      {"ChunkAck", [](base::Writer& w) { return WriteChunkAck(w, 16777216); },
       "19 0000000001000000"},
      {"ChunkAckNegative", [](base::Writer& w) { return WriteChunkAck(w, -1); },
       "19 ffffffffffffffff"},
      {"ErrorMsg", [](base::Writer& w) { return WriteError(w, "boom"); }, "0a 01 0004 626f6f6d"},
      {"ErrorMsgEmpty", [](base::Writer& w) { return WriteError(w, ""); }, "0a 01 0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemWriter w;
    ASSERT_TRUE(c.write(w));
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(Hex(w.writes[0]), Hex(Unhex(c.hex)));
  }
}

// One type byte and four 32-bit fields give 1 + 4 * 4 = 17; a negative TotalFiles does not change
// the size.
TEST(MessagesTest, ManifestProgressIsSeventeenBytes) {
  MemWriter w;
  ASSERT_TRUE(WriteManifestProgress(w, {-1, 0, 0, 0}));
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0].size(), kManifestProgressSize);
}

// Bodies read back byte by byte: a reader that gets one byte per Read must
// still assemble every field.
TEST(MessagesTest, BodiesReadBackThroughOneByteReads) {
  MemWriter w;
  // The path holds a multi-byte UTF-8 character, so its length field counts bytes, and ModTime is
  // negative to check signed round trips.
  const FileStart fs{"dir/ü.txt", 1 << 20, -5, 0755, 4, 9};
  ASSERT_TRUE(WriteFileStart(w, fs));
  ASSERT_TRUE(WriteFileEnd(w, 0xcafef00d));
  ASSERT_TRUE(WriteTransferComplete(w, {3, 123456789012, 42}));
  ASSERT_TRUE(WriteError(w, "sender cancelled"));
  ASSERT_TRUE(WriteManifestProgress(w, {10, 5, 2, 1}));
  // A chunk size of 1 makes every Read return a single byte, so every reader must loop until its
  // field is full.
  MemReader r(w.All(), 1);

  ASSERT_EQ(*ReadMessageType(r), kMsgFileStart);
  auto got_fs = ReadFileStart(r);
  ASSERT_TRUE(got_fs) << got_fs.error().message();
  EXPECT_EQ(got_fs->Path, fs.Path);
  EXPECT_EQ(got_fs->Size, fs.Size);
  EXPECT_EQ(got_fs->ModTime, fs.ModTime);
  EXPECT_EQ(got_fs->Permissions, fs.Permissions);
  EXPECT_EQ(got_fs->Index, fs.Index);
  EXPECT_EQ(got_fs->Total, fs.Total);

  ASSERT_EQ(*ReadMessageType(r), kMsgFileEnd);
  EXPECT_EQ(ReadFileEnd(r)->Checksum, 0xcafef00du);

  ASSERT_EQ(*ReadMessageType(r), kMsgTransferComplete);
  auto tc = ReadTransferComplete(r);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->FilesTransferred, 3);
  EXPECT_EQ(tc->BytesTransferred, 123456789012);
  EXPECT_EQ(tc->Duration, 42);

  ASSERT_EQ(*ReadMessageType(r), kMsgError);
  EXPECT_EQ(*ReadError(r), "sender cancelled");

  ASSERT_EQ(*ReadMessageType(r), kMsgManifestProgress);
  auto p = readManifestProgressBody(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TotalFiles, 10);
  EXPECT_EQ(p->Checked, 5);
  EXPECT_EQ(p->Existing, 2);
  EXPECT_EQ(p->Partial, 1);

  // Once every message is consumed, a clean end reports ErrEOF rather than "unexpected EOF".
  auto end = ReadMessageType(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::ErrEOF));
}

// Each body cut short: a clean end before the body is "EOF", inside it
// "unexpected EOF"; nothing hangs or reads past the stream.
TEST(MessagesTest, TruncatedBodiesFail) {
  struct Case {
    std::string name;
    std::string hex;  // body only
    std::function<base::Status(base::Reader&)> read;
    std::string want;
  };
  // Adapts readers that return a Result to a Status, passing any error through, so all cases share
  // one function type.
  auto drop = [](auto f) {
    return [f](base::Reader& r) -> base::Status {
      auto v = f(r);
      if (!v) return base::Fail(v.error());
      return base::Ok();
    };
  };
  // "EOF" is expected only where no byte of the body was read; once any byte arrives, as in
  // "ErrorMsg after code" with its code 01 read, a short body is "unexpected EOF". "FileStart in
  // fields" has seven of the eight Size bytes, "FileData length" two of four.
  const std::vector<Case> cases = {
      {"FileStart empty", "", drop(ReadFileStart), "EOF"},
      {"FileStart in path", "0003 61", drop(ReadFileStart), "unexpected EOF"},
      {"FileStart after path", "0001 61", drop(ReadFileStart), "unexpected EOF"},
      {"FileStart in fields", "0001 61 00000000000000", drop(ReadFileStart), "unexpected EOF"},
      {"FileEnd", "dead", drop(ReadFileEnd), "unexpected EOF"},
      {"TransferComplete", "00000001 00", drop(ReadTransferComplete), "unexpected EOF"},
      {"ErrorMsg empty", "", drop(ReadError), "EOF"},
      {"ErrorMsg after code", "01", drop(ReadError), "unexpected EOF"},
      {"ErrorMsg in text", "01 0005 6869", drop(ReadError), "unexpected EOF"},
      {"ManifestProgress", "00000001 00000002", drop(readManifestProgressBody), "unexpected EOF"},
      {"FileData length", "0010", drop(ReadFileDataLength), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemReader r(Unhex(c.hex));
    auto st = c.read(r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(MessagesTest, StringsLongerThanTheLengthFieldAreRefusedOrCut) {
  MemWriter w;
  // 70000 bytes exceed the u16 length field, limit 65535; the FileStart is refused before anything
  // is written.
  auto st = WriteFileStart(w, {std::string(70000, 'x'), 1, 1, 0644, 1, 1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "string too long for the wire: 70000 bytes (limit 65535)");
  EXPECT_TRUE(w.writes.empty());

  // A reason text is cut to fit rather than lost.
  ASSERT_TRUE(WriteError(w, std::string(70000, 'y')));
  MemReader r(w.All());
  ASSERT_EQ(*ReadMessageType(r), kMsgError);
  EXPECT_EQ(*ReadError(r), std::string(65535, 'y'));
}

// --- FileData --------------------------------------------------------------

TEST(MessagesTest, FileDataFrameIsOneWriteWithHeaderInPlace) {
  // Five free header bytes then the content "abc"; the header becomes 04 and the length 00000003
  // ahead of 616263.
  std::vector<uint8_t> frame(kFileDataHeaderSize + 3);
  frame[5] = 'a';
  frame[6] = 'b';
  frame[7] = 'c';
  MemWriter w;
  ASSERT_TRUE(WriteFileDataFrame(w, frame));
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(Hex(w.writes[0]), "0400000003616263");

  // Four bytes cannot even hold the 5-byte header, so the frame is refused.
  std::vector<uint8_t> too_small(4);
  EXPECT_FALSE(WriteFileDataFrame(w, too_small));
}

TEST(MessagesTest, FileDataContentArrivesInScratchSizedPieces) {
  const std::vector<uint8_t> content = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    size_t scratch;
    size_t chunk;
  };
  // Scratch 3 with whole reads gives pieces 3, 3, 3, 1; scratch 4 with one-byte reads still gives
  // 3 pieces, so content is gathered until scratch is full before consume runs; scratch 64 and 10
  // each give one piece of 10.
  for (const Case c : {Case{3, SIZE_MAX}, Case{4, 1}, Case{64, 7}, Case{10, SIZE_MAX}}) {
    SCOPED_TRACE(testing::Hex(std::vector<uint8_t>{uint8_t(c.scratch), uint8_t(c.chunk)}));
    MemWriter w;
    ASSERT_TRUE(WriteFileDataHeader(w, content.size()));
    w.writes.push_back(content);
    // A FileEnd type byte after the content shows whether the body reader took more than `length`
    // bytes.
    w.writes.push_back({kMsgFileEnd});
    MemReader r(w.All(), c.chunk);
    ASSERT_EQ(*ReadMessageType(r), kMsgFileData);
    auto len = ReadFileDataLength(r);
    ASSERT_EQ(*len, content.size());
    std::vector<uint8_t> scratch(c.scratch), got;
    size_t pieces = 0;
    ASSERT_TRUE(ReadFileDataContent(r, *len, scratch, [&](base::ConstBytes b) {
      EXPECT_LE(b.size(), c.scratch);
      got.insert(got.end(), b.begin(), b.end());
      ++pieces;
      return base::Ok();
    }));
    EXPECT_EQ(got, content);
    // ceil(length / scratch): every piece but the last fills the scratch buffer.
    EXPECT_EQ(pieces, (content.size() + c.scratch - 1) / c.scratch);
    EXPECT_EQ(*ReadMessageType(r), kMsgFileEnd);  // nothing read past the body
  }
}

TEST(MessagesTest, FileDataContentShortOfItsLengthFails) {
  // A peer declares nearly 4 GiB and sends ten bytes.
  MemReader r(Concat({Unhex("fffffffe"), std::vector<uint8_t>(10, 7)}));
  auto len = ReadFileDataLength(r);
  ASSERT_TRUE(len);
  std::vector<uint8_t> scratch(4096);
  size_t consumed = 0;
  auto st = ReadFileDataContent(r, *len, scratch, [&](base::ConstBytes b) {
    consumed += b.size();
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  // Ten bytes never fill the 4096-byte scratch, so the stream ends before any piece reaches
  // consume.
  EXPECT_EQ(consumed, 0u);
  // No Read asks for more than scratch, so the declared length sizes no buffer.
  EXPECT_LE(r.largest_request(), scratch.size());

  // A consumer's failure stops the read and comes back unchanged.
  MemReader r2(std::vector<uint8_t>(8, 1));
  // The consumer's error comes back as its own text rather than a read error.
  auto st2 =
      ReadFileDataContent(r2, 8, scratch, [](base::ConstBytes) { return base::Fail("disk full"); });
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "disk full");
}

// --- checkPeerError ---------------------------------------------------------

TEST(MessagesTest, CheckPeerErrorTexts) {
  struct Case {
    std::string name;
    uint8_t type;
    std::vector<uint8_t> body;
    std::string want;
  };
  const std::string text = "receiver error: disk full";
  // 0019 is 25, the byte length of `text`. In "details cut" the length 00ff promises 255 bytes but
  // two arrive, which gives the same fallback as an empty body; "code ignored" shows that code 07
  // does not change the result.
  const std::vector<Case> cases = {
      {"peer text", kMsgError,
       Concat({Unhex("01 0019"), std::vector<uint8_t>(text.begin(), text.end())}), text},
      {"code ignored", kMsgError, Unhex("07 0002 6869"), "hi"},
      {"details cut", kMsgError, Unhex("01 00ff 6869"),
       "peer disconnected (failed to read details)"},
      {"no details", kMsgError, {}, "peer disconnected (failed to read details)"},
      {"other type", kMsgFileStart, {}, "expected Manifest, got type 3"},
      {"unknown type", 200, {}, "expected Manifest, got type 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemReader r(c.body);
    EXPECT_EQ(checkPeerError(c.type, r, "Manifest").message(), c.want);
  }
}

// Type 2 has no constant, so it names as "unknown".
TEST(MessagesTest, MessageNamesCoverEveryType) {
  EXPECT_EQ(MessageName(kMsgManifestAckV2), "ManifestAckV2");
  EXPECT_EQ(MessageName(kMsgHeartbeat), "Heartbeat");
  EXPECT_EQ(MessageName(2), "unknown");
  // Type bytes that happen to be printable, as a peer's logs would show them.
  EXPECT_EQ(kMsgManifestAckV2, '"');
  EXPECT_EQ(kMsgManifestProgress, '#');
  EXPECT_EQ(kMsgHeartbeat, '$');
  EXPECT_EQ(kMsgError, '\n');
}

}  // namespace
}  // namespace quorvale::protocol
