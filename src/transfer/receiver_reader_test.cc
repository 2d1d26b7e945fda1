#include "transfer/receiver_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace quorvale::transfer {
namespace {

// Hands out the given pieces one Read at a time, then end of stream.
class PieceReader : public base::Reader {
 public:
  explicit PieceReader(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}

  base::Result<size_t> Read(base::Bytes buf) override {
    if (pieces_.empty()) return base::Fail(base::ErrEOF);
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> pieces_;
};

std::string Str(base::ConstBytes b) { return std::string(b.begin(), b.end()); }

// ReadContent into a fresh buffer of `n` bytes.
base::Result<std::string> Content(BufferedReader& r, size_t n) {
  std::vector<uint8_t> buf(n);
  if (auto st = r.ReadContent(base::Bytes(buf)); !st) return base::Fail(st.error());
  return Str(buf);
}

TEST(BufferedReaderTest, ContentTakesBufferedBytesThenTheStream) {
  // The header and the start of the content arrive in one piece, as a
  // stream delivers them.
  PieceReader src({"HDRabc", "defg", "hij", "klmn", "o"});
  BufferedReader r(src, 8);
  auto head = r.Peek(3);
  ASSERT_TRUE(head);
  EXPECT_EQ(Str(*head), "HDR");
  r.Discard(3);

  auto c1 = Content(r, 6);
  ASSERT_TRUE(c1);
  EXPECT_EQ(*c1, "abcdef");
  // More than the reader's own buffer holds.
  auto c2 = Content(r, 9);
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c2, "ghijklmno");
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(BufferedReaderTest, ContentLeavesTheNextMessageBuffered) {
  PieceReader src({"abcNEXT"});
  BufferedReader r(src, 16);
  ASSERT_TRUE(r.Peek(1));
  auto c = Content(r, 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "abc");
  auto next = r.Peek(4);
  ASSERT_TRUE(next);
  EXPECT_EQ(Str(*next), "NEXT");
}

TEST(BufferedReaderTest, ContentCutByEndOfStream) {
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    bool peek_first;
    const base::Error& want;
  };
  const Case cases[] = {
      {"nothing arrived", {}, false, base::ErrEOF},
      {"cut in the stream", {"ab"}, false, base::ErrUnexpectedEOF},
      {"cut after the buffered bytes", {"ab"}, true, base::ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader src(c.pieces);
    BufferedReader r(src, 16);
    if (c.peek_first) {
      ASSERT_TRUE(r.Peek(2));
    }
    auto got = Content(r, 5);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().message();
  }
}

}  // namespace
}  // namespace quorvale::transfer
