/*
 * Tests SenderWriter against a writer that records each downstream Write as its own byte vector.
 * Write sizes and their order show which bytes were gathered and which went out alone. The cases
 * cover gathering small messages and sending large frames alone, flush-or-hold at file boundaries
 * by size and by age, and the sticky failure.
 */
#include "transfer/sender_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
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
  // A 64-byte buffer: 10 bytes plus a 25-byte frame (5 header, 20 content) stay buffered at 35.
  SenderWriter w(out, 64);
  const uint8_t start[10] = {3};
  ASSERT_TRUE(w.Write(start));
  auto small = Frame(20, 0xAA);
  ASSERT_TRUE(w.WriteFileData(small));
  EXPECT_TRUE(out.writes.empty());
  EXPECT_EQ(w.Buffered(), 10u + 25u);

  // Does not fit: what is buffered goes first, then the frame in one write.
  auto big = Frame(100, 0xBB);
  // 105 bytes do not fit the 29 free, so the 35 buffered go first, then the frame.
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
  // Buffered 1, so 63 bytes are copied, filling the buffer. The full 64 are flushed, then the
  // remaining 87 (at least the buffer size, with the buffer empty) go out directly: 64 + 87 + 0 =
  // 151 bytes.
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

TEST(SenderWriter, FileBoundariesWriteOutOnlyFullOrOldBatches) {
  const uint8_t end[5] = {protocol::kMsgFileEnd, 1, 2, 3, 4};
  struct Case {
    const char* name;
    SenderBatch batch;
    int files;
    std::vector<size_t> writes;  // sizes of the writes after `files` files
  };
  const base::Duration hour = std::chrono::hours(1);
  // Five 30-byte files against 64: the third boundary sees 90 and flushes, and files four and five
  // (60) wait for the final flush. With zero delay every boundary flushes 30; with 1000, 150 bytes
  // never trigger a write.
  const std::vector<Case> cases = {
      // One file is 25 + 5 bytes: the batch of 64 fills with the third.
      {"batch by size", {64, hour}, 5, {90}},
      {"no delay allowed", {64, base::Duration::zero()}, 3, {30, 30, 30}},
      {"nothing full yet", {1000, hour}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter out;
    SenderWriter w(out, 256, c.batch);
    for (int i = 0; i < c.files; ++i) {
      auto frame = Frame(20, static_cast<uint8_t>(i));
      ASSERT_TRUE(w.WriteFileData(frame));
      ASSERT_TRUE(w.Write(end));
      ASSERT_TRUE(w.FileBoundary());
    }
    std::vector<size_t> sizes;
    for (const auto& wr : out.writes) sizes.push_back(wr.size());
    EXPECT_EQ(sizes, c.writes);
    // Whatever a boundary kept goes out with the next flush, in order.
    ASSERT_TRUE(w.Flush());
    std::vector<uint8_t> joined;
    for (const auto& wr : out.writes) joined.insert(joined.end(), wr.begin(), wr.end());
    // Every file's 30 bytes arrive whole and in order, whatever the split into writes.
    ASSERT_EQ(joined.size(), 30u * c.files);
    for (int i = 0; i < c.files; ++i) {
      EXPECT_EQ(joined[30 * i], protocol::kMsgFileData);
      EXPECT_EQ(joined[30 * i + 5], i);
      EXPECT_EQ(joined[30 * i + 25], protocol::kMsgFileEnd);
    }
  }
}

TEST(SenderWriter, ABatchThatWaitedGoesOutAtTheNextBoundary) {
  RecordingWriter out;
  // The batch size is far away, so only the 5 ms age limit can trigger the write after the 10 ms
  // sleep.
  SenderWriter w(out, 256, {1000, std::chrono::milliseconds(5)});
  const uint8_t msg[8] = {};
  ASSERT_TRUE(w.Write(msg));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(w.FileBoundary());
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0].size(), 8u);
  // The clock starts again with the next bytes.
  ASSERT_TRUE(w.Write(msg));
  EXPECT_EQ(w.Buffered(), 8u);
}

TEST(SenderWriter, FailureSticks) {
  RecordingWriter out;
  SenderWriter w(out, 16);
  const uint8_t b[4] = {};
  ASSERT_TRUE(w.Write(b));
  out.fail = true;
  // The failed flush sets the sticky error and keeps the 4 bytes.
  auto st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrBrokenPipe));
  out.fail = false;
  // The downstream works again, yet every call still fails and nothing is written.
  EXPECT_FALSE(w.Write(b));
  auto frame = Frame(4, 1);
  EXPECT_FALSE(w.WriteFileData(frame));
  EXPECT_FALSE(w.FileBoundary());
  EXPECT_FALSE(w.Flush());
  EXPECT_TRUE(out.writes.empty());
}

}  // namespace
}  // namespace quorvale::transfer
