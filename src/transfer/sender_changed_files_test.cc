// Files that change between the scan and their turn, or whose reading fails:
// the sender sends exactly the announced bytes or ends the file so that no
// receiver takes it for complete, and goes on with the next file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "base/format.h"
#include "transfer/sender.h"
#include "transfer/sender_test_fixture.h"
#include "transfer/skip_report.h"

namespace quorvale::transfer {
namespace {

using testing::Ack;
using testing::Crc;
using testing::RandomBytes;
using testing::SenderTest;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;

// Two readable pages followed by one that lies past the end of the file it
// maps: reading this memory through /proc/self/mem yields the two pages,
// then fails with EIO, as a disk that fails in the middle of a file would.
class FailingMemory {
 public:
  FailingMemory() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = 2 * page;
    content_ = RandomBytes(size_, 7);
    int fd = memfd_create("failing", MFD_CLOEXEC);
    if (fd < 0 || write(fd, content_.data(), size_) != static_cast<ssize_t>(size_)) std::abort();
    void* p = mmap(nullptr, size_ + page, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(p);
    mapped_ = size_ + page;
  }
  ~FailingMemory() { munmap(base_, mapped_); }

  const std::string& Readable() const { return content_; }
  // A descriptor positioned at the readable pages.
  base::Result<int> Open() const {
    int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError("open /proc/self/mem", errno));
    lseek(fd, static_cast<off_t>(reinterpret_cast<uintptr_t>(base_)), SEEK_SET);
    return fd;
  }

 private:
  char* base_;
  size_t size_;
  size_t mapped_;
  std::string content_;
};

TEST_F(SenderTest, ChangedAndFailingFilesAreNeverSentAsComplete) {
  const std::string shrank = RandomBytes(3 * kMiB + 5, 3);
  const std::string failing = RandomBytes(kMiB, 4);
  Write("d/a.grew", "0123456789");
  Write("d/b.shrank", shrank);
  Write("d/c.fails", failing);
  Write("d/d.resumed-locked", "0123456789");
  Write("d/e.resumed-shrank", "0123456789");
  Write("d/f.ok", "fine");
  FailingMemory memory;
  SenderOptions options = Fast();
  options.open_file = [&](const std::string& path) -> base::Result<int> {
    if (path.ends_with("c.fails")) return memory.Open();
    if (path.ends_with("locked")) return base::Fail(base::ErrnoError("open " + path, EACCES));
    return OpenForReading(path);
  };
  auto* sender = MakeSender({Path("d")}, options);
  ASSERT_TRUE(sender);
  // After the scan: one file grows, two shrink.
  std::ofstream(Path("d/a.grew"), std::ios::app) << "MORE";
  fs::resize_file(Path("d/b.shrank"), kMiB + 3);
  fs::resize_file(Path("d/e.resumed-shrank"), 4);

  auto peer = Start(*sender);
  ASSERT_TRUE(protocol::ReadManifest(*peer));
  auto ack = Ack(6);
  ack.ResumeEntries = {{3, 4}, {4, 6}};
  ASSERT_TRUE(protocol::WriteManifestAckV2(*peer, ack));
  auto got = testing::ReadFiles(*peer);
  ASSERT_FALSE(got.failure) << got.failure->message();
  ASSERT_TRUE(got.complete);
  ASSERT_TRUE(protocol::WriteTransferAck(*peer, 6, 0));
  auto result = Result();
  ASSERT_TRUE(result) << result.error().message();

  struct Want {
    std::string path;
    int64_t size;  // as announced: the size at the scan
    std::string data;
    int data_messages;
    uint32_t checksum;
    std::string listed;  // the skip report's line after "path | ", or none
  };
  const std::string& from_memory = memory.Readable();
  const Want want[] = {
      {"d/a.grew", 10, "0123456789", 1, Crc("0123456789"), ""},
      {"d/b.shrank", static_cast<int64_t>(shrank.size()), shrank.substr(0, kMiB + 3), 2,
       ~Crc(shrank.substr(0, kMiB + 3)),
       base::Format("file changed during transfer: read %d of %d bytes", kMiB + 3, shrank.size())},
      {"d/c.fails", static_cast<int64_t>(failing.size()), from_memory, 1, ~Crc(from_memory),
       "read " + Path("d/c.fails") + ": input/output error"},
      {"d/d.resumed-locked", 10, "", 0, 0xFFFFFFFF,
       "open " + Path("d/d.resumed-locked") + ": permission denied"},
      {"d/e.resumed-shrank", 10, "", 0, 0xFFFFFFFF,
       "file changed during transfer: read 0 of 4 bytes"},
      {"d/f.ok", 4, "fine", 1, Crc("fine"), ""},
  };
  ASSERT_EQ(got.files.size(), std::size(want));
  std::vector<std::string> listed;
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& w = want[i];
    SCOPED_TRACE(w.path);
    const auto& f = got.files[i];
    EXPECT_EQ(f.start.Path, w.path);
    EXPECT_EQ(f.start.Size, w.size);
    EXPECT_TRUE(f.data == w.data) << f.data.size() << " bytes";
    EXPECT_EQ(f.data_messages, w.data_messages);
    EXPECT_EQ(f.checksum, w.checksum);
    if (!w.listed.empty()) {
      listed.push_back(w.path + " | " + w.listed);
      EXPECT_TRUE(
          HasLog(w.path.find("locked") != std::string::npos
                     ? "  ⚠️ 跳过无法访问的文件: " + w.path + " (" + w.listed + ")"
                     : "  ⚠️ 文件读取不完整, 接收端不会采用: " + w.path + " (" +
                           w.listed + ")"));
    }
  }
  // None of them stops the transfer; each is reported like an unreadable file.
  EXPECT_EQ(Completed().size(), std::size(want));
  EXPECT_EQ(sender->FilesSent, 6);
  EXPECT_EQ(sender->SkippedErrorCount(), 4);
  std::ifstream in(Path(kSkipReportName), std::ios::binary);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string lines;
  for (const auto& l : listed) lines += l + "\n";
  EXPECT_NE(report.find("[Open Error] 4 files (virus/locked/permission)\n"
                        "----------------------------------------\n" +
                        lines),
            std::string::npos)
      << report;
  EXPECT_TRUE(HasLog("  ⚠️ 跳过 4 个无法访问的文件 (杀毒/锁定等)"));
}

}  // namespace
}  // namespace quorvale::transfer
