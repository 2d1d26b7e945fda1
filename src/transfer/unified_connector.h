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
#include "base/result.h"
#include "crypto/certificate.h"
#include "discovery/local_discovery.h"
#include "protocol/device_id.h"
#include "transfer/connect_options.h"
#include "transfer/connection_status.h"
#include "transfer/receiver.h"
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
      const base::ContextPtr& ctx, const std::vector<std::string>& addresses,
      base::Duration limit);

  // Uses this service and never stops it.
  void SetExternalDiscovery(std::shared_ptr<discovery::LocalDiscovery> service);
  // Stops an own discovery service.
  base::Status Close();
  void StopOwnDiscovery() override;

 private:
  friend base::Result<std::shared_ptr<UnifiedConnector>> NewUnifiedConnector(
      UnifiedConnectorConfig);
  UnifiedConnector() = default;
  // (the implementation adds its members here)
};

}  // namespace quorvale::transfer
