// SimpleSender: the sending side of a transfer. It is built from the paths
// the user chose (scanned at once), and, given a connection to a receiver,
// sends the manifest, streams every file the receiver lacks (resuming where
// it asked), announces the end and waits for the receiver's confirmation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/certificate.h"
#include "net/conn.h"
#include "protocol/device_id.h"
#include "protocol/messages.h"
#include "transfer/active_conn.h"
#include "transfer/connection_status.h"
#include "transfer/friendly_error.h"
#include "transfer/progress.h"
#include "transfer/scan.h"
#include "transfer/sender_writer.h"
#include "transfer/speed_calc.h"
#include "transfer/unified_conn.h"
#include "transfer/unified_listener.h"

namespace quorvale::transfer {

// Opens a file for reading and returns its descriptor; tests make it fail.
using FileOpener = std::function<base::Result<int>(const std::string& path)>;
base::Result<int> OpenForReading(const std::string& path);

// Timing constants, overridable so tests stay short.
struct SenderOptions {
  base::Duration write_timeout = std::chrono::seconds(180);
  // Large writes get 2 s per this many bytes when that is more.
  int64_t write_timeout_bytes_per_2s = 51200;
  base::Duration manifest_ack_timeout = std::chrono::seconds(300);
  // The final wait: one second per ack_bytes_per_second bytes, plus one,
  // clamped to [ack_min, ack_max]; and no silence longer than ack_silence.
  int64_t ack_bytes_per_second = 5242880;
  base::Duration ack_min = std::chrono::seconds(60);
  base::Duration ack_max = std::chrono::seconds(1800);
  base::Duration ack_silence = std::chrono::seconds(30);
  // The closing ErrorMsg after a failure, and the drain before the close.
  PeerCloseTimings peer_close;
  base::Duration progress_period = FileProgressReporter::kDefaultPeriod;
  size_t chunk_size = protocol::kMaxFileDataChunk;
  // How small files' messages gather into larger writes.
  SenderBatch batch;
  FileOpener open_file = OpenForReading;
  NowFunc speed_clock = base::Clock::now;
  ScanOptions scan;
  // The listener that StartUnifiedListener makes.
  ListenerOptions listener;
};

using FileCallback =
    std::function<void(const std::string& path, int64_t size, int ordinal, int count)>;
using FileSkipCallback = std::function<void(const std::string& path, int64_t size, int ordinal,
                                            int count, const std::string& reason)>;
using LogCallback = std::function<void(const std::string& line)>;
using PeerHostnameCallback = std::function<void(const std::string& name)>;
using WaitingConfirmCallback = std::function<void(const std::string& text, int64_t bytes)>;

class SimpleSender;
// Scans every path (the first path's parent is the base of the manifest
// paths). Fails when no path is given or one cannot be read.
base::Result<std::unique_ptr<SimpleSender>> NewSimpleSender(const std::vector<std::string>& paths,
                                                            const ScanProgressCallback& on_scan,
                                                            const crypto::Certificate& cert,
                                                            SenderOptions options = {});

// The acknowledgement wait for a transfer of `bytes`.
base::Duration AckTimeout(int64_t bytes, const SenderOptions& options = {});

class SimpleSender {
 public:
  ~SimpleSender();
  SimpleSender(const SimpleSender&) = delete;
  SimpleSender& operator=(const SimpleSender&) = delete;

  const protocol::DeviceID& DeviceID() const { return deviceID; }
  int64_t TotalSize() const { return totalSize; }
  // Files only, directories not counted.
  int FileCount() const;
  const std::vector<protocol::FileEntry>& Files() const { return files; }
  const std::string& BasePath() const { return basePath; }
  const crypto::Certificate& Certificate() const { return cert; }
  int SkippedErrorCount() const { return static_cast<int>(skippedErrorPaths.size()); }
  const std::string& SkipReportPath() const { return skipReportPath; }
  const std::vector<std::string>& ExtraSubnets() const { return extraSubnets; }

  // Values and callbacks are set before a transfer starts. Callbacks may be
  // called from any thread.
  void SetAlias(std::string alias) { this->alias = std::move(alias); }
  void SetExtraSubnets(std::vector<std::string> subnets) { extraSubnets = std::move(subnets); }
  void SetProgressCallback(ProgressCallback cb) { onProgress = std::move(cb); }
  void SetFileStartCallback(FileCallback cb) { onFileStart = std::move(cb); }
  void SetFileCompleteCallback(FileCallback cb) { onFileComplete = std::move(cb); }
  void SetFileSkipCallback(FileSkipCallback cb) { onFileSkip = std::move(cb); }
  void SetConnectionStatusCallback(ConnectionStatusCallback cb) {
    onConnectionStatus = std::move(cb);
  }
  void SetPeerHostnameCallback(PeerHostnameCallback cb) { onPeerHostname = std::move(cb); }
  void SetLogCallback(LogCallback cb) { onLog = std::move(cb); }
  void SetWaitingConfirmCallback(WaitingConfirmCallback cb) { onWaitingConfirm = std::move(cb); }
  const ConnectionStatusCallback& ConnectionStatusCallbackFn() const { return onConnectionStatus; }
  const LogCallback& LogCallbackFn() const { return onLog; }

  // Set by whoever accepted the connection, before transfer. Cancelling the
  // context stops the transfer before the next file or chunk.
  void setContext(base::ContextPtr ctx) { this->ctx = std::move(ctx); }
  void setConnType(ConnType type) { connType = std::move(type); }

  // --- finding the receiver (sender_listener.cc) ---
  // Opens the direct port and the discovery service (or adopts the external
  // one) for `code`; returns the direct port.
  base::Result<int> StartUnifiedListener(const std::vector<std::string>& relayAddrs,
                                         const std::string& code);
  // Waits for a connection, then runs the transfer over it.
  base::Status WaitForReceiver(const base::ContextPtr& ctx);
  base::Status RetryRelay(const std::string& relayAddr);
  transfer::UnifiedListener* UnifiedListener() const {
    std::lock_guard lock(listenerMu);
    return listener.get();
  }
  // The listener's pairing code, or "" when none was started.
  std::string LocalCode() const;
  // A discovery service that the caller runs; the listener adopts it.
  void SetExternalDiscovery(std::shared_ptr<discovery::LocalDiscovery> service) {
    externalDiscovery = std::move(service);
  }

  // Runs a whole transfer over an accepted connection: records its type,
  // makes it the active connection (so Close can cut it), transfers, and
  // forgets it again.
  base::Status Transfer(std::shared_ptr<UnifiedConn> conn);

  // The sender's half of the protocol over `conn`, which it takes over: the
  // connection is closed before this returns.
  base::Status transfer(std::shared_ptr<net::Conn> conn);

  // Cuts the active connection, so that a blocked transfer fails at once;
  // a connection registered later is cut as soon as it is set. Always
  // succeeds.
  base::Status Close();
  void setActiveConn(std::shared_ptr<net::Conn> conn);
  void clearActiveConn();

  // Formats a line and hands it to the log callback, or prints it on
  // standard output when none is set.
  template <class... Args>
  void log(std::string_view format, const Args&... args) {
    logLine(base::Format(format, args...));
  }
  void logLine(const std::string& line);

  // Counters: written by the transfer, readable from any thread, never reset.
  std::atomic<int64_t> FilesSent{0};
  std::atomic<int64_t> FilesSkipped{0};
  std::atomic<int64_t> BytesSent{0};
  std::atomic<int64_t> BytesSkipped{0};
  std::atomic<int64_t> TotalFilesSent{0};
  std::atomic<int64_t> TotalByteSent{0};

 private:
  friend base::Result<std::unique_ptr<SimpleSender>> NewSimpleSender(
      const std::vector<std::string>&, const ScanProgressCallback&, const crypto::Certificate&,
      SenderOptions);
  struct Session;

  explicit SimpleSender(SenderOptions options);

  std::string localPath(const protocol::FileEntry& f) const;
  void status(ConnectionStatus st);
  base::Status runTransfer(Session& s);
  base::Status sendManifest(Session& s);
  base::Result<protocol::ManifestAckV2> readManifestAck(Session& s);
  base::Status sendFiles(Session& s, const protocol::ManifestAckV2& ack);
  base::Status sendOneFile(Session& s, const protocol::FileEntry& f, int64_t offset, int ordinal,
                           int count);
  // Content of one file after its FileStart; `sent` counts the content
  // bytes that went out, also when it fails.
  base::Status sendFileData(Session& s, const protocol::FileEntry& f, int64_t offset, int ordinal,
                            int count, int64_t& sent);
  base::Status finish(Session& s);
  base::Status readTransferAckWithHeartbeat(Session& s, base::Duration timeout);
  void writeSkipReport();
  // Closes the listener (sender_listener.cc); a waiting WaitForReceiver ends.
  void closeListener();

  const SenderOptions options_;

  crypto::Certificate cert;
  protocol::DeviceID deviceID;
  std::string basePath;
  std::vector<protocol::FileEntry> files;
  int64_t totalSize = 0;
  std::string alias;
  std::vector<std::string> extraSubnets;
  ConnType connType;
  ActiveConn activeConn;
  base::ContextPtr ctx;
  // The listener is set once by StartUnifiedListener and lives as long as
  // the sender; Close (from any thread) closes it but never destroys it.
  mutable std::mutex listenerMu;
  std::unique_ptr<transfer::UnifiedListener> listener;  // guarded by listenerMu
  bool listenerClosed = false;                          // guarded by listenerMu
  std::shared_ptr<discovery::LocalDiscovery> externalDiscovery;

  ProgressCallback onProgress;
  FileCallback onFileStart;
  FileCallback onFileComplete;
  FileSkipCallback onFileSkip;
  ConnectionStatusCallback onConnectionStatus;
  PeerHostnameCallback onPeerHostname;
  LogCallback onLog;
  WaitingConfirmCallback onWaitingConfirm;

  std::unique_ptr<SpeedCalculator> speedCalc;
  std::vector<std::string> skippedFilePaths;
  std::vector<std::string> skippedErrorPaths;
  std::string skipReportPath;
};

}  // namespace quorvale::transfer
