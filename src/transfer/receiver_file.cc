// One incoming file: from its FileStart to its FileEnd.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/format.h"
#include "transfer/partial_file.h"
#include "transfer/partial_file_record.h"
#include "transfer/receiver.h"
#include "transfer/receiver_content_writer.h"
#include "transfer/receiver_output_dir.h"
#include "transfer/receiver_session.h"
#include "transfer/sanitize.h"

namespace quorvale::transfer {
namespace {

constexpr double kMiB = 1048576.0;
constexpr const char* kNullDevice = "/dev/null";

// Time and permission bits of the sender's file, set on the open file before
// it gets its name; best effort.
void applyMetadata(int fd, const protocol::FileStart& fs) {
  const struct timespec times[2] = {{static_cast<time_t>(fs.ModTime), 0},
                                    {static_cast<time_t>(fs.ModTime), 0}};
  (void)::futimens(fd, times);
  // Only the nine rwx bits: a peer's number never sets set-id or sticky bits.
  (void)::fchmod(fd, fs.Permissions & 0777);
}

}  // namespace

// The file being written, and what it says about its source.
struct SimpleReceiver::Target {
  TargetFile file;
  bool is_protected = false;  // read and discarded
  bool recorded = false;      // carries the record of its source
};

base::Result<SimpleReceiver::Target> SimpleReceiver::openTarget(Session& s,
                                                                const protocol::FileStart& fs,
                                                                int64_t resume,
                                                                const FilePlace& final_place) {
  const FilePlace partial_place = final_place.WithSuffix(kPartialSuffix);
  const SourceRecord source{fs.Size, fs.ModTime};
  Target t;
  if (isProtectedFile(protectedFiles, final_place.path)) {
    auto null = ops_.Open(PlaceAt(kNullDevice), O_WRONLY, 0);
    if (!null) return base::Fail(null.error());
    t.file = TargetFile{UniqueFd(*null), PlaceAt(kNullDevice)};
    t.is_protected = true;
    log("  [保护] 跳过受保护文件: %s", final_place.path);
  } else if (resume < 1) {
    auto opened = openPartialFile(
        final_place, partial_place, ops_, [this](const std::string& l) { logLine(l); },
        s.fresh_output);
    if (!opened) return base::Fail(opened.error());
    t.file = std::move(*opened);
    // Before the first byte: a .partial file left by a cut or a kill must
    // say which version of the file its bytes belong to.
    if (t.file.place.path == partial_place.path && fs.Size >= options_.resume_record_min_bytes) {
      t.recorded = writeSourceRecord(t.file.fd.get(), source);
    }
  } else {
    auto opened = openResumedPartial(partial_place, resume, source, ops_);
    if (!opened) return base::Fail(opened.error());
    t.file = std::move(*opened);
    t.recorded = true;
  }
  return t;
}

base::Result<SimpleReceiver::FileOutcome> SimpleReceiver::receiveFile(Session& s,
                                                                      const protocol::FileStart& fs,
                                                                      int64_t resume, int ordinal) {
  net::Conn& conn = *s.conn;
  const std::string rel = sanitizePath(fs.Path);
  const std::string final_path = outputPath + "/" + rel;
  // A path that sanitizes to nothing would name the output directory itself.
  if (rel.empty() || !final_path.starts_with(outputPath + "/")) {
    return base::Fail(base::Errorf("path traversal detected: %s", fs.Path));
  }
  auto [parent, name] = SplitParent(rel);
  auto dir = s.ParentDir(parent);
  if (!dir) return base::Fail(dir.error());
  const FilePlace final_place{*dir, std::string(name), final_path};
  auto opened = openTarget(s, fs, resume, final_place);
  if (!opened) return base::Fail(opened.error());
  TargetFile& target = opened->file;
  const bool is_protected = opened->is_protected;
  const bool recorded = opened->recorded;

  // Straight to the final path: a failed file must not stay there looking
  // complete.
  const bool writes_final = !is_protected && target.place.path == final_path;

  if (resume > 0) {
    s.counter += resume;
    log("\n  ⏩ 续传 %.1f MB", resume / kMiB);
  }
  FileSink sink(std::move(target.fd), target.place.path, resume, fs.Size - resume, options_.sink);
  ContentWriter writer(sink, fs.Size - resume, options_.sink.threaded_write_bytes,
                       &s.content_spare);
  std::atomic<int64_t> file_done{resume};
  FileProgressReporter reporter(
      onProgress, *speedCalc,
      FileProgress{&s.counter, &file_done, fs.Size, s.manifest.TotalSize, ordinal,
                   static_cast<int>(s.manifest.TotalFiles), fs.Path},
      *s.ticker);

  auto fail = [&](base::Error err) -> base::Result<FileOutcome> {
    if (writes_final) (void)ops_.Remove(final_place);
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
        const bool crc_ok = end->Checksum == crc;
        // The length first: a sender that could not read its file, or whose
        // file shrank or grew, ends it with a checksum of what it did send.
        if (!is_protected && resume + sink.written() != fs.Size) {
          // Bytes that do not match their checksum must never be resumed.
          if (!crc_ok && recorded) clearSourceRecord(sink.fd());
          (void)sink.Finish();
          if (writes_final) (void)ops_.Remove(final_place);
          log("  [传输] ⚠️ 文件不完整, 保留 .partial: %s (%d/%d 字节)", fs.Path,
              resume + sink.written(), fs.Size);
          reporter.Stop();
          return FileOutcome{sink.written(), false};
        }
        if (!crc_ok) {
          return fail(
              base::Errorf("checksum mismatch: expected %08x, got %08x", crc, end->Checksum));
        }
        if (!is_protected) {
          applyMetadata(sink.fd(), fs);
          // The record served the .partial file only.
          if (recorded) clearSourceRecord(sink.fd());
        }
        if (auto st = sink.Finish(); !st) return fail(st.error());
        if (!is_protected && target.place.path != final_path) {
          if (auto st = fuseRename(target.place, final_place, ops_, options_.rename_retry_delay);
              !st) {
            return base::Fail(base::Errorf("rename partial file: %w", st.error()));
          }
        }
        reporter.Stop();
        return FileOutcome{sink.written(), true};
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
