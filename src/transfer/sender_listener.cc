// Finding the receiver: the sender's listener around SimpleSender.
#include "transfer/conn_info.h"
#include "transfer/sender.h"

namespace quorvale::transfer {

// The listener is built outside listenerMu, so the check here only rejects a second start early.
// The check that counts is the one made again before the listener is stored.
base::Result<int> SimpleSender::StartUnifiedListener(const std::vector<std::string>& relayAddrs,
                                                     const std::string& code) {
  {
    std::lock_guard lock(listenerMu);
    if (listener) return base::Fail("unified listener already started");
  }
  UnifiedListenerConfig config{.Cert = cert,
                               .RelayAddrs = relayAddrs,
                               .Code = code,
                               .ExtraSubnets = extraSubnets,
                               .OnStatus = onConnectionStatus,
                               .OnLog = onLog,
                               .Options = options_.listener};
  auto made = NewUnifiedListener(std::move(config));
  if (!made) return base::Fail(base::Errorf("create unified listener: %w", made.error()));
  transfer::UnifiedListener* l = made->get();

  // An injected discovery service is adopted instead of a new one being started. If local
  // discovery fails to start, that is only logged, and the listener still serves direct and relay
  // connections.
  if (externalDiscovery) {
    l->UseExistingDiscovery(externalDiscovery);
  } else if (auto st = l->StartLocalDiscovery(); !st) {
    log("  Warning: LAN discovery failed to start: %v", st.error());
  }
  // An empty alias falls back to the host name, and the service advertises the file count and
  // total size.
  if (auto service = l->LocalDiscovery()) {
    service->SetAlias(alias.empty() ? GetLocalHostname() : alias);
    service->SetFileInfo(FileCount(), totalSize);
  }
  int port = l->Port();

  // The lock was released while the listener was being made, so another start may have stored one
  // meanwhile. If so, this call fails. The listenerClosed flag is read under the same lock, so a
  // closeListener that ran before the store is seen here, and one that runs after it finds the
  // listener and closes it itself.
  bool closed;
  {
    std::lock_guard lock(listenerMu);
    if (listener) return base::Fail("unified listener already started");
    listener = std::move(*made);
    closed = listenerClosed;
  }
  // Closed while it was being made: it must not wait for anybody.
  if (closed) (void)l->Close();
  return port;
}

base::Status SimpleSender::WaitForReceiver(const base::ContextPtr& ctx) {
  transfer::UnifiedListener* l = UnifiedListener();
  if (!l) return base::Fail("unified listener not started, call StartUnifiedListener first");
  setContext(ctx);

  // Accept blocks until a receiver connects, the context ends or the listener is closed.
  auto accepted = l->Accept(ctx);
  if (!accepted) {
    // The failure is reported by its cause, checked in this order: the context's own error, then
    // ErrCanceled when closeListener ran, and otherwise the wrapped accept error.
    if (ctx->Done()) return base::Fail(*ctx->Err());
    {
      std::lock_guard lock(listenerMu);
      if (listenerClosed) return base::Fail(base::ErrCanceled);
    }
    return base::Fail(base::Errorf("accept connection: %w", accepted.error()));
  }
  std::shared_ptr<UnifiedConn> conn = std::move(*accepted);
  // Registered at once, so that Close can cut it from now on.
  setActiveConn(conn);

  if (conn->PeerAddr.empty()) {
    log("\n  Connected via %s", conn->Type);
  } else {
    log("\n  Connected via %s (%s)", conn->Type, conn->PeerAddr);
  }
  // Once a receiver is connected, discovery is stopped without holding up the transfer.
  l->StopOwnDiscoveryInBackground();
  if (onConnectionStatus) status(DoneStatus(*conn));
  return Transfer(std::move(conn));
}

base::Status SimpleSender::RetryRelay(const std::string& relayAddr) {
  transfer::UnifiedListener* l = UnifiedListener();
  if (!l) return base::Fail("unified listener not started");
  return l->RetryRelay(relayAddr);
}

std::string SimpleSender::LocalCode() const {
  transfer::UnifiedListener* l = UnifiedListener();
  // Before StartUnifiedListener this returns an empty code.
  return l ? l->Code() : "";
}

void SimpleSender::closeListener() {
  transfer::UnifiedListener* l;
  {
    std::lock_guard lock(listenerMu);
    // The flag is set even when no listener exists yet, so a start that is still in progress
    // closes its listener at once. The pointer is kept rather than reset, and Close is called
    // outside the lock.
    listenerClosed = true;
    l = listener.get();
  }
  if (l) (void)l->Close();
}

}  // namespace quorvale::transfer
