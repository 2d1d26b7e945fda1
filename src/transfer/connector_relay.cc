// UnifiedConnector, the relays: one room per relay, joined in parallel; the
// first pair wins and this side runs the TLS client over the relayed stream.
#include <optional>

#include "base/queue.h"
#include "crypto/tls_config.h"
#include "net/tls.h"
#include "netdiag/route.h"
#include "relay/client.h"
#include "relay/room.h"
#include "transfer/conn_info.h"
#include "transfer/unified_connector.h"

namespace quorvale::transfer {
namespace {

struct RelayAttemptResult {
  std::shared_ptr<UnifiedConn> conn;
  std::optional<base::Error> err;
};

// Ended, or its deadline has passed and its timer is about to end it (a
// wait bounded by the deadline may notice first).
bool ended(const base::ContextPtr& ctx) {
  auto deadline = ctx->Deadline();
  return ctx->Done() || (deadline && base::Clock::now() >= *deadline);
}

// " [路由经虚拟接口: <reason>]" when the way to the relay leaves through a
// tunnel or proxy adapter, else "".
std::string routeHint(const std::string& relayAddr) {
  auto route = netdiag::LookupRoute(relayAddr);
  if (!route || !route->IsVirtual) return "";
  return base::Format(" [路由经虚拟接口: %s]", route->Reason);
}

}  // namespace

base::Result<std::shared_ptr<UnifiedConn>> UnifiedConnector::connectByAnyRelay(
    const base::ContextPtr& ctx) {
  if (relayAddrs.empty()) return base::Fail("no relay addresses configured");
  base::BoundedQueue<RelayAttemptResult> results(relayAddrs.size() + 4);
  auto [relayCtx, endRelays] = base::WithCancel(ctx);
  TaskGroup attempts;
  RaceCleanup<RelayAttemptResult> finish(endRelays, attempts, results);

  for (const std::string& relayAddr : relayAddrs) {
    auto attempt = [this, &results, relayCtx = relayCtx, relayAddr] {
      auto conn = connectByOneRelay(relayCtx, relayAddr);
      if (conn) {
        results.TryPush({*conn, std::nullopt});
      } else {
        results.TryPush({nullptr, conn.error()});
      }
    };
    if (auto st = attempts.Start(attempt); !st) results.TryPush({nullptr, st.error()});
  }

  std::optional<base::Error> lastErr;
  for (size_t pending = relayAddrs.size(); pending > 0; --pending) {
    std::optional<RelayAttemptResult> r = results.Pop(relayCtx);
    if (!r) return base::Fail(relayCtx->Err().value_or(base::ErrCanceled));
    if (r->conn) return r->conn;
    lastErr = r->err;
  }
  if (lastErr) return base::Fail(*lastErr);
  return base::Fail("all relay connections failed");
}

base::Result<std::shared_ptr<UnifiedConn>> UnifiedConnector::connectByOneRelay(
    const base::ContextPtr& ctx, const std::string& relayAddr) {
  reportPhase(kPhaseRelay, relayAddr);
  const std::string room = relay::RoomName(code);
  logf("中继 %s: 加入房间 %s...", relayAddr, room.substr(0, 8));
  auto [attemptCtx, endAttempt] = base::WithTimeout(ctx, options.relayAttemptLimit);
  struct EndAttempt {
    base::CancelFunc& end;
    ~EndAttempt() { end(); }
  } endAttemptOnReturn{endAttempt};

  auto onEvent = [this, &relayAddr](const std::string& event) {
    if (event == relay::kEventRegistered) {
      logf("中继 %s: 配对码已注册, 等待对端", relayAddr);
      reportPhase(kPhaseRelayRegistered, relayAddr);
    } else if (event == relay::kEventPaired) {
      logf("中继 %s: 对端已找到, 开始握手", relayAddr);
      reportPhase(kPhaseRelayPaired, relayAddr);
    }
  };
  auto paired = relay::Client(options.relayTimings)
                    .ConnectWithEvents(attemptCtx, relayAddr, room, "", onEvent);
  if (!paired) {
    const base::Error& cause = paired.error();
    const std::string hint = routeHint(relayAddr);
    if (!ended(ctx)) {
      ConnectionStatus failed;
      failed.Address = relayAddr;
      if (base::Is(cause, relay::ErrPairWaitTimeout)) {
        failed.Phase = kPhaseRelayTimeout;
        failed.Error = "paired wait timeout (check code or retry)";
      } else {
        failed.Phase = kPhaseRelayFail;
        failed.Error = ended(attemptCtx) ? "relay pairing timeout, check code" : cause.message();
      }
      failed.Error += hint;
      reportStatus(std::move(failed));
    }
    return base::Fail(base::Errorf("connect to relay%s: %w", hint, cause));
  }

  logf("中继已配对 (%s)，开始 TLS 握手...", relayAddr);
  auto tls = crypto::NewTLSConfig(cert);
  if (!tls) {
    (void)(*paired)->Close();
    logf("TLS 握手失败 (%s): %v", relayAddr, tls.error());
    return base::Fail(base::Errorf("relay TLS handshake: %w", tls.error()));
  }
  (*paired)->SetDeadline(base::Clock::now() + options.relayHandshakeTimeout);
  // The attempt's context ends the handshake too: once another path has
  // won, nobody waits for this one.
  auto conn = net::TLSClient(*tls, std::move(*paired), attemptCtx);
  if (!conn) {  // TLSClient has closed the relayed stream
    logf("TLS 握手失败 (%s): %v", relayAddr, conn.error());
    return base::Fail(base::Errorf("relay TLS handshake: %w", conn.error()));
  }
  (*conn)->SetDeadline(std::nullopt);
  logf("TLS 加密已建立 (%s)", relayAddr);
  ConnType type = isPrivateAddr(relayAddr) ? kConnTypeLANRelay : kConnTypeRelay;
  return std::make_shared<UnifiedConn>(std::move(*conn), std::move(type), protocol::DeviceID(),
                                       relayAddr);
}

}  // namespace quorvale::transfer
