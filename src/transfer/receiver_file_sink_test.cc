#include "transfer/receiver_file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "transfer/receiver_test_util.h"

namespace quorvale::transfer {
namespace {

using testutil::ReadFileText;
using testutil::TempDir;

base::ConstBytes Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Forcing to disk depends on what this connection wrote, not on the file's
// size; writeback windows along the way must not disturb the content.
TEST(FileSinkTest, ForcesToDiskFromTheThreshold) {
  struct Case {
    std::string name;
    std::string head;  // already in the file (resumed)
    int pieces;
    bool want_synced;
  };
  const std::vector<Case> cases = {
      {"below", "", 9, false},
      {"at", "", 10, true},
      {"resumed, head does not count", "0123456789", 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/f";
    testutil::WriteFileText(path, c.head);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    FileSink sink(UniqueFd(fd), path, static_cast<int64_t>(c.head.size()), 100,
                  {.force_sync_bytes = 100, .writeback_window = 25});
    std::string want = c.head;
    for (int i = 0; i < c.pieces; ++i) {
      std::string piece(10, static_cast<char>('a' + i));
      ASSERT_TRUE(sink.Write(Bytes(piece)));
      want += piece;
    }
    EXPECT_EQ(sink.written(), c.pieces * 10);
    ASSERT_TRUE(sink.Finish());
    EXPECT_EQ(sink.synced(), c.want_synced);
    EXPECT_EQ(ReadFileText(path), want);
  }
}

TEST(FileSinkTest, WriteErrorsNameTheFile) {
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  FileSink sink(UniqueFd(fd), "/dev/full", 0, 10);
  auto st = sink.Write(Bytes("data"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /dev/full: no space left on device");
}

// The protected-file sink: a device cannot be flushed, which is no error.
TEST(FileSinkTest, NullDeviceNeedsNoFlush) {
  int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  FileSink sink(UniqueFd(fd), "/dev/null", 0, 200, {.force_sync_bytes = 100});
  ASSERT_TRUE(sink.Write(Bytes(std::string(150, 'x'))));
  EXPECT_TRUE(sink.Finish());
}

}  // namespace
}  // namespace quorvale::transfer
