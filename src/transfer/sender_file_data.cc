// One file of a transfer: its FileStart, its content in FileData chunks and
// its FileEnd, and the files that vanished or cannot be opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "protocol/crc32.h"
#include "transfer/sender.h"
#include "transfer/sender_session.h"
#include "transfer/skip_report.h"

namespace quorvale::transfer {
namespace {

constexpr double kMiB = 1048576.0;

base::TimePoint In(base::Duration d) { return base::Clock::now() + d; }

// The FileEnd checksum of a file whose bytes were not all sent: never the CRC
// of what was sent, so the receiver refuses the file.
constexpr uint32_t UnfinishedChecksum(uint32_t crc_of_sent) { return ~crc_of_sent; }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

base::Status SimpleSender::sendOneFile(Session& s, const protocol::FileEntry& f, int64_t offset,
                                       int ordinal, int count) {
  log("  [传输] 发送文件 %d/%d: %s (%.2f MB)", ordinal, count, f.Path, f.Size / kMiB);
  const std::string path = localPath(f);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // Gone since the scan: nothing goes on the wire for it.
    log("\n  ⚠️ 跳过已删除的文件: %s", f.Path);
    FilesSkipped++;
    skippedFilePaths.push_back(f.Path);
    s.counter += f.Size;
    return base::Ok();
  }

  s.conn->SetWriteDeadline(In(options_.write_timeout));
  if (auto w = protocol::WriteFileStart(s.writer, protocol::FileStartFor(f, ordinal, count)); !w) {
    base::Error err = s.WriteFailure(w.error());
    log("  [传输] ❌ WriteFileStart 失败 (%s): %v", f.Path, err);
    return base::Fail(base::Errorf("send file start %s: %w", f.Path, err));
  }
  if (onFileStart) onFileStart(f.Path, f.Size, ordinal, count);
  if (offset > 0) {
    log("  [传输] 续传 %s (从 %.2f MB)", f.Path, offset / kMiB);
    s.counter += offset;
  }

  int64_t sent = 0;
  if (auto w = sendFileData(s, f, offset, ordinal, count, sent); !w) {
    log("  [传输] ❌ sendFileData 失败 (%s): %v (sent=%d bytes)", f.Path, w.error(), sent);
    return base::Fail(base::Errorf("send file %s: %w", f.Path, w.error()));
  }
  FilesSent++;
  double percent = totalSize > 0 ? std::min(100.0 * s.counter.load() / totalSize, 100.0) : 100.0;
  log("\r  [%d/%d] ✅ %.2f MB | 总: %.1f%%", ordinal, count, f.Size / kMiB, percent);
  if (onFileComplete) onFileComplete(f.Path, f.Size, ordinal, count);
  return base::Ok();
}

base::Status SimpleSender::sendFileData(Session& s, const protocol::FileEntry& f, int64_t offset,
                                        int ordinal, int count, int64_t& sent) {
  const std::string path = localPath(f);
  auto fd = options_.open_file(path);
  if (!fd) {
    // The receiver has seen the FileStart: close the file to stay in step,
    // and list it for the report. A fresh file closes empty with the CRC of
    // nothing; a resumed one must not let the receiver finish its old
    // prefix as if it were the whole file.
    log("  ⚠️ 跳过无法访问的文件: %s (%v)", f.Path, fd.error());
    if (fd.error().Is(base::ErrNotExist)) {
      skippedFilePaths.push_back(f.Path);
    } else {
      skippedErrorPaths.push_back(base::Format("%s | %v", f.Path, fd.error()));
    }
    s.conn->SetWriteDeadline(In(options_.write_timeout));
    if (protocol::WriteFileEnd(s.writer, offset > 0 ? UnfinishedChecksum(0) : 0)) {
      (void)s.writer.FileBoundary();
    }
    return base::Ok();
  }
  FdCloser closer(*fd);
  // Read-ahead matters only to files that take more than one read.
  if (f.Size - offset > static_cast<int64_t>(s.frame.size() - protocol::kFileDataHeaderSize)) {
    posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (offset > 0 && lseek(*fd, offset, SEEK_SET) < 0) {
    return base::Fail(
        base::Errorf("seek to offset %d: %w", offset, base::ErrnoError("seek " + path, errno)));
  }

  // Slow links get 2 s per 50 KiB when that is more than the usual limit.
  auto write_limit = [&](int64_t bytes) {
    return std::max<base::Duration>(
        std::chrono::seconds(bytes / options_.write_timeout_bytes_per_2s * 2),
        options_.write_timeout);
  };
  uint32_t crc = 0;
  const int64_t counter_base = s.counter.load();
  std::atomic<int64_t> file_done{offset};
  s.conn->SetWriteDeadline(In(write_limit(f.Size)));
  FileProgressReporter reporter(onProgress, *speedCalc,
                                {&s.counter, &file_done, f.Size, totalSize, ordinal, count, f.Path},
                                s.ticker);
  uint8_t* const content = s.frame.data() + protocol::kFileDataHeaderSize;
  const size_t chunk = s.frame.size() - protocol::kFileDataHeaderSize;
  // Exactly what FileStart announced: a file that grew since the scan is cut
  // at its announced size.
  const int64_t want = std::max<int64_t>(f.Size - offset, 0);
  std::optional<base::Error> unfinished;
  while (sent < want) {
    if (ctx->Done()) return base::Fail(*ctx->Err());
    ssize_t n = read(*fd, content, static_cast<size_t>(std::min<int64_t>(chunk, want - sent)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unfinished =
          n < 0 ? base::ErrnoError("read " + path, errno)
                : base::Errorf("file changed during transfer: read %d of %d bytes", sent, want);
      break;
    }
    crc = protocol::Crc32(crc, {content, static_cast<size_t>(n)});
    s.conn->SetWriteDeadline(In(write_limit(n)));
    // A receiver that gave up cuts the wait for room, and its reason is the
    // one to report.
    if (s.PeerFailed()) return base::Fail(s.peer->PeerError());
    auto frame = base::Bytes(s.frame.data(), protocol::kFileDataHeaderSize + n);
    if (auto w = s.writer.WriteFileData(frame); !w) return base::Fail(s.WriteFailure(w.error()));
    sent += n;
    file_done.store(offset + sent, std::memory_order_relaxed);
    s.counter.store(counter_base + sent, std::memory_order_relaxed);
  }
  uint32_t checksum = crc;
  if (unfinished) {
    // The bytes sent are not the file the receiver was promised: a checksum
    // that cannot match keeps any receiver from taking them as the file.
    log("  ⚠️ 文件读取不完整, 接收端不会采用: %s (%v)", f.Path, *unfinished);
    skippedErrorPaths.push_back(base::Format("%s | %v", f.Path, *unfinished));
    checksum = UnfinishedChecksum(crc);
  }
  s.conn->SetWriteDeadline(In(options_.write_timeout));
  if (auto w = protocol::WriteFileEnd(s.writer, checksum); !w) {
    return base::Fail(s.WriteFailure(w.error()));
  }
  // The file's messages leave with the next files' unless a batch is due.
  if (auto w = s.writer.FileBoundary(); !w) return base::Fail(s.WriteFailure(w.error()));
  return base::Ok();
}

void SimpleSender::writeSkipReport() {
  SkipReport report;
  report.files_sent = FilesSent;
  report.files_skipped = FilesSkipped;
  report.error_lines = skippedErrorPaths;
  report.missing_paths = skippedFilePaths;
  std::string path = transfer::SkipReportPath(basePath);
  if (auto st = WriteReportFile(path, FormatSkipReport(report, std::time(nullptr))); !st) {
    log("  ⚠️ 写入跳过报告失败: %v", st.error());
    return;
  }
  skipReportPath = path;
  log("  📄 跳过文件报告: %s", path);
}

}  // namespace quorvale::transfer
