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
#include "base/format.h"
#include "base/result.h"
#include "crypto/certificate.h"
#include "crypto/tls_config.h"
#include "discovery/local_discovery.h"
#include "net/interfaces.h"
#include "protocol/device_id.h"
#include "transfer/connect_options.h"
#include "transfer/connection_status.h"
#include "transfer/direct.h"
#include "transfer/task_group.h"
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
  // latter's result. A running Accept ends with its context's error.
  base::Status Close();

  // Stops an own discovery service on a thread of the listener, without
  // waiting; an external one is left alone.
  void StopOwnDiscoveryInBackground();
  // Attempt threads still running (tests).
  size_t RunningAttempts() { return threads_.Running(); }

 private:
  friend base::Result<std::unique_ptr<UnifiedListener>> NewUnifiedListener(UnifiedListenerConfig);
  friend struct UnifiedListenerTestPeer;
  struct Session;
  struct RelayAttempt;
  struct AttemptResult;

  UnifiedListener() = default;

  template <class... Args>
  void log(std::string_view format, const Args&... args) const {
    logLine(base::Format(format, args...));
  }
  void logLine(const std::string& line) const;
  void reportStatus(ConnectionStatus status) const;
  bool hasDiscovery() const;

  // (unified_listener_accept.cc)
  void runDirectAttempt(const std::shared_ptr<Session>& s);
  // Starts one relay attempt in `s`; an attempt of the same address that is
  // still running is cancelled and the new one starts once its relay
  // connection is closed.
  void startRelayAttempt(const std::shared_ptr<Session>& s, const std::string& relayAddr);
  void startRelays(const std::shared_ptr<Session>& s);
  void runRelayAttempt(const std::shared_ptr<Session>& s, const std::shared_ptr<RelayAttempt>& a);
  // Into the session's queue; a connection nobody will read is closed.
  void deliver(Session& s, AttemptResult result);

  crypto::Certificate cert_;
  protocol::DeviceID deviceID_;
  std::unique_ptr<DirectListener> directListener_;
  crypto::TLSConfig tls_;  // of the TLS server over relayed streams
  std::vector<std::string> relayAddrs_;
  std::vector<std::string> extraSubnets_;
  ConnectionStatusCallback onStatus_;
  ListenerLogCallback onLog_;
  ListenerOptions options_;

  // The discovery service and the pairing code, set up before the race and
  // read from the attempt threads.
  mutable std::mutex mu_;
  std::shared_ptr<discovery::LocalDiscovery> localDiscovery_;
  bool externalDiscovery_ = false;
  std::string code_;

  // The running Accept (none outside a race) and its relay attempts.
  std::mutex sessMu_;
  std::shared_ptr<Session> session_;

  // Raised once by Close: ends handshakes over relays and waits for queue
  // room.
  base::ContextPtr closed_;
  base::CancelFunc raiseClosed_;
  std::once_flag closeOnce_;
  base::Status closeResult_;

  // Declared last: joined before any member the attempts use goes.
  TaskGroup threads_;
};

// The local IPv4 address whose interface network holds `remoteIP`, or "".
std::string findLocalIPForRemote(const std::string& remoteIP);
std::string findLocalIPForRemote(const std::string& remoteIP, const net::InterfaceLister& list);

}  // namespace quorvale::transfer
