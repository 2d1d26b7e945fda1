#include "transfer/sender_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/messages.h"

namespace quorvale::transfer {
namespace {

// Records each Write call; can be told to fail.
class RecordingWriter : public base::Writer {
 public:
  base::Result<size_t> Write(base::ConstBytes buf) override {
    if (fail) return base::Fail(base::ErrBrokenPipe);
    writes.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  std::vector<std::vector<uint8_t>> writes;
  bool fail = false;
};

std::vector<uint8_t> Frame(size_t content, uint8_t fill) {
  std::vector<uint8_t> f(protocol::kFileDataHeaderSize + content, fill);
  return f;
}

TEST(SenderWriter, SmallMessagesGatherLargeFramesGoAlone) {
  RecordingWriter out;
  SenderWriter w(out, 64);
  const uint8_t start[10] = {3};
  ASSERT_TRUE(w.Write(start));
  auto small = Frame(20, 0xAA);
  ASSERT_TRUE(w.WriteFileData(small));
  EXPECT_TRUE(out.writes.empty());
  EXPECT_EQ(w.Buffered(), 10u + 25u);

  // Does not fit: what is buffered goes first, then the frame in one write.
  auto big = Frame(100, 0xBB);
  ASSERT_TRUE(w.WriteFileData(big));
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[0].size(), 35u);
  EXPECT_EQ(out.writes[0][10], protocol::kMsgFileData);
  EXPECT_EQ(out.writes[0][14], 20);  // big-endian length of the small frame
  ASSERT_EQ(out.writes[1].size(), 105u);
  const std::vector<uint8_t> header = {protocol::kMsgFileData, 0, 0, 0, 100};
  EXPECT_EQ(std::vector<uint8_t>(out.writes[1].begin(), out.writes[1].begin() + 5), header);
  EXPECT_EQ(out.writes[1][5], 0xBB);

  // Writes larger than the buffer fill it in order.
  std::vector<uint8_t> data(150);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const uint8_t one = 7;
  ASSERT_TRUE(w.Write({&one, 1}));
  ASSERT_TRUE(w.Write(data));
  ASSERT_TRUE(w.Flush());
  std::vector<uint8_t> joined;
  for (size_t i = 2; i < out.writes.size(); ++i) {
    joined.insert(joined.end(), out.writes[i].begin(), out.writes[i].end());
  }
  ASSERT_EQ(joined.size(), 151u);
  EXPECT_EQ(joined[0], 7);
  EXPECT_EQ(std::vector<uint8_t>(joined.begin() + 1, joined.end()), data);
  EXPECT_TRUE(w.Flush());  // nothing left: no write
}

TEST(SenderWriter, FailureSticks) {
  RecordingWriter out;
  SenderWriter w(out, 16);
  const uint8_t b[4] = {};
  ASSERT_TRUE(w.Write(b));
  out.fail = true;
  auto st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrBrokenPipe));
  out.fail = false;
  EXPECT_FALSE(w.Write(b));
  auto frame = Frame(4, 1);
  EXPECT_FALSE(w.WriteFileData(frame));
  EXPECT_FALSE(w.Flush());
  EXPECT_TRUE(out.writes.empty());
}

}  // namespace
}  // namespace quorvale::transfer
