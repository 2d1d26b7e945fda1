// SimpleReceiver: finding the sender and receiving from it, one connector
// per receive.
#include "transfer/conn_info.h"
#include "transfer/receiver.h"
#include "transfer/unified_connector.h"

namespace quorvale::transfer {

// Records ctx on the receiver, then runs the whole find and receive; the result is the transfer's
// own, or a create or connect error wrapped with its step.
base::Status SimpleReceiver::ConnectWithOptions(const base::ContextPtr& ctx,
                                                const std::string& code,
                                                const std::vector<std::string>& relayAddrs,
                                                const std::string& directAddr) {
  setContext(ctx);
  return connectAndReceive(ctx, code, relayAddrs, directAddr);
}

base::Status SimpleReceiver::connectAndReceive(const base::ContextPtr& ctx, const std::string& code,
                                               const std::vector<std::string>& relayAddrs,
                                               const std::string& directAddr) {
  // A fresh connector is built on each call from the receiver's settings plus the given relays and
  // direct address.
  auto made = NewUnifiedConnector({
      .Cert = cert,
      .RelayAddrs = relayAddrs,
      .Code = code,
      .DirectAddr = directAddr,
      .ExtraSubnets = extraSubnets,
      .Alias = alias,
      .OnStatus = onConnectionStatus,
      .OnDiscoveryLog = onDiscoveryLog,
      .Options = options_.connector,
  });
  if (!made) return base::Fail(base::Errorf("create unified connector: %w", made.error()));
  std::shared_ptr<UnifiedConnector> connector = *made;
  // When an external discovery service is set, it is handed to the connector.
  if (externalDiscovery) connector->SetExternalDiscovery(externalDiscovery);
  setUnifiedConnector(connector);
  // Its destructor calls StopOwnDiscovery on every return path, including the failed Connect
  // below.
  struct StopDiscovery {
    UnifiedConnector& connector;
    ~StopDiscovery() { connector.StopOwnDiscovery(); }
  } stopOnReturn{*connector};

  auto conn = connector->Connect(ctx);
  if (!conn) return base::Fail(base::Errorf("connect: %w", conn.error()));
  std::shared_ptr<UnifiedConn> stream = *conn;

  // Only the connector's own discovery is stopped here; an external service is left alone.
  if (!externalDiscovery) {
    // Stopping says goodbye on the network; the transfer need not wait for it.
    connector->StopOwnDiscoveryInBackground();
  }

  // Type and connection are published before receive, and the active connection is cleared
  // afterwards whether or not receive succeeded.
  setConnType(stream->Type);
  setActiveConn(stream);
  if (!stream->PeerAddr.empty()) {
    log("\n  Connected via %s (%s)", stream->Type, stream->PeerAddr);
  } else {
    log("\n  Connected via %s", stream->Type);
  }
  // The "done" status goes out only when a status callback is set.
  if (onConnectionStatus) status(DoneStatus(*stream));
  auto result = receive(stream);
  clearActiveConn();
  return result;
}

}  // namespace quorvale::transfer
