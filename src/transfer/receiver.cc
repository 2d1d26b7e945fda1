/*
 * Runs the receiving half of a transfer over one connection. NewSimpleReceiver fixes the device
 * ID, a normalized absolute output path and the protected files. Receive records the connection
 * type and active connection and calls receive, which resets the counters, builds a Session, runs
 * runReceive and, on failure or cancellation, sends the peer its reason before closing. runReceive
 * reads the manifest, splits directories from files, answers with the skip and resume
 * acknowledgement, opens or creates the output directory and may start a heartbeat. It then hands
 * over to messageLoop, which takes files until TransferComplete, a sender error or end of stream.
 */
#include "transfer/receiver.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "debug/broadcast.h"
#include "net/tcp.h"
#include "transfer/conn_info.h"
#include "transfer/friendly_error.h"
#include "transfer/receiver_dirs.h"
#include "transfer/receiver_heartbeat.h"
#include "transfer/receiver_reader.h"
#include "transfer/receiver_session.h"
#include "transfer/receiver_wire.h"
#include "transfer/sanitize.h"

namespace quorvale::transfer {
namespace {

// Bytes per MiB (1024 × 1024), used only to format sizes in log lines.
constexpr double kMiB = 1048576.0;

// The end of the stream as the sender closing after its last file.
bool isClosedConnection(const base::Error& err) {
  // A reset counts as a close too; messageLoop then decides from the file counts whether the close
  // means completion or a broken transfer.
  return err.message() == "EOF" || err.Is(base::ErrEOF) ||
         err.message().find("connection reset") != std::string::npos;
}

// Every file arrived, but some not whole: the transfer is not a success.
base::Status incompleteError(int64_t incomplete, int32_t total) {
  // E.g. 2 incomplete of 10 gives "2 of 10 files incomplete (kept as .partial)".
  return base::Fail(
      base::Errorf("%d of %d files incomplete (kept as .partial)", incomplete, total));
}

}  // namespace

base::Result<std::unique_ptr<SimpleReceiver>> NewSimpleReceiver(const std::string& output_dir,
                                                                const crypto::Certificate& cert,
                                                                ReceiverOptions options) {
  auto id = protocol::DeviceIDFromCert(cert);
  if (!id) return base::Fail(base::Errorf("get device ID: %w", id.error()));
  std::error_code ec;
  // An empty output_dir means the current directory.
  auto abs = std::filesystem::absolute(output_dir.empty() ? "." : output_dir, ec);
  if (ec) {
    return base::Fail(base::Errorf("get absolute path: %w", base::ErrnoError("", ec.value())));
  }
  // E.g. "/data/out/" becomes "/data/out"; the size check keeps a bare "/" intact.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  const std::optional<std::string> exe = options.executable ? options.executable : executablePath();
  // The constructor is private, so make_unique cannot reach it; this function is a friend.
  std::unique_ptr<SimpleReceiver> r(new SimpleReceiver(std::move(options)));
  r->cert = cert;
  r->deviceID = *id;
  r->outputPath = std::move(out);
  r->protectedFiles = buildProtectedFiles(exe);
  return r;
}

SimpleReceiver::SimpleReceiver(ReceiverOptions options)
    : options_(std::move(options)),
      ops_(options_.file_ops != nullptr ? *options_.file_ops : SystemFileOps()) {}

SimpleReceiver::~SimpleReceiver() = default;

void SimpleReceiver::logLine(const std::string& line) {
  debug::Log(line);
  if (onDiscoveryLog) {
    onDiscoveryLog(line);
  } else {
    // Without a discovery log callback each line goes to stdout and is flushed at once.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

void SimpleReceiver::status(ConnectionStatus st) {
  if (onConnectionStatus) onConnectionStatus(std::move(st));
}

std::string SimpleReceiver::getHostname() const {
  return alias.empty() ? GetLocalHostname() : alias;
}

int64_t SimpleReceiver::chunkAckInterval() const {
  // Only relay connections acknowledge chunks; every other type gets 0.
  return connType == kConnTypeRelay ? options_.relay_chunk_ack_interval : 0;
}

void SimpleReceiver::setActiveConn(std::shared_ptr<net::Conn> conn) {
  activeConn.Set(std::move(conn));
}

void SimpleReceiver::clearActiveConn() { activeConn.Clear(); }

base::Status SimpleReceiver::Close() {
  activeConn.Close();
  std::shared_ptr<ReceiverConnector> connector;
  {
    // The connector is copied under the lock and used outside it, so StopOwnDiscovery never runs
    // with connectorMu held.
    std::lock_guard lock(connectorMu);
    connector = unifiedConnector;
  }
  if (connector) connector->StopOwnDiscovery();
  return base::Ok();
}

base::Status SimpleReceiver::receive(std::shared_ptr<net::Conn> conn) {
  // Reset at the start instead of the end, so the counters of the last receive stay readable
  // afterwards.
  FilesReceived = 0;
  FilesSkipped = 0;
  FilesIncomplete = 0;
  BytesReceived = 0;
  BytesSkipped = 0;
  Session s;
  // One ticker per receive, shared by all of its files in turn.
  s.ticker = std::make_unique<ProgressTicker>(options_.progress_period);
  s.conn = conn;
  base::Status result = runReceive(s);

  // The heartbeat is stopped first so it sends nothing while the closing message goes out.
  if (s.heartbeat) s.heartbeat->Stop();
  std::optional<std::string> reason;
  // Cancellation wins over an error. The reason reaches the sender, which reports it as "peer
  // error: " followed by this text. A successful receive sends no reason and only closes.
  if (ctx && ctx->Done()) {
    reason = "receiver cancelled";
  } else if (!result) {
    reason = "receiver error: " + FriendlyError(result.error());
  }
  if (reason) notifyPeerAndDrain(*conn, *reason, options_.peer_close, &transferWriteMu);
  (void)conn->Close();
  return result;
}

base::Status SimpleReceiver::Receive(std::shared_ptr<UnifiedConn> conn) {
  setConnType(conn->Type);
  setActiveConn(conn);
  auto result = receive(std::move(conn));
  clearActiveConn();
  return result;
}

base::Status SimpleReceiver::runReceive(Session& s) {
  net::Conn& conn = *s.conn;
  OptimizeTCPConn(conn, connType);
  // A fresh speed calculator per receive, so speeds from an earlier transfer do not leak in.
  speedCalc = std::make_unique<SpeedCalculator>();
  s.reader = std::make_unique<BufferedReader>(conn);

  log("  [传输] 正在接收文件列表，请稍候...");
  ConnectionStatus receiving;
  receiving.Phase = kPhaseReceivingManifest;
  status(receiving);
  // The manifest gets its own, longer deadline; later reads use message_timeout.
  conn.SetReadDeadline(base::Clock::now() + options_.manifest_timeout);
  auto manifest = protocol::ReadManifest(*s.reader);
  if (!manifest) return base::Fail(base::Errorf("read manifest: %w", manifest.error()));
  s.manifest = std::move(*manifest);
  const protocol::Manifest& m = s.manifest;

  log("  [传输] 收到文件列表: %d 个文件, %.2f MB", m.TotalFiles, m.TotalSize / kMiB);
  if (!m.Hostname.empty() && onPeerHostname) onPeerHostname(m.Hostname);
  if (onManifest) onManifest(m.TotalFiles, m.TotalSize);

  std::vector<const protocol::FileEntry*> files;
  std::vector<std::string> dirs;
  // The pointers in files point into s.manifest, which stays unchanged for the session.
  // Acknowledgement indexes count files only, without directories.
  for (const auto& f : m.Files) {
    if (f.IsDir) {
      dirs.push_back(f.Path);
      // Directories whose path sanitizes to nothing get no recorded mode but are still passed on
      // for creation.
      if (std::string rel = sanitizePath(f.Path); !rel.empty()) {
        s.dir_modes.Add(rel, f.Permissions);
      }
    } else {
      files.push_back(&f);
    }
  }

  // As it is before anything arrives; missing, it holds nothing to check.
  if (auto existing = OutputDir::Open(outputPath, options_.use_openat2)) {
    s.out = std::move(*existing);
  }

  auto ack = checkAndAcknowledge(s, files);
  if (!ack) return base::Fail(ack.error());
  FilesSkipped = ack->skipped;
  BytesSkipped = ack->skipped_size;
  s.fresh_output = ack->output_empty;
  for (const auto& e : ack->resume) {
    // A resume entry with an out-of-range index is ignored; valid ones are rekeyed by path,
    // because FileStart names files by path.
    if (e.Index >= 0 && static_cast<size_t>(e.Index) < files.size()) {
      s.resume[files[e.Index]->Path] = e.Offset;
    }
  }

  // The directory is created only after the check, which has run against it as it was.
  if (!s.out) {
    auto made = OutputDir::Create(outputPath, options_.use_openat2);
    if (made) {
      s.out = std::move(*made);
    } else {
      s.out_error = made.error();  // each file fails with it
    }
  }

  log("  [传输] 等待接收文件...");
  s.dirs = std::make_unique<DirectoryCreator>(s.out.get(), s.dir_modes, std::move(dirs),
                                              [this](const std::string& l) { logLine(l); });
  // The byte counter starts at the skipped bytes, so progress counts skipped content as done.
  s.counter = BytesSkipped.load();
  // Both relay types get the longer per-file timeout.
  s.file_timeout = connType == kConnTypeRelay || connType == kConnTypeLANRelay
                       ? options_.relay_file_message_timeout
                       : options_.file_message_timeout;

  // Older senders get no heartbeat. Its writes share transferWriteMu with the TransferAck write.
  if (m.Version >= protocol::kProtocolVersion) {
    s.heartbeat = std::make_unique<HeartbeatThread>(
        conn, transferWriteMu, options_.heartbeat_interval, options_.heartbeat_write_timeout,
        [this](const std::string& l) { logLine(l); });
    log("  [心跳] 已启动 (Manifest.Version=%d, 间隔 %v)", m.Version, options_.heartbeat_interval);
  } else {
    log("  [心跳] 未启用 (Manifest.Version=%d, 需要 >= 9)", m.Version);
  }
  return messageLoop(s);
}

base::Result<DiskCheckResult> SimpleReceiver::checkAndAcknowledge(
    Session& s, const std::vector<const protocol::FileEntry*>& files) {
  net::Conn& conn = *s.conn;
  DiskCheckHooks hooks;
  // Progress is advisory: a peer that is gone shows up when the
  // acknowledgement is written.
  hooks.send_progress = [&](const protocol::ManifestProgress& p) {
    // The write result is ignored; a vanished peer surfaces when the acknowledgement is written
    // below.
    conn.SetWriteDeadline(base::Clock::now() + options_.write_timeout);
    (void)protocol::WriteManifestProgress(conn, p);
  };
  hooks.status = [this](ConnectionStatus st) { status(std::move(st)); };
  hooks.log = [this](const std::string& l) { logLine(l); };
  DiskCheckResult result = checkExistingFiles(s.out.get(), files, options_.check, hooks);

  protocol::ManifestAckV2 ack;
  // Only files are counted, not directories, matching the indexes in the bitmap and the resume
  // entries.
  ack.TotalFiles = static_cast<int32_t>(files.size());
  ack.SkipBitmap = result.bitmap;
  ack.SkippedSize = result.skipped_size;
  ack.ResumeEntries = result.resume;
  ack.Hostname = getHostname();
  conn.SetWriteDeadline(base::Clock::now() + options_.write_timeout);
  if (auto st = protocol::WriteManifestAckV2(conn, ack); !st) {
    return base::Fail(base::Errorf("send manifest ack: %w", st.error()));
  }
  return result;
}

namespace {

// The linger gives the acknowledgement time to reach the sender; a sender
// that closed its side has it already, so its end of stream ends the wait.
void lingerForClose(net::Conn& conn, base::Duration linger) {
  // Reads until the deadline, end of stream or an error; with a zero linger the deadline has
  // already passed.
  const base::TimePoint until = base::Clock::now() + linger;
  conn.SetReadDeadline(until);
  uint8_t buf[4096];
  // Whatever arrives is dropped; end of stream, a reset or the deadline end it.
  while (conn.Read(base::Bytes(buf, sizeof buf))) {
  }
}

}  // namespace

base::Status SimpleReceiver::messageLoop(Session& s) {
  net::Conn& conn = *s.conn;
  const protocol::Manifest& m = s.manifest;
  for (;;) {
    // The context is checked before each message, so a cancel takes effect at the next message
    // boundary.
    if (ctx && ctx->Done()) return base::Fail(*ctx->Err());
    conn.SetReadDeadline(base::Clock::now() + options_.message_timeout);
    auto type = protocol::ReadMessageType(*s.reader);
    if (!type) {
      // E.g. TotalFiles 3 with 2 received and 1 incomplete: arrived is 3, so a close ends with
      // incompleteError. With 1 of 3 arrived it is "sender disconnected (1/3 files received)".
      // With none it is the plain read error, like any error that is not a close.
      const int64_t done = FilesReceived + FilesSkipped;
      // Incomplete files arrived too, but failed.
      const int64_t arrived = done + FilesIncomplete;
      if (isClosedConnection(type.error())) {
        if (m.TotalFiles >= 1 && arrived >= m.TotalFiles) {
          // Directory creation must finish before success is reported.
          s.dirs->Wait();
          if (FilesIncomplete > 0) {
            log("  [传输] 连接关闭, ⚠️ %d/%d 个文件不完整, 已保留 .partial",
                FilesIncomplete.load(), m.TotalFiles);
            return incompleteError(FilesIncomplete, m.TotalFiles);
          }
          log("  [传输] 连接关闭, 已收到全部 %d 文件, 视为完成", m.TotalFiles);
          return base::Ok();
        }
        if (arrived > 0) {
          log("  [传输] 连接异常断开, 已收到 %d/%d 文件", done, m.TotalFiles);
          return base::Fail(
              base::Errorf("sender disconnected (%d/%d files received)", done, m.TotalFiles));
        }
      }
      return base::Fail(base::Errorf("read message type: %w", type.error()));
    }

    switch (*type) {
      case protocol::kMsgFileStart: {
        auto fs = readFileStartBody(*s.reader);
        if (!fs) return base::Fail(base::Errorf("read file start: %w", fs.error()));
        auto it = s.resume.find(fs->Path);
        const int64_t resume = it == s.resume.end() ? 0 : it->second;
        log("  [v8] FileStart %s (size=%d, resume=%d)", fs->Path, fs->Size, resume);
        // The 1-based position of this file among all files seen, whatever became of the earlier
        // ones.
        const int ordinal = static_cast<int>(FilesReceived + FilesSkipped + FilesIncomplete + 1);
        if (onFileStart) onFileStart(fs->Path, fs->Size, ordinal, m.TotalFiles);
        auto out = receiveFile(s, *fs, resume, ordinal);
        // Only a failed receiveFile ends the loop; an incomplete file is counted and the loop goes
        // on.
        if (!out) return base::Fail(base::Errorf("receive file %s: %w", fs->Path, out.error()));
        BytesReceived += out->written;
        if (!out->complete) {
          FilesIncomplete += 1;
          break;
        }
        FilesReceived += 1;
        if (onFileComplete) onFileComplete(fs->Path, fs->Size, ordinal, m.TotalFiles);
        break;
      }
      case protocol::kMsgTransferComplete: {
        log("  [传输] 收到 TransferComplete, 等待目录创建完成...");
        // The wait is bounded; on timeout it only logs and finishes anyway.
        if (!s.dirs->WaitFor(options_.directory_wait)) {
          log("  ⚠️ 目录创建超时 (60s), 继续完成传输");
        }
        auto tc = protocol::ReadTransferComplete(*s.reader);
        if (!tc) return base::Fail(base::Errorf("read transfer complete: %w", tc.error()));
        {
          // The lock keeps the heartbeat from writing in the middle of the acknowledgement. A
          // failed ack is only logged, since the files are already in place.
          std::lock_guard lock(transferWriteMu);
          conn.SetWriteDeadline(base::Clock::now() + options_.ack_write_timeout);
          auto st = protocol::WriteTransferAck(
              conn, static_cast<int32_t>(FilesReceived + FilesSkipped), BytesReceived);
          if (!st) log("  [传输] TransferAck 发送失败 (sender 已断开, 不影响传输): %v", st.error());
        }
        // On TCP a half-close lets the sender see end of stream while this side still lingers to
        // read.
        if (auto* tcp = dynamic_cast<net::TCPConn*>(&conn)) (void)tcp->CloseWrite();
        lingerForClose(conn, options_.final_linger);
        if (FilesIncomplete > 0) {
          log("  [传输] ⚠️ %d/%d 个文件不完整, 已保留 .partial",
              FilesIncomplete.load(), m.TotalFiles);
          return incompleteError(FilesIncomplete, m.TotalFiles);
        }
        log("\n\n  ✅ 传输完成: %d 文件, %.2f MB", FilesReceived.load(), BytesReceived / kMiB);
        return base::Ok();
      }
      case protocol::kMsgError: {
        auto text = protocol::ReadError(*s.reader);
        if (!text) return base::Fail(base::Errorf("read error: %w", text.error()));
        // The sender's own reason ends the receive as its error.
        return base::Fail(base::Errorf("sender error: %s", *text));
      }
      default:
        // An unknown type ends the receive, since the rest of the stream cannot be parsed.
        log("  [v8] 未知消息类型: %d", *type);
        return base::Fail(base::Errorf("unexpected message type: %d", *type));
    }
  }
}

}  // namespace quorvale::transfer
