#include "transfer/receiver_content_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/crc32.h"
#include "transfer/receiver_test_util.h"

namespace quorvale::transfer {
namespace {

using testutil::ReadFileText;
using testutil::TempDir;

// Fills a buffer with `s` and submits it.
base::Status Put(ContentWriter& w, const std::string& s, bool message_end) {
  auto buf = w.Buffer();
  if (!buf) return base::Fail(buf.error());
  EXPECT_GE(buf->size(), s.size());
  std::memcpy(buf->data(), s.data(), s.size());
  return w.Submit(s.size(), message_end);
}

struct Mode {
  const char* name;
  int64_t threaded_from;  // 0: every file through the thread
};
const Mode kModes[] = {{"threaded", 0}, {"caller's thread", 1 << 30}};

// Many more pieces than buffers: the file gets them all, in order.
TEST(ContentWriterTest, WritesEveryPieceInOrder) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const std::string path = dir.path() + "/f";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    FileSink sink(UniqueFd(fd), path, 0, 1000);
    std::string want;
    {
      ContentWriter w(sink, 1000, m.threaded_from);
      for (int i = 0; i < 200; ++i) {
        std::string piece(1 + i % 7, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(Put(w, piece, i % 3 == 2));
        want += piece;
      }
      ASSERT_TRUE(w.Wait());
      EXPECT_EQ(w.submitted(), static_cast<int64_t>(want.size()));
      EXPECT_EQ(w.crc(),
                protocol::Crc32(0, base::ConstBytes(reinterpret_cast<const uint8_t*>(want.data()),
                                                    want.size())));
    }
    ASSERT_TRUE(sink.Finish());
    EXPECT_EQ(ReadFileText(path), want);
  }
}

// A failed write is reported by a later call, and only the messages written
// whole before it count.
TEST(ContentWriterTest, WriteErrorSticksAndStopsWhole) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    FileSink sink(UniqueFd(fd), "/dev/full", 0, 100);
    ContentWriter w(sink, 100, m.threaded_from);
    (void)Put(w, "abc", true);
    auto st = w.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write /dev/full: no space left on device");
    EXPECT_EQ(w.whole(), 0);
    auto buf = w.Buffer();
    ASSERT_FALSE(buf);
    EXPECT_EQ(buf.error().message(), "write /dev/full: no space left on device");
  }
}

// Rewinding to the last whole message drops a message cut by a failure.
TEST(ContentWriterTest, WholeMarksMessageEnds) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  FileSink sink(UniqueFd(fd), path, 0, 100);
  ContentWriter w(sink, 100, 0);
  ASSERT_TRUE(Put(w, "12", false));
  ASSERT_TRUE(Put(w, "34", true));
  ASSERT_TRUE(Put(w, "56", false));  // a message that never ended
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.whole(), 4);
  ASSERT_TRUE(sink.Rewind(w.whole()));
  EXPECT_EQ(ReadFileText(path), "1234");
}

}  // namespace
}  // namespace quorvale::transfer
