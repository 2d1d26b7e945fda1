// SimpleReceiver: the receiving side of a transfer. Given an established
// connection it reads the manifest, skips what the output directory already
// holds, resumes ".partial" files, writes and verifies every file and
// confirms the end to the sender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
#include "transfer/connect_options.h"
#include "transfer/connection_status.h"
#include "transfer/disk_check.h"
#include "transfer/friendly_error.h"
#include "transfer/partial_file_record.h"
#include "transfer/progress.h"
#include "transfer/receiver_file_ops.h"
#include "transfer/receiver_file_sink.h"
#include "transfer/receiver_protected.h"
#include "transfer/speed_calc.h"
#include "transfer/unified_conn.h"

namespace quorvale::transfer {

class BufferedReader;
class ContentWriter;

// Timing and size constants, all overridable so tests stay fast.
struct ReceiverOptions {
  base::Duration manifest_timeout = std::chrono::seconds(300);
  base::Duration write_timeout = std::chrono::seconds(180);
  base::Duration message_timeout = std::chrono::seconds(180);
  base::Duration file_message_timeout = std::chrono::seconds(30);
  base::Duration relay_file_message_timeout = std::chrono::seconds(180);
  base::Duration heartbeat_interval = std::chrono::seconds(5);
  base::Duration heartbeat_write_timeout = std::chrono::seconds(3);
  base::Duration ack_write_timeout = std::chrono::seconds(3);
  base::Duration directory_wait = std::chrono::seconds(60);
  base::Duration final_linger = std::chrono::milliseconds(200);
  // The closing ErrorMsg after a failure, and the drain before the close.
  PeerCloseTimings peer_close;
  base::Duration rename_retry_delay = std::chrono::milliseconds(50);
  base::Duration progress_period = FileProgressReporter::kDefaultPeriod;
  int64_t relay_chunk_ack_interval = 16777216;
  DiskCheckOptions check;
  FileSink::Options sink;
  FileOps* file_ops = nullptr;  // the real file system when null
  // Directories beneath the output directory are opened with openat2 where
  // the kernel has it; false walks them component by component (tests).
  bool use_openat2 = true;
  // A ".partial" file gets the record of its source (what a resume needs)
  // from this size on; smaller files start over instead.
  int64_t resume_record_min_bytes = kResumeRecordMinBytes;
  // The program whose files are protected; the running executable when unset.
  std::optional<std::string> executable;
  // The connector that ConnectWithOptions makes.
  ConnectorOptions connector;
};

// What Close needs of the connector that finds the sender: stopping a
// discovery service that the connector created itself.
class ReceiverConnector {
 public:
  virtual ~ReceiverConnector() = default;
  virtual void StopOwnDiscovery() = 0;
};

using FileEventCallback =
    std::function<void(const std::string& path, int64_t size, int ordinal, int count)>;
using ManifestCallback = std::function<void(int file_count, int64_t total_size)>;
using TextCallback = std::function<void(const std::string&)>;

class SimpleReceiver;
base::Result<std::unique_ptr<SimpleReceiver>> NewSimpleReceiver(const std::string& output_dir,
                                                                const crypto::Certificate& cert,
                                                                ReceiverOptions options = {});

class SimpleReceiver {
 public:
  ~SimpleReceiver();
  SimpleReceiver(const SimpleReceiver&) = delete;
  SimpleReceiver& operator=(const SimpleReceiver&) = delete;

  // Callbacks may run on any thread; set them before receive.
  void SetProgressCallback(ProgressCallback cb) { onProgress = std::move(cb); }
  void SetFileStartCallback(FileEventCallback cb) { onFileStart = std::move(cb); }
  void SetFileCompleteCallback(FileEventCallback cb) { onFileComplete = std::move(cb); }
  void SetManifestCallback(ManifestCallback cb) { onManifest = std::move(cb); }
  void SetConnectionStatusCallback(ConnectionStatusCallback cb) {
    onConnectionStatus = std::move(cb);
  }
  void SetDiscoveryLogCallback(TextCallback cb) { onDiscoveryLog = std::move(cb); }
  void SetPeerHostnameCallback(TextCallback cb) { onPeerHostname = std::move(cb); }
  void SetExtraSubnets(std::vector<std::string> subnets) { extraSubnets = std::move(subnets); }
  void SetAlias(std::string alias) { this->alias = std::move(alias); }

  const protocol::DeviceID& DeviceID() const { return deviceID; }
  const std::string& OutputPath() const { return outputPath; }
  const std::vector<std::string>& ExtraSubnets() const { return extraSubnets; }
  const crypto::Certificate& Certificate() const { return cert; }

  // --- finding the sender (receiver_connect.cc) ---
  // Finds the sender (given address, local network, relays) and receives
  // everything from it.
  base::Status ConnectWithOptions(const base::ContextPtr& ctx, const std::string& code,
                                  const std::vector<std::string>& relayAddrs,
                                  const std::string& directAddr);
  // A discovery service that the caller runs; the connector uses it.
  void SetExternalDiscovery(std::shared_ptr<discovery::LocalDiscovery> service) {
    externalDiscovery = std::move(service);
  }

  // Set by the connector before receive.
  void setContext(base::ContextPtr ctx) { this->ctx = std::move(ctx); }
  void setConnType(ConnType type) { connType = std::move(type); }
  void setUnifiedConnector(std::shared_ptr<ReceiverConnector> c) {
    std::lock_guard lock(connectorMu);
    unifiedConnector = std::move(c);
  }

  // Runs the receiving half of the protocol over `conn`, which it takes
  // over: the connection is closed before this returns.
  base::Status receive(std::shared_ptr<net::Conn> conn);

  // receive over an established connection: takes its type, and keeps it
  // as the active connection (so that Close can cut it) while it runs.
  base::Status Receive(std::shared_ptr<UnifiedConn> conn);

  // Cuts the active connection (a blocked receive fails at once) and stops
  // the connector's own discovery service. Always succeeds.
  base::Status Close();

  void setActiveConn(std::shared_ptr<net::Conn> conn);
  void clearActiveConn();

  // Counters of the last receive; they keep their values after it returns.
  std::atomic<int64_t> FilesReceived{0};
  std::atomic<int64_t> FilesSkipped{0};
  // Files that ended shorter or longer than announced: kept as ".partial".
  std::atomic<int64_t> FilesIncomplete{0};
  std::atomic<int64_t> BytesReceived{0};
  std::atomic<int64_t> BytesSkipped{0};

 private:
  friend base::Result<std::unique_ptr<SimpleReceiver>> NewSimpleReceiver(const std::string&,
                                                                         const crypto::Certificate&,
                                                                         ReceiverOptions);
  struct Session;
  struct Target;
  struct FileOutcome {
    int64_t written = 0;
    bool complete = true;  // false: kept as ".partial", not in place
  };

  explicit SimpleReceiver(ReceiverOptions options);

  template <class... Args>
  void log(std::string_view format, const Args&... args) {
    logLine(base::Format(format, args...));
  }
  void logLine(const std::string& line);
  void status(ConnectionStatus st);
  std::string getHostname() const;
  int64_t chunkAckInterval() const;

  base::Status connectAndReceive(const base::ContextPtr& ctx, const std::string& code,
                                 const std::vector<std::string>& relayAddrs,
                                 const std::string& directAddr);
  base::Status runReceive(Session& s);
  base::Result<DiskCheckResult> checkAndAcknowledge(
      Session& s, const std::vector<const protocol::FileEntry*>& files);
  base::Status messageLoop(Session& s);
  base::Result<FileOutcome> receiveFile(Session& s, const protocol::FileStart& fs, int64_t resume,
                                        int ordinal);
  base::Result<Target> openTarget(Session& s, const protocol::FileStart& fs, int64_t resume,
                                  const FilePlace& final_place);
  base::Status receiveFileData(Session& s, ContentWriter& writer, std::atomic<int64_t>& file_done);

  const ReceiverOptions options_;
  FileOps& ops_;

  crypto::Certificate cert;
  protocol::DeviceID deviceID;
  std::string outputPath;
  ProtectedFiles protectedFiles;
  std::mutex connectorMu;                               // Close may come from another thread
  std::shared_ptr<ReceiverConnector> unifiedConnector;  // guarded by connectorMu
  std::shared_ptr<discovery::LocalDiscovery> externalDiscovery;
  std::vector<std::string> extraSubnets;
  std::string alias;
  ConnType connType;
  ActiveConn activeConn;
  base::ContextPtr ctx;
  std::mutex transferWriteMu;
  std::unique_ptr<SpeedCalculator> speedCalc;

  ProgressCallback onProgress;
  FileEventCallback onFileStart;
  FileEventCallback onFileComplete;
  ManifestCallback onManifest;
  ConnectionStatusCallback onConnectionStatus;
  TextCallback onDiscoveryLog;
  TextCallback onPeerHostname;
};

}  // namespace quorvale::transfer
