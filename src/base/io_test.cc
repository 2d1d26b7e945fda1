/*
 * Tests ReadFull against a reader that returns at most two bytes per call, so a six-byte read
 * takes three calls. The cases check that a stream ending before the first byte and one ending
 * midway give different errors.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvale::base {
namespace {

// Hands out its text at most `step` bytes per Read, then ErrEOF.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  Result<size_t> Read(Bytes buf) override {
    if (pos_ == text_.size()) return Fail(ErrEOF);
    // Each read is bounded by three limits: the buffer, the step and the bytes left.
    size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(ReadFull, AssemblesShortReadsAndTellsEndsApart) {
  struct Case {
    const char* name;
    std::string text;
    size_t want;
    const Error* err;  // nullptr: success
  };
  const Case cases[] = {
      {"exact", "abcdef", 6, nullptr},
      {"more available", "abcdefgh", 6, nullptr},
      {"empty stream", "", 6, &ErrEOF},
      {"ends in the middle", "abc", 6, &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader r(c.text, 2);
    std::string buf(c.want, '\0');
    auto st = ReadFull(r, Bytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (c.err == nullptr) {
      ASSERT_TRUE(st.has_value());
      // With more text available, only the first `want` bytes may be read.
      EXPECT_EQ(buf, c.text.substr(0, c.want));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(*c.err)) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace quorvale::base
