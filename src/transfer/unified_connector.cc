// UnifiedConnector: set-up, the whole strategy, the given address and the
// parallel dial of the addresses found.
#include "transfer/unified_connector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/queue.h"
#include "debug/broadcast.h"
#include "transfer/conn_info.h"
#include "transfer/direct.h"

namespace quorvale::transfer {
namespace {

constexpr const char* kTCPPrefix = "tcp://";

// One finished attempt of the race; the mode is kept for the logs of a
// reader, the race does not consult it.
struct RaceResult {
  std::shared_ptr<UnifiedConn> conn;
  std::optional<base::Error> err;
  const char* mode = "";
};

// One finished TCP dial of tryDirectConnectWithTimeout.
struct DialResult {
  std::unique_ptr<net::TCPConn> conn;
  std::optional<base::Error> err;
  std::string address;
};

}  // namespace

base::Result<std::shared_ptr<UnifiedConnector>> NewUnifiedConnector(UnifiedConnectorConfig config) {
  auto id = protocol::DeviceIDFromCert(config.Cert);
  if (!id) return base::Fail(base::Errorf("get device ID: %w", id.error()));
  std::shared_ptr<UnifiedConnector> c(new UnifiedConnector());
  c->cert = std::move(config.Cert);
  c->deviceID = *id;
  c->relayAddrs = std::move(config.RelayAddrs);
  c->code = std::move(config.Code);
  c->directAddr = std::move(config.DirectAddr);
  c->alias = std::move(config.Alias);
  c->extraSubnets = std::move(config.ExtraSubnets);
  c->onStatus = std::move(config.OnStatus);
  c->onDiscoveryLog = std::move(config.OnDiscoveryLog);
  c->options = std::move(config.Options);
  return c;
}

UnifiedConnector::~UnifiedConnector() {
  // The attempts still running end with their contexts (Connect cancelled
  // them on its way out); they use this object until they have returned.
  tasks.Wait();
  StopOwnDiscovery();
}

void UnifiedConnector::logTo(const TextCallback& sink, const std::string& text) {
  debug::Log("[UnifiedConnector] " + text);
  if (sink) sink(text);
}

void UnifiedConnector::reportStatus(ConnectionStatus status) const {
  if (onStatus) onStatus(std::move(status));
}

void UnifiedConnector::reportPhase(const char* phase, const std::string& address, int index,
                                   int total) const {
  ConnectionStatus status;
  status.Phase = phase;
  status.Address = address;
  status.Index = index;
  status.Total = total;
  reportStatus(std::move(status));
}

void UnifiedConnector::SetExternalDiscovery(std::shared_ptr<discovery::LocalDiscovery> service) {
  std::lock_guard lock(discoveryMu);
  localDiscovery = std::move(service);
  externalDiscovery = localDiscovery != nullptr;
}

base::Status UnifiedConnector::Close() {
  StopOwnDiscovery();
  return base::Ok();
}

void UnifiedConnector::StopOwnDiscovery() {
  std::lock_guard stopping(stopMu);
  std::shared_ptr<discovery::LocalDiscovery> own;
  {
    std::lock_guard lock(discoveryMu);
    // Stopped once and forgotten: every later call has nothing to do.
    if (!externalDiscovery) own = std::exchange(localDiscovery, nullptr);
  }
  if (own) own->Stop();
}

void UnifiedConnector::StopOwnDiscoveryInBackground() {
  if (!tasks.Start([this] { StopOwnDiscovery(); })) StopOwnDiscovery();
}

base::Result<std::shared_ptr<UnifiedConn>> UnifiedConnector::Connect(const base::ContextPtr& ctx) {
  if (!directAddr.empty()) {
    logf("尝试直连指定地址: %s", directAddr);
    auto [directCtx, endDirect] = base::WithTimeout(ctx, options.directAddrLimit);
    auto direct = ConnectByDirectAddr(directCtx);
    endDirect();
    if (direct) {
      log("直连成功");
      return direct;
    }
    logf("直连失败: %v", direct.error());
  }

  // Room for every result, so that a loser never waits to deliver.
  auto results = std::make_shared<base::BoundedQueue<RaceResult>>(2);
  auto [raceCtx, endRace] = base::WithCancel(ctx);
  struct EndRace {
    base::CancelFunc& end;
    ~EndRace() { end(); }
  } endRaceOnReturn{endRace};

  auto runLocal = [this, results, raceCtx = raceCtx] {
    log("搜索局域网...");
    auto [localCtx, endLocal] = base::WithTimeout(raceCtx, options.localLimit);
    auto conn = ConnectByLocalDiscovery(localCtx);
    endLocal();
    if (conn) {
      log("局域网连接成功");
      results->TryPush({*conn, std::nullopt, "lan"});
    } else if (!raceCtx->Done()) {
      logf("局域网发现失败: %v", conn.error());
      results->TryPush({nullptr, conn.error(), "lan"});
    }
  };
  if (auto st = tasks.Start(runLocal); !st) results->TryPush({nullptr, st.error(), "lan"});

  // The local network's head start.
  int outstanding = 1;
  {
    auto [headCtx, endHead] = base::WithTimeout(ctx, options.relayDelay);
    std::optional<RaceResult> early = results->Pop(headCtx);
    endHead();
    if (early) {
      outstanding = 0;
      if (early->conn) return early->conn;
    } else if (auto err = ctx->Err()) {
      return base::Fail(*err);
    }
  }

  if (!relayAddrs.empty()) {
    auto runRelays = [this, results, raceCtx = raceCtx] {
      log("局域网未连上，同时尝试中继...");
      auto conn = connectByAnyRelay(raceCtx);
      if (conn) {
        results->TryPush({*conn, std::nullopt, "relay"});
      } else if (!raceCtx->Done()) {
        results->TryPush({nullptr, conn.error(), "relay"});
      }
    };
    if (auto st = tasks.Start(runRelays); !st) results->TryPush({nullptr, st.error(), "relay"});
    ++outstanding;
  }

  std::optional<base::Error> lastErr;
  for (; outstanding > 0; --outstanding) {
    std::optional<RaceResult> r = results->Pop(ctx);
    if (!r) return base::Fail(ctx->Err().value_or(base::ErrCanceled));
    if (r->conn) return r->conn;
    lastErr = r->err;
  }
  if (lastErr) {
    return base::Fail(base::Errorf(
        "connection failed: %w (check: 1. sender is running with correct code 2. both on same "
        "network or relay available)",
        *lastErr));
  }
  return base::Fail(
      "unable to connect (check: 1. sender is running 2. both on same network 3. firewall not "
      "blocking)");
}

base::Result<std::shared_ptr<UnifiedConn>> UnifiedConnector::ConnectByDirectAddr(
    const base::ContextPtr& ctx) {
  if (directAddr.empty()) return base::Fail("no direct address specified");
  std::string addr = directAddr;
  if (addr.find(':') == std::string::npos) addr += ":" + std::to_string(kDefaultDirectPort);
  if (!addr.starts_with(kTCPPrefix)) addr = kTCPPrefix + addr;

  reportPhase(kPhaseDirect, addr);
  auto dialled = DirectConnect(ctx, addr, cert);
  if (!dialled) return base::Fail(base::Errorf("direct connect to %s: %w", addr, dialled.error()));
  ConnType type = isPrivateAddr(addr) ? kConnTypeLAN : kConnTypeDirect;
  return std::make_shared<UnifiedConn>(std::move(dialled->conn), std::move(type), dialled->peer_id,
                                       addr);
}

base::Result<std::shared_ptr<UnifiedConn>> UnifiedConnector::tryDirectConnect(
    const base::ContextPtr& ctx, const std::vector<std::string>& addresses) {
  return tryDirectConnectWithTimeout(ctx, addresses, options.dialLimit);
}

base::Result<std::shared_ptr<UnifiedConn>> UnifiedConnector::tryDirectConnectWithTimeout(
    const base::ContextPtr& ctx, const std::vector<std::string>& addresses, base::Duration limit) {
  if (addresses.empty()) return base::Fail("no addresses to connect");
  // The addresses are dialled in parallel, but only one TCP connection at a
  // time gets a TLS handshake: the sender takes the first connection whose
  // handshake completes, and with two handshakes under way it could take
  // another one than ours. The others are closed before their handshake, so
  // the sender never sees them. A handshake that stalls while other
  // addresses are left is given up after a grace period.
  base::BoundedQueue<DialResult> results(addresses.size());
  const base::TimePoint deadline = base::Clock::now() + limit;
  auto [dialCtx, endDial] = base::WithDeadline(ctx, deadline);
  TaskGroup dials;
  RaceCleanup<DialResult> finish(endDial, dials, results);

  const int total = static_cast<int>(addresses.size());
  for (int i = 0; i < total; ++i) {
    const std::string& address = addresses[i];
    auto dial = [this, &results, dialCtx = dialCtx, address, i, total, limit] {
      reportPhase(kPhaseDirect, address, i + 1, total);
      auto tcp = DirectDial(dialCtx, address, limit);
      if (!tcp) {
        results.TryPush({nullptr, tcp.error(), address});
        return;
      }
      results.TryPush({std::move(*tcp), std::nullopt, address});
    };
    if (auto st = dials.Start(dial); !st) results.TryPush({nullptr, st.error(), address});
  }

  std::optional<base::Error> lastErr;
  for (int taken = 0; taken < total; ++taken) {
    std::optional<DialResult> r = results.Pop(dialCtx);
    if (!r) return base::Fail(dialCtx->Err().value_or(base::ErrCanceled));
    if (!r->conn) {
      lastErr = r->err;
      continue;
    }
    const bool othersLeft = taken + 1 < total;
    const base::TimePoint handshakeEnd =
        othersLeft ? std::min(deadline, base::Clock::now() + options.handshakeGrace) : deadline;
    auto handshaken = DirectHandshake(dialCtx, std::move(r->conn), cert, handshakeEnd);
    if (!handshaken) {
      // The dial limit ends the whole wait, whichever step noticed it first.
      if (dialCtx->Done()) return base::Fail(dialCtx->Err().value_or(base::ErrCanceled));
      lastErr = handshaken.error();
      continue;
    }
    return std::make_shared<UnifiedConn>(std::move(handshaken->conn), kConnTypeLAN,
                                         handshaken->peer_id, r->address);
  }
  if (lastErr) return base::Fail(*lastErr);
  return base::Fail("all connection attempts failed");
}

}  // namespace quorvale::transfer
