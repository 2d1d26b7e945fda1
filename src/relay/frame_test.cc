/*
 * Tests the frame codec over an in-memory stream that can hand out bytes in small chunks, then
 * checks what the reader left unread; it also tests RoomName against known digests. The cases
 * cover round trips at the size limits, oversize refusal, keep-alives, bytes after a frame, EOF at
 * each point and the started flag.
 */
#include "relay/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/room.h"

namespace quorvale::relay {
namespace {

// Hands out at most `chunk` bytes per Read so that over-reading would show in
// what is left; records everything written.
class MemStream : public base::ReadWriter {
 public:
  // With the default chunk a Read gets everything it asks for at once; a chunk of 1 gives one byte
  // per Read.
  explicit MemStream(std::string in, size_t chunk = 1 << 20) : in_(std::move(in)), chunk_(chunk) {}
  base::Result<size_t> Read(base::Bytes buf) override {
    if (pos_ == in_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(base::ConstBytes buf) override {
    out_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  std::string Left() const { return in_.substr(pos_); }
  const std::string& out() const { return out_; }

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
  std::string out_;
};

// Same big-endian layout as writeFrame, so tests can forge headers, including lengths writeFrame
// refuses.
std::string Header(uint32_t len) {
  return {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len)};
}

TEST(FrameTest, WriteThenReadRoundTripsAtTheSizeLimits) {
  // 255 and 256 cross from 00 00 00 FF to 00 00 01 00; 4096 is the largest length accepted.
  for (size_t size : {size_t{1}, size_t{2}, size_t{255}, size_t{256}, kMaxFramePayload}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'a');
    // A different last byte shows a payload cut short or shifted.
    payload.back() = 'z';
    MemStream w("");
    ASSERT_TRUE(writeFrame(w, payload));
    EXPECT_EQ(w.out(), Header(size) + payload);
    // A chunk of 7 makes the reader gather the header and the payload across several Reads.
    MemStream r(w.out(), 7);
    auto got = readFrame(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, payload);
  }
}

TEST(FrameTest, WriterRefusesOversizePayloadAndWritesNothing) {
  MemStream w("");
  auto st = writeFrame(w, std::string(kMaxFramePayload + 1, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "frame too large: 4097 > 4096");
  EXPECT_EQ(w.out(), "");
}

TEST(FrameTest, ReaderOutcomes) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;       // payload when ok
    std::string want_err;   // error text otherwise
    std::string want_left;  // bytes the reader must not have taken
  };
  const std::string ka(3, '\x01');
  // Headers holding zero bytes are built with an explicit length, since a literal would end at the
  // first NUL; 02 00 00 02 decodes as 2 × 2^24 + 2 = 33554434.
  std::vector<Case> cases = {
      {"plain", Header(2) + "ok", "ok", "", ""},
      {"keep-alives before the frame", ka + Header(2) + "ok", "ok", "", ""},
      {"bytes after the frame stay unread", Header(6) + "paired" + "\x16\x03\x01", "paired", "",
       "\x16\x03\x01"},
      {"0x01 inside the payload is data", Header(3) + "a\x01z", "a\x01z", "", ""},
      {"zero length", Header(0) + "ok", "", "invalid frame length: 0", "ok"},
      {"first byte 0x02", std::string("\x02\x00\x00\x02", 4) + "ok", "",
       "invalid frame length: 33554434", "ok"},
      {"4097", Header(4097) + std::string(4097, 'x'), "", "invalid frame length: 4097",
       std::string(4097, 'x')},
      {"keep-alives then 4097", ka + Header(4097), "", "invalid frame length: 4097", ""},
      {"empty stream", "", "", "EOF", ""},
      {"only keep-alives", ka, "", "EOF", ""},
      {"cut in the header", std::string("\x00\x00", 2), "", "unexpected EOF", ""},
      {"cut in the payload", Header(6) + "pai", "", "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The large chunk would let an over-reading reader take bytes past the frame, which Left()
    // then shows.
    for (size_t chunk : {size_t{1}, size_t{1 << 20}}) {
      MemStream r(c.input, chunk);
      auto got = readFrame(r);
      if (c.want_err.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want_err);
      }
      // A failed length check has already consumed the whole header, so "zero length" leaves "ok"
      // and "4097" leaves its payload.
      EXPECT_EQ(r.Left(), c.want_left);
    }
  }
}

TEST(FrameTest, ReaderTellsWhetherAFailedFrameHadBegun) {
  const std::string ka(3, '\x01');
  struct Case {
    const char* name;
    std::string input;
    bool want_started;
  } cases[] = {
      {"nothing", "", false},
      {"keep-alives only", ka, false},
      {"cut in the header", ka + std::string("\x00\x00", 2), true},
      {"cut in the payload", Header(6) + "pai", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream r(c.input, 1);
    // Starting from the opposite value proves that readFrame writes the flag in every case.
    bool started = !c.want_started;
    auto got = readFrame(r, &started);
    ASSERT_FALSE(got);
    EXPECT_EQ(started, c.want_started);
  }
}

TEST(FrameTest, ReadErrorsComeBackUnchanged) {
  MemStream r("");
  auto got = readFrame(r);
  ASSERT_FALSE(got);
  // SameAs shows the read error is passed through as the same error, not wrapped.
  EXPECT_TRUE(got.error().SameAs(base::ErrEOF));
}

TEST(RoomNameTest, FirstHalfOfSha256InLowerHex) {
  // Digests from sha256sum.
  EXPECT_EQ(RoomName("123456"), "8d969eef6ecad3c29a3a629280e686cf");
  EXPECT_EQ(RoomName("000000"), "91b4d142823f7d20c5f08df69122de43");
  EXPECT_EQ(RoomName("987654"), "2a8610aefdd0028c6bf074dd18721c0e");
}

}  // namespace
}  // namespace quorvale::relay
