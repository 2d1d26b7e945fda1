// UnifiedListener: the sender's side of finding each other. It offers the
// direct TLS port (announced by local discovery) and, when relays are
// configured, one room per relay named after the pairing code; the first
// connection that arrives wins. Local connections get a head start before
// any relay is contacted.
#pragma once

#include <atomic>
#include <functional>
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
#include "transfer/direct.h"
#include "transfer/unified_conn.h"

namespace quorvale::transfer {

using ListenerLogCallback = std::function<void(const std::string& line)>;

struct UnifiedListenerConfig {
  crypto::Certificate Cert;
  std::vector<std::string> RelayAddrs;
  std::string Code;
  std::vector<std::string> ExtraSubnets;
  ConnectionStatusCallback OnStatus;
  ListenerLogCallback OnLog;
  ListenerOptions Options;
};

class UnifiedListener;
// Opens the direct port at once.
base::Result<std::unique_ptr<UnifiedListener>> NewUnifiedListener(UnifiedListenerConfig config);

class UnifiedListener {
 public:
  ~UnifiedListener();  // Close
  UnifiedListener(const UnifiedListener&) = delete;
  UnifiedListener& operator=(const UnifiedListener&) = delete;

  // Creates, configures and starts a discovery service of its own.
  base::Status StartLocalDiscovery();
  // Adopts a service that the caller runs and never stops it.
  void UseExistingDiscovery(std::shared_ptr<discovery::LocalDiscovery> service);

  // Runs the race; one call at a time.
  base::Result<std::shared_ptr<UnifiedConn>> Accept(const base::ContextPtr& ctx);
  // Adds one relay attempt to the running Accept.
  base::Status RetryRelay(const std::string& relayAddr);
  // Invites a receiver that discovery has seen.
  base::Status SendInvite(const discovery::DiscoveredDevice& device);

  discovery::DevicePtr GetDevice(const std::string& fingerprint) const;
  void SetDeviceFoundCallback(discovery::LocalDiscovery::DeviceCallback cb);
  void SetDeviceLostCallback(discovery::LocalDiscovery::DeviceCallback cb);

  int Port() const;
  const protocol::DeviceID& DeviceID() const;
  std::shared_ptr<discovery::LocalDiscovery> LocalDiscovery() const;
  std::string Code() const;
  // This machine's direct addresses "tcp://ip:port" with the direct port.
  std::vector<std::string> GetDirectAddresses() const;
  // Stops an own discovery service and closes the direct port; returns the
  // latter's result.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<UnifiedListener>> NewUnifiedListener(UnifiedListenerConfig);
  UnifiedListener() = default;
  // (the implementation adds its members here)
};

// The local IPv4 address whose interface network holds `remoteIP`, or "".
std::string findLocalIPForRemote(const std::string& remoteIP);

}  // namespace quorvale::transfer
