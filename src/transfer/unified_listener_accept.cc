// The race of UnifiedListener: the direct port first, the relays after a
// head start (or at once when the direct path failed), the first connection
// wins.
#include <algorithm>

#include "net/tls.h"
#include "relay/client.h"
#include "relay/room.h"
#include "transfer/conn_info.h"
#include "transfer/unified_listener.h"
#include "transfer/unified_listener_session.h"

namespace quorvale::transfer {

namespace {

// How long one wait of the race may last: without descriptors nothing wakes
// it, so it looks again every few milliseconds.
constexpr base::Duration kWaitSlice = std::chrono::milliseconds(5);

// Builds a status for a relay phase; error is empty except on failures.
ConnectionStatus RelayStatus(const char* phase, const std::string& addr,
                             const std::string& error = "") {
  ConnectionStatus st;
  st.Phase = phase;
  st.Address = addr;
  st.Error = error;
  return st;
}

}  // namespace

base::Result<std::shared_ptr<UnifiedConn>> UnifiedListener::Accept(const base::ContextPtr& ctx) {
  log("━━━━━ 开始等待连接 (LAN 优先, relay 延迟 %v) ━━━━━", options_.relayDelay);
  if (!relayAddrs_.empty()) log("📡 中继服务器已配置: %v (LAN 就绪则不启动)", relayAddrs_);

  // The session takes the caller's context; its size counts the direct attempt plus each
  // configured relay address.
  auto s = std::make_shared<Session>(ctx, relayAddrs_.size() + 1);
  {
    std::lock_guard lock(sessMu_);
    // One Accept at a time; the session is registered before any attempt starts so that Close and
    // RetryRelay can find it.
    if (session_) return base::Fail("accept already running");
    if (closed_->Done()) return base::Fail(base::ErrClosed);
    session_ = s;
  }

  // With no thread, a failure is delivered in the direct attempt's place, so the loop starts the
  // relays at once.
  if (!threads_.Start([this, s] { runDirectAttempt(s); })) {
    deliver(*s, {nullptr, base::Error("direct accept: no thread for the attempt")});
  }

  bool relaysStarted = false;
  // The head start is fixed once: relays start at relayAt unless a failure comes first.
  const base::TimePoint relayAt = base::Clock::now() + options_.relayDelay;
  std::optional<base::Error> lastErr;
  // finish cancels the remaining attempts, unregisters the session so RetryRelay fails, then
  // closes the queue before draining it, so a later push fails and its connection is closed by
  // deliver.
  auto finish = [&](base::Result<std::shared_ptr<UnifiedConn>> result) {
    s->cancel();
    {
      std::lock_guard lock(sessMu_);
      session_.reset();
    }
    // Results that came too late: connections are closed, nobody reads them.
    s->results.Close();
    while (auto late = s->results.TryPop()) {
      if (late->conn) (void)late->conn->Close();
    }
    return result;
  };

  for (;;) {
    // The caller's cancellation, or Close cancelling the session, wins over any queued result.
    if (s->ctx->Done()) return finish(base::Fail(*s->ctx->Err()));
    if (auto r = s->results.TryPop()) {
      s->pending.fetch_sub(1);
      if (r->conn) {
        auto conn = std::move(r->conn);
        return finish(conn);
      }
      if (r->err) lastErr = r->err;
      // The first failure before the head start ends starts the relays at once: with a 2s delay
      // and the direct path failing at 0.5s, relays start at 0.5s.
      if (!relaysStarted && !relayAddrs_.empty()) {
        log("  [Accept] direct 路径失败, 立即启动 relay 兜底");
        relaysStarted = true;
        startRelays(s);
        continue;
      }
      // Failures keep the loop waiting while any attempt is still pending; only after all have
      // ended is the last error returned.
      if (s->pending.load() > 0) continue;
      if (lastErr) return finish(base::Fail(*lastErr));
      return finish(base::Fail("no connection established"));
    }
    // The head start has passed without a result: relays start now.
    if (!relaysStarted && !relayAddrs_.empty() && base::Clock::now() >= relayAt) {
      log("  [Accept] direct %v 未就绪, 启动 relay 兜底", options_.relayDelay);
      relaysStarted = true;
      startRelays(s);
      continue;
    }
    std::optional<base::Duration> wait;
    // Until relays start, the wait is bounded by the time left to relayAt.
    if (!relaysStarted && !relayAddrs_.empty()) {
      wait = std::max<base::Duration>(relayAt - base::Clock::now(), base::Duration::zero());
    }
    // A queue without a descriptor cannot wake the wait, so it is bounded to 5ms; otherwise, with
    // relays started, the wait has no bound and only the queue or the context ends it.
    if (s->results.fd() < 0) wait = wait ? std::min(*wait, kWaitSlice) : kWaitSlice;
    base::WaitFirst({s->results.fd(), s->ctx->fd()}, wait);
  }
}

void UnifiedListener::deliver(Session& s, AttemptResult result) {
  auto conn = result.conn;
  // Push waits for room until closed_ is raised; a connection that cannot be queued is closed
  // here, since nobody will read it.
  if (!s.results.Push(std::move(result), closed_) && conn) (void)conn->Close();
}

void UnifiedListener::runDirectAttempt(const std::shared_ptr<Session>& s) {
  auto accepted = directListener_->Accept(s->ctx);
  if (!accepted) {
    // A failure after the session was cancelled is not reported.
    if (s->ctx->Done()) return;
    deliver(*s, {nullptr, base::Errorf("direct accept: %w", accepted.error())});
    return;
  }
  std::string peerAddr = accepted->conn->RemoteAddr();
  // The connection counts as LAN when a discovery service is held, otherwise as direct.
  auto conn = std::make_shared<UnifiedConn>(std::move(accepted->conn),
                                            hasDiscovery() ? kConnTypeLAN : kConnTypeDirect,
                                            accepted->peer_id, std::move(peerAddr));
  deliver(*s, {conn, std::nullopt});
}

void UnifiedListener::startRelays(const std::shared_ptr<Session>& s) {
  std::vector<std::string> started;
  for (const auto& addr : relayAddrs_) {
    // One attempt per relay: two of ours in one room would pair with each
    // other.
    if (std::find(started.begin(), started.end(), addr) != started.end()) continue;
    started.push_back(addr);
    startRelayAttempt(s, addr);
  }
}

void UnifiedListener::startRelayAttempt(const std::shared_ptr<Session>& s,
                                        const std::string& relayAddr) {
  auto a = std::make_shared<RelayAttempt>();
  a->addr = relayAddr;
  std::tie(a->ctx, a->cancel) = base::WithCancel(s->ctx);
  // The attempt ends with the session, but its TLS handshake only with Close, so the race ending
  // alone does not cut a handshake in progress.
  std::tie(a->handshakeCtx, a->cancelHandshake) = base::WithCancel(closed_);
  {
    std::lock_guard lock(sessMu_);
    // A running attempt that agrees to be replaced hands its pending count to the new one;
    // otherwise pending grows by one.
    auto& slot = s->relays[relayAddr];
    bool takesOver = slot && slot->Replace();
    if (!takesOver) s->pending.fetch_add(1);
    a->predecessor = std::move(slot);
    slot = a;
  }
  // With no thread the attempt still waits for its predecessor, marks itself ended and, if it
  // still holds the claim, reports the failure so pending stays right.
  if (!threads_.Start([this, s, a] { runRelayAttempt(s, a); })) {
    if (a->predecessor) a->predecessor->WaitEnded();
    a->MarkEnded();
    if (a->Claim()) {
      deliver(*s, {nullptr, base::Errorf("relay %s: %w", relayAddr,
                                         base::Error("no thread for the attempt"))});
    }
  }
}

base::Status UnifiedListener::RetryRelay(const std::string& relayAddr) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(sessMu_);
    s = session_;
  }
  // A retry needs a running race that has not finished.
  if (!s) return base::Fail("RetryRelay: no active session");
  if (s->ctx->Done()) return base::Fail("RetryRelay: session already finished");
  startRelayAttempt(s, relayAddr);
  return base::Ok();
}

void UnifiedListener::runRelayAttempt(const std::shared_ptr<Session>& s,
                                      const std::shared_ptr<RelayAttempt>& a) {
  // Marks the attempt ended on every return, so a successor waiting on it can go on.
  struct EndMark {
    RelayAttempt& a;
    ~EndMark() { a.MarkEnded(); }
  } endMark{*a};
  // The predecessor must end first so its relay connection is closed before the same room is
  // joined again.
  if (a->predecessor) {
    a->predecessor->WaitEnded();
    a->predecessor.reset();
  }
  const std::string& addr = a->addr;

  reportStatus(RelayStatus(kPhaseRelay, addr));
  // The room is named from the pairing code; only its first 8 characters are logged.
  const std::string room = relay::RoomName(Code());
  log("[中继 %s] 加入房间 %s...", addr, room.substr(0, 8));
  relay::Client client(options_.relayTimings);
  auto paired = client.ConnectWithEvents(a->ctx, addr, room, "", [&](const std::string& event) {
    if (event == relay::kEventRegistered) {
      log("[中继 %s] 配对码已注册, 等待对端", addr);
      reportStatus(RelayStatus(kPhaseRelayRegistered, addr));
    } else if (event == relay::kEventPaired) {
      log("[中继 %s] 对端已找到, 开始握手", addr);
      reportStatus(RelayStatus(kPhaseRelayPaired, addr));
    }
  });
  if (!paired) {
    // After the race, or replaced by a retry: nothing to say.
    if (s->ctx->Done() || !a->Claim()) return;
    const base::Error& err = paired.error();
    const char* phase = err.Is(relay::ErrPairWaitTimeout) ? kPhaseRelayTimeout : kPhaseRelayFail;
    log("[中继 %s] 连接失败: %v", addr, err);
    reportStatus(RelayStatus(phase, addr, err.message()));
    deliver(*s, {nullptr, base::Errorf("relay %s: %w", addr, err)});
    return;
  }

  log("[中继 %s] 已配对, 开始 TLS 握手", addr);
  std::unique_ptr<net::TCPConn> stream = std::move(*paired);
  // The deadline bounds the handshake; both deadlines are cleared once it succeeds.
  stream->SetDeadline(base::Clock::now() + options_.relayHandshakeTimeout);
  // The sender is always the TLS server over a relay.
  auto tls = net::TLSServer(tls_, std::move(stream), a->handshakeCtx);
  if (!tls) {
    log("[中继 %s] TLS 握手失败: %v", addr, tls.error());
    if (a->Claim()) deliver(*s, {nullptr, base::Errorf("relay TLS handshake: %w", tls.error())});
    return;
  }
  (*tls)->SetReadDeadline(std::nullopt);
  (*tls)->SetWriteDeadline(std::nullopt);
  log("[中继 %s] ✅ TLS 加密已建立", addr);
  auto conn = std::make_shared<UnifiedConn>(
      std::move(*tls), isPrivateAddr(addr) ? kConnTypeLANRelay : kConnTypeRelay,
      protocol::DeviceID{}, addr);
  // An attempt replaced while handshaking closes its connection instead of delivering it.
  if (!a->Claim()) {
    (void)conn->Close();
    return;
  }
  deliver(*s, {conn, std::nullopt});
}

}  // namespace quorvale::transfer
