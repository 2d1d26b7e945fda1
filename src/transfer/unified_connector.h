// UnifiedConnector: the receiver's side of finding each other. From the
// pairing code (and perhaps an address the user gave) it makes one TLS
// connection to the sender, trying in overlapping windows: the given
// address for a second, the local network (search by code and wait for an
// invitation, dialling every address learned in parallel) and, from the
// two-second mark, every relay. The first connection wins.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "crypto/certificate.h"
#include "discovery/local_discovery.h"
#include "protocol/device_id.h"
#include "transfer/connect_options.h"
#include "transfer/connection_status.h"
#include "transfer/receiver.h"
#include "transfer/task_group.h"
#include "transfer/unified_conn.h"

namespace quorvale::transfer {

struct UnifiedConnectorConfig {
  crypto::Certificate Cert;
  std::vector<std::string> RelayAddrs;
  std::string Code;
  std::string DirectAddr;
  std::vector<std::string> ExtraSubnets;
  std::string Alias;
  ConnectionStatusCallback OnStatus;
  TextCallback OnDiscoveryLog;
  ConnectorOptions Options;
};

class UnifiedConnector;
base::Result<std::shared_ptr<UnifiedConnector>> NewUnifiedConnector(UnifiedConnectorConfig config);

class UnifiedConnector : public ReceiverConnector {
 public:
  ~UnifiedConnector() override;
  UnifiedConnector(const UnifiedConnector&) = delete;
  UnifiedConnector& operator=(const UnifiedConnector&) = delete;

  // The whole strategy.
  base::Result<std::shared_ptr<UnifiedConn>> Connect(const base::ContextPtr& ctx);
  // The given address only.
  base::Result<std::shared_ptr<UnifiedConn>> ConnectByDirectAddr(const base::ContextPtr& ctx);
  // The local network only.
  base::Result<std::shared_ptr<UnifiedConn>> ConnectByLocalDiscovery(const base::ContextPtr& ctx);
  base::Result<std::shared_ptr<UnifiedConn>> connectByAnyRelay(const base::ContextPtr& ctx);
  base::Result<std::shared_ptr<UnifiedConn>> connectByOneRelay(const base::ContextPtr& ctx,
                                                               const std::string& relayAddr);
  base::Result<std::shared_ptr<UnifiedConn>> tryDirectConnect(
      const base::ContextPtr& ctx, const std::vector<std::string>& addresses);
  base::Result<std::shared_ptr<UnifiedConn>> tryDirectConnectWithTimeout(
      const base::ContextPtr& ctx, const std::vector<std::string>& addresses, base::Duration limit);

  // Uses this service and never stops it.
  void SetExternalDiscovery(std::shared_ptr<discovery::LocalDiscovery> service);
  // Stops an own discovery service.
  base::Status Close();
  void StopOwnDiscovery() override;
  // The same on a thread of this object, without waiting for it.
  void StopOwnDiscoveryInBackground();

 private:
  friend base::Result<std::shared_ptr<UnifiedConnector>> NewUnifiedConnector(
      UnifiedConnectorConfig);
  UnifiedConnector() = default;

  // The discovery service to search with: the external one, or a new one
  // of our own that is started here.
  base::Result<std::shared_ptr<discovery::LocalDiscovery>> discoveryForSearch(bool* own);
  // "[UnifiedConnector] " + text to the debug log, the bare text to
  // onDiscoveryLog.
  void log(const std::string& text) const { logTo(onDiscoveryLog, text); }
  // The same for code that may outlive this object (the invitation hook).
  static void logTo(const TextCallback& sink, const std::string& text);
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    log(base::Format(format, args...));
  }
  void reportStatus(ConnectionStatus status) const;
  // A status of the phase at the address (with the position of the address
  // when several are dialled).
  void reportPhase(const char* phase, const std::string& address, int index = 0,
                   int total = 0) const;

  crypto::Certificate cert;
  protocol::DeviceID deviceID;
  std::vector<std::string> relayAddrs;
  std::string code;
  std::string directAddr;
  std::string alias;
  std::vector<std::string> extraSubnets;
  ConnectionStatusCallback onStatus;
  TextCallback onDiscoveryLog;
  ConnectorOptions options;

  mutable std::mutex discoveryMu;
  // The external service, or our own until it is stopped.
  std::shared_ptr<discovery::LocalDiscovery> localDiscovery;  // guarded by discoveryMu
  bool externalDiscovery = false;                             // guarded by discoveryMu
  // One Stop at a time (Close may come from another thread).
  std::mutex stopMu;

  // The race's attempts that may outlive Connect (the losers, and stopping
  // the discovery service); joined by the destructor.
  TaskGroup tasks;
};

}  // namespace quorvale::transfer
