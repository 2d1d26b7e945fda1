// One incoming file: from its FileStart to its FileEnd.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/format.h"
#include "base/fs.h"
#include "transfer/partial_file.h"
#include "transfer/receiver.h"
#include "transfer/receiver_content_writer.h"
#include "transfer/receiver_session.h"
#include "transfer/sanitize.h"

namespace quorvale::transfer {
namespace {

constexpr double kMiB = 1048576.0;
constexpr const char* kNullDevice = "/dev/null";

std::string parentDir(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Time and permission bits of the sender's file; best effort.
void applyMetadata(const std::string& path, const protocol::FileStart& fs) {
  const struct timespec times[2] = {{static_cast<time_t>(fs.ModTime), 0},
                                    {static_cast<time_t>(fs.ModTime), 0}};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
  // Only the nine rwx bits: a peer's number never sets set-id or sticky bits.
  (void)::chmod(path.c_str(), fs.Permissions & 0777);
}

}  // namespace

base::Result<SimpleReceiver::FileOutcome> SimpleReceiver::receiveFile(Session& s,
                                                                      const protocol::FileStart& fs,
                                                                      int64_t resume, int ordinal) {
  net::Conn& conn = *s.conn;
  const std::string rel = sanitizePath(fs.Path);
  const std::string final_path = outputPath + "/" + rel;
  const std::string partial_path = final_path + kPartialSuffix;
  // A path that sanitizes to nothing would name the output directory itself.
  if (rel.empty() || !final_path.starts_with(outputPath + "/")) {
    return base::Fail(base::Errorf("path traversal detected: %s", fs.Path));
  }
  // Files come grouped by directory: the parent made for the previous file
  // needs no second look.
  const std::string parent = parentDir(final_path);
  if (parent != s.last_parent) {
    if (auto st = base::MkdirAll(parent, 0755); !st) return base::Fail(st.error());
    s.last_parent = parent;
  }

  const bool is_protected = isProtectedFile(protectedFiles, final_path);
  TargetFile target;
  if (is_protected) {
    auto null = ops_.Open(kNullDevice, O_WRONLY, 0);
    if (!null) return base::Fail(null.error());
    target = TargetFile{UniqueFd(*null), kNullDevice};
    log("  [保护] 跳过受保护文件: %s", final_path);
  } else if (resume < 1) {
    auto opened = openPartialFile(
        final_path, partial_path, ops_, [this](const std::string& l) { logLine(l); },
        s.fresh_output);
    if (!opened) return base::Fail(opened.error());
    target = std::move(*opened);
  } else {
    auto opened = openResumedPartial(partial_path, resume, ops_);
    if (!opened) return base::Fail(opened.error());
    target = std::move(*opened);
  }
  // Straight to the final path: a failed file must not stay there looking
  // complete.
  const bool writes_final = !is_protected && target.path == final_path;

  if (resume > 0) {
    s.counter += resume;
    log("\n  ⏩ 续传 %.1f MB", resume / kMiB);
  }
  FileSink sink(std::move(target.fd), target.path, resume, fs.Size - resume, options_.sink);
  ContentWriter writer(sink, fs.Size - resume, options_.sink.threaded_write_bytes);
  std::atomic<int64_t> file_done{resume};
  FileProgressReporter reporter(
      onProgress, *speedCalc,
      FileProgress{&s.counter, &file_done, fs.Size, s.manifest.TotalSize, ordinal,
                   static_cast<int>(s.manifest.TotalFiles), fs.Path},
      options_.progress_period);

  auto fail = [&](base::Error err) -> base::Result<FileOutcome> {
    if (writes_final) (void)ops_.Remove(final_path);
    return base::Fail(std::move(err));
  };

  // Each message of the file gets the per-message limit; receiveFileData
  // renews it after every FileData.
  conn.SetReadDeadline(base::Clock::now() + s.file_timeout);
  for (;;) {
    if (ctx && ctx->Done()) return fail(*ctx->Err());
    auto type = protocol::ReadMessageType(*s.reader);
    if (!type) return fail(type.error());
    switch (*type) {
      case protocol::kMsgFileData: {
        const int64_t before = writer.submitted();
        if (auto st = receiveFileData(s, writer, file_done); !st) {
          // Only whole messages stay in a .partial file: the rest of a cut
          // message may be another message's bytes (a sender that stopped
          // mid-message and then wrote its reason), and a later resume would
          // build on them unchecked.
          // A failed write may have cut an earlier message: back to the
          // last whole one written.
          (void)writer.Wait();
          if (!is_protected) (void)sink.Rewind(std::min(before, writer.whole()));
          return fail(st.error());
        }
        break;
      }
      case protocol::kMsgFileEnd: {
        auto end = protocol::ReadFileEnd(*s.reader);
        if (!end) return fail(end.error());
        if (auto st = writer.Wait(); !st) {
          if (!is_protected) (void)sink.Rewind(writer.whole());
          return fail(st.error());
        }
        const uint32_t crc = writer.crc();
        if (end->Checksum != crc) {
          return fail(
              base::Errorf("checksum mismatch: expected %08x, got %08x", crc, end->Checksum));
        }
        if (auto st = sink.Finish(); !st) return fail(st.error());
        if (!is_protected) {
          if (target.path != final_path) {
            if (auto st = fuseRename(target.path, final_path, ops_, options_.rename_retry_delay);
                !st) {
              return base::Fail(base::Errorf("rename partial file: %w", st.error()));
            }
          }
          applyMetadata(final_path, fs);
        }
        reporter.Stop();
        return FileOutcome{sink.written()};
      }
      case protocol::kMsgError: {
        auto text = protocol::ReadError(*s.reader);
        if (!text) return fail(base::Error("peer disconnected (failed to read details)"));
        return fail(base::Error(*text));
      }
      default:
        return fail(base::Errorf("expected FileData, got type %d", *type));
    }
  }
}

base::Status SimpleReceiver::receiveFileData(Session& s, ContentWriter& writer,
                                             std::atomic<int64_t>& file_done) {
  net::Conn& conn = *s.conn;
  auto length = protocol::ReadFileDataLength(*s.reader);
  if (!length) return base::Fail(length.error());
  uint32_t left = *length;
  while (left > 0) {
    auto buf = writer.Buffer();
    if (!buf) return base::Fail(buf.error());
    auto piece = buf->first(std::min<size_t>(left, buf->size()));
    if (auto st = s.reader->ReadContent(piece); !st) return st;
    const auto n = static_cast<int64_t>(piece.size());
    left -= static_cast<uint32_t>(n);
    if (auto st = writer.Submit(piece.size(), left == 0); !st) return st;
    file_done += n;
    s.counter += n;
    s.since_chunk_ack += n;
  }
  conn.SetReadDeadline(base::Clock::now() + s.file_timeout);
  const int64_t interval = chunkAckInterval();
  if (interval > 0 && s.since_chunk_ack >= interval) {
    std::lock_guard lock(transferWriteMu);
    conn.SetWriteDeadline(base::Clock::now() + options_.write_timeout);
    if (auto st = protocol::WriteChunkAck(conn, s.counter); !st) {
      return base::Fail(base::Errorf("send chunk ack: %w", st.error()));
    }
    s.since_chunk_ack = 0;
  }
  return base::Ok();
}

}  // namespace quorvale::transfer
