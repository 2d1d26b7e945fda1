// The sender's half of the protocol: manifest, acknowledgement, files, end.
#include <algorithm>

#include "protocol/wire_io.h"
#include "transfer/conn_info.h"
#include "transfer/friendly_error.h"
#include "transfer/sender.h"
#include "transfer/sender_session.h"

namespace quorvale::transfer {
namespace {

constexpr double kMiB = 1048576.0;

// Turns a duration into an absolute time from now; connection deadlines and the ack wait's overall
// limit are set this way.
base::TimePoint In(base::Duration d) { return base::Clock::now() + d; }

}  // namespace

// Builds the session, runs the protocol, then runs the exit actions on both success and failure,
// and returns runTransfer's result unchanged.
base::Status SimpleSender::transfer(std::shared_ptr<net::Conn> conn) {
  Session s(std::move(conn), options_.chunk_size, options_.batch, options_.progress_period);
  auto result = runTransfer(s);
  // The closing words below read and write the connection themselves.
  if (s.peer) s.peer->Abort();
  // Exit actions, on every way out and in this order.
  BytesSent = s.counter.load();
  // A closing notice goes out only on cancellation or failure. Cancellation wins the wording even
  // when the result succeeded.
  if (ctx->Done() || !result) {
    // The buffer may end in the middle of a message whose start is already
    // on the wire: finish it so the error message starts on a message
    // boundary. After a failed write the stream's position is unknown and
    // nothing more is sent.
    s.conn->SetWriteDeadline(In(options_.peer_close.notify));
    if (s.writer.Flush()) {
      notifyPeerAndDrain(*s.conn,
                         ctx->Done() ? std::string("sender cancelled")
                                     : "sender error: " + FriendlyError(result.error()),
                         options_.peer_close);
    }
  }
  (void)s.conn->Close();
  return result;
}

// Runs the steps in protocol order: manifest, acknowledgement, files, completion. The first
// failure returns at once and leaves the closing work to transfer().
base::Status SimpleSender::runTransfer(Session& s) {
  log("  [传输] transfer() 开始, connType=%s, remoteAddr=%s", connType, s.conn->RemoteAddr());
  OptimizeTCPConn(*s.conn, connType);
  // A new calculator for each transfer, so the smoothed speed starts from zero.
  speedCalc = std::make_unique<SpeedCalculator>(options_.speed_clock);

  if (auto st = sendManifest(s); !st) return st;
  auto ack = readManifestAck(s);
  if (!ack) return base::Fail(ack.error());
  if (auto st = sendFiles(s, *ack); !st) return st;
  return finish(s);
}

// The manifest carries the whole file list, directories included. The explicit flush matters
// because the writer buffers, and the receiver cannot answer a manifest that is still held in the
// buffer.
base::Status SimpleSender::sendManifest(Session& s) {
  protocol::Manifest m;
  m.Version = protocol::kProtocolVersion;
  m.TotalFiles = FileCount();
  m.TotalSize = totalSize;
  // A non-empty alias replaces the local hostname.
  m.Hostname = alias.empty() ? GetLocalHostname() : alias;
  m.Files = files;
  log("  [传输] 正在发送文件列表 (%d 个文件)...", files.size());
  s.conn->SetWriteDeadline(In(options_.write_timeout));
  auto sizes = protocol::WriteManifest(s.writer, m);
  if (!sizes) return base::Fail(base::Errorf("send manifest: %w", sizes.error()));
  if (auto st = s.writer.Flush(); !st) {
    return base::Fail(base::Errorf("flush manifest: %w", st.error()));
  }
  // The compressed size as a percentage of the raw size, e.g. raw 4096 and compressed 1024 give
  // 25. A raw size of zero gives 0 instead of a division.
  double ratio = sizes->raw == 0 ? 0.0 : 100.0 * sizes->compressed / sizes->raw;
  log("  [传输] 文件列表已发送 (%dKB → %dKB, 压缩率 %.0f%%), 等待接收端确认...", sizes->raw / 1024,
      sizes->compressed / 1024, ratio);
  ConnectionStatus checking;
  checking.Phase = kPhaseCheckingFiles;
  status(checking);
  return base::Ok();
}

// Each progress report from the receiver resets the deadline. The total wait can exceed
// manifest_ack_timeout while progress keeps coming; only a silence that long fails.
base::Result<protocol::ManifestAckV2> SimpleSender::readManifestAck(Session& s) {
  log("  [传输] 等待接收端 ManifestAck (超时 %v)...", options_.manifest_ack_timeout);
  s.conn->SetReadDeadline(In(options_.manifest_ack_timeout));
  auto ack = protocol::ReadManifestAck(*s.conn, [&](const protocol::ManifestProgress& p) {
    // A receiver still checking its disk is alive: give it the full time again.
    s.conn->SetReadDeadline(In(options_.manifest_ack_timeout));
    ConnectionStatus st;
    st.Phase = kPhaseCheckingFiles;
    st.Index = p.Checked;
    st.Total = p.TotalFiles;
    status(std::move(st));
  });
  if (!ack) {
    log("  [传输] ❌ ReadManifestAck 失败: %v", ack.error());
    return base::Fail(base::Errorf("read manifest ack: %w", ack.error()));
  }
  log("  [传输] ✅ ManifestAck 收到");
  return ack;
}

base::Status SimpleSender::sendFiles(Session& s, const protocol::ManifestAckV2& ack) {
  // s.files points into `files` and holds only non-directories. Ack indexes (skip bitmap, resume
  // entries) count positions in this list, not in the manifest, and `files` must stay unchanged
  // while the pointers live.
  for (const auto& f : files) {
    if (!f.IsDir) s.files.push_back(&f);
  }
  const int count = static_cast<int>(s.files.size());
  for (const auto& r : ack.ResumeEntries) {
    // Indexes outside the list (negative ones included) are ignored.
    if (r.Index >= 0 && r.Index < count) s.resume[s.files[r.Index]->Path] = r.Offset;
  }
  int skips = 0;
  for (int i = 0; i < count; ++i) skips += ack.IsSkipped(i) ? 1 : 0;
  log("  [传输] ManifestAckV2 (bitmap): skip=%d (%.2f MB), resume=%d", skips,
      ack.SkippedSize / kMiB, ack.ResumeEntries.size());
  // Passes on the receiver's name only when it sent one and a handler is set.
  if (!ack.Hostname.empty() && onPeerHostname) onPeerHostname(ack.Hostname);
  log("  [传输] 开始传输 %d 个文件 (need=%d, skip=%d)...", count, count - skips, skips);

  // From here on the receiver sends heartbeats and chunk acknowledgements.
  s.peer = std::make_unique<ReceiverMessageReader>(*s.conn, options_.ack_silence);
  for (int i = 0; i < count; ++i) {
    // Cancellation and peer failure are checked between files only.
    if (ctx->Done()) return base::Fail(*ctx->Err());
    if (s.PeerFailed()) return base::Fail(s.peer->PeerError());
    const protocol::FileEntry& f = *s.files[i];
    // A 1-based position counting files sent and skipped so far: after 2 sent and 1 skipped, the
    // next file is 4.
    const int ordinal = static_cast<int>(FilesSent + FilesSkipped + 1);
    if (ack.IsSkipped(i)) {
      FilesSkipped++;
      BytesSkipped += f.Size;
      // A skipped file still advances the counter by its size, so progress reaches totalSize;
      // `done` is the value after the addition.
      int64_t done = s.counter += f.Size;
      if (onFileSkip) onFileSkip(f.Path, f.Size, ordinal, count, "exists");
      if (onProgress) {
        // Snapshot reads the average without taking a sample.
        int64_t speed = speedCalc->Snapshot();
        onProgress(f.Size, f.Size, done, totalSize, ordinal, count, f.Path, speed,
                   RemainingSeconds(speed, totalSize, done));
      }
      continue;
    }
    auto it = s.resume.find(f.Path);
    // Files without a resume entry start at offset 0.
    int64_t offset = it == s.resume.end() ? 0 : it->second;
    if (auto st = sendOneFile(s, f, offset, ordinal, count); !st) return st;
  }
  return base::Ok();
}

// Announces the end with the sent-file count, the byte counter and the elapsed milliseconds. It
// flushes, takes over what the peer reader had started, and waits for the receiver's confirmation.
base::Status SimpleSender::finish(Session& s) {
  log("  [传输] 发送 TransferComplete (sent=%d, skipped=%d)...", FilesSent.load(),
      FilesSkipped.load());
  const int64_t counter = s.counter.load();
  protocol::TransferComplete tc;
  tc.FilesTransferred = static_cast<int32_t>(FilesSent.load());
  // The counter includes the sizes of skipped files.
  tc.BytesTransferred = counter;
  tc.Duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - s.start).count();
  s.conn->SetWriteDeadline(In(options_.write_timeout));
  if (auto st = protocol::WriteTransferComplete(s.writer, tc); !st) {
    return base::Fail(base::Errorf("send transfer complete: %w", s.WriteFailure(st.error())));
  }
  if (auto st = s.writer.Flush(); !st) {
    return base::Fail(base::Errorf("flush transfer complete: %w", s.WriteFailure(st.error())));
  }
  // The leftover holds a message type or an error the reader already took from the stream; the ack
  // wait handles it first.
  if (s.peer) s.leftover = s.peer->Finish();
  if (onWaitingConfirm) onWaitingConfirm("", counter);

  // The wait allowed grows from the byte count and options through AckTimeout.
  base::Duration timeout = AckTimeout(counter, options_);
  log("  [传输] 等待接收端确认 (总超时 %v, 数据量 %.1fMB)...", timeout, counter / kMiB);
  if (auto st = readTransferAckWithHeartbeat(s, timeout); !st) {
    log("\n\n  ❌ 传输失败 (未收到接收端确认): sent=%d, skipped=%d, %.2f MB, err=%v",
        FilesSent.load(), FilesSkipped.load(), counter / kMiB, st.error());
    return base::Fail(
        base::Errorf("transfer unconfirmed: all %d files sent but no ack from "
                     "receiver: %w",
                     FilesSent + FilesSkipped, st.error()));
  }

  log("\n\n  ✅ 传输完成 (接收端已确认): sent=%d, skipped=%d, %.2f MB", FilesSent.load(),
      FilesSkipped.load(), counter / kMiB);
  if (!skippedFilePaths.empty())
    log("  ⚠️ 跳过 %d 个已删除的文件", skippedFilePaths.size());
  if (!skippedErrorPaths.empty()) {
    log("  ⚠️ 跳过 %d 个无法访问的文件 (杀毒/锁定等)", skippedErrorPaths.size());
  }
  // The report is written only when some file was left out, and only after a confirmed transfer.
  if (!skippedFilePaths.empty() || !skippedErrorPaths.empty()) writeSkipReport();
  BytesSent = counter;
  // Lifetime totals grow only on a confirmed transfer.
  TotalFilesSent += FilesSent;
  TotalByteSent += counter;
  return base::Ok();
}

// Waits for TransferAck in a loop. Each read gets the shorter of the time left and ack_silence.
// ChunkAck and heartbeat messages restart the overall limit in full. TransferAck succeeds; an
// error message, an unknown type or any failed read fails. Example: with a 60 s timeout, a
// heartbeat at second 50 moves the limit to second 110.
base::Status SimpleSender::readTransferAckWithHeartbeat(Session& s, base::Duration timeout) {
  net::Conn& conn = *s.conn;
  base::TimePoint overall = In(timeout);
  int heartbeats = 0;
  // The reading during the files may have ended on a message of its own.
  if (s.leftover.error) return base::Fail(*s.leftover.error);
  // -1 stands for no pending type; every real type byte is 0 to 255.
  int pending = s.leftover.type ? *s.leftover.type : -1;  // a type byte already read
  while (base::Clock::now() <= overall) {
    // Silence longer than ack_silence ends the wait even before `overall`.
    conn.SetReadDeadline(
        In(std::min<base::Duration>(overall - base::Clock::now(), options_.ack_silence)));
    base::Result<uint8_t> type = pending >= 0 ? base::Result<uint8_t>(static_cast<uint8_t>(pending))
                                              : protocol::ReadMessageType(conn);
    // The leftover type is used once, then reads come from the connection.
    pending = -1;
    // An expired read deadline ends up here, so a silence of ack_silence ends the wait.
    if (!type) return base::Fail(base::Errorf("read msg type: %w", type.error()));
    switch (*type) {
      case protocol::kMsgTransferAck: {
        // Both fields are read to consume the message; their values are not compared with what was
        // sent.
        auto files_received = protocol::ReadI32(conn);
        if (!files_received) {
          return base::Fail(
              base::Errorf("read TransferAck.FilesReceived: %w", files_received.error()));
        }
        auto bytes_received = protocol::ReadI64(conn);
        if (!bytes_received) {
          return base::Fail(
              base::Errorf("read TransferAck.BytesReceived: %w", bytes_received.error()));
        }
        if (heartbeats > 0) log("  [传输] 已收到 ack (经 %d 次心跳续期)", heartbeats);
        return base::Ok();
      }
      case protocol::kMsgError: {
        auto msg = protocol::ReadError(conn);
        if (!msg) {
          return base::Fail(base::Errorf("peer error (failed to read details): %w", msg.error()));
        }
        return base::Fail(base::Errorf("peer error: %s", *msg));
      }
      case protocol::kMsgChunkAck: {
        auto bytes = protocol::ReadI64(conn);
        // A late chunk acknowledgement is read off and counts as a sign of life.
        if (!bytes) return base::Fail(base::Errorf("drain ChunkAck: %w", bytes.error()));
        overall = In(timeout);
        break;
      }
      case protocol::kMsgHeartbeat:
        heartbeats++;
        overall = In(timeout);
        log("  [传输] 收到对端写盘心跳 #%d (overallDeadline 续 %v)", heartbeats, timeout);
        break;
      default:
        return base::Fail(
            base::Errorf("unexpected msg type while waiting for TransferAck: %d", *type));
    }
  }
  // Reached only when the clock passes the limit between reads.
  return base::Fail(base::Errorf("transfer unconfirmed: total timeout %v reached (heartbeats=%d)",
                                 timeout, heartbeats));
}

}  // namespace quorvale::transfer
