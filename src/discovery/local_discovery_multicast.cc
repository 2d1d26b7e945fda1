// The life cycle of a LocalDiscovery object and its multicast half: Start,
// Stop, the announce loop, announcements, bursts and the goodbye.
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "discovery/failure_trace.h"
#include "discovery/local_discovery.h"

namespace quorvale::discovery {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Five failed announcements in a row block multicast sending. After that, Announce, AnnounceBurst
// and SendGoodbye return early and discovery relies on HTTP scanning.
constexpr int kBlockAfterFailures = 5;
constexpr int kGoodbyeCopies = 3;
// Sixty seconds in nanoseconds: while blocked, the skip message is logged at most once a minute.
constexpr int64_t kBlockedLogEveryNs = 60'000'000'000;

// Wall-clock milliseconds, used only to space bursts by comparing two readings.
int64_t WallMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t MsSince(Steady::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Steady::now() - start).count();
}

// The next tick of a ticker that drops the ticks it missed.
Steady::time_point NextTick(Steady::time_point due, milliseconds period, Steady::time_point now) {
  due += period;
  return due <= now ? now + period : due;
}

// One datagram to the group out of `s`: through the control handle with the
// interface index when the socket has both, else a plain send.
base::Status SendToGroup(const SocketInfo& s, const std::string& data, const net::UdpAddress& to) {
  // The interface index steers the datagram out of a chosen interface; index 0 means none, so that
  // socket uses a plain send.
  if (s.pc && s.iface.index != 0)
    return s.pc->WriteToVia(data.data(), data.size(), to, s.iface.index);
  return s.conn->WriteTo(data.data(), data.size(), to);
}

}  // namespace

LocalDiscovery::~LocalDiscovery() {
  bool running;
  {
    std::shared_lock lock(mu_);
    running = running_;
  }
  // Stop sends the goodbye and closes the sockets, so it must come before the threads are joined
  // or receive loops would never end.
  if (running) Stop();  // an object never started leaves without a word
  stopHTTPServer();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMu_);
    // Taken under threadsMu_ and joined outside it. startThread refuses new threads once stopping,
    // so none are added after the swap.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  // The pool is shut down last because Stop and the loops may still have posted scans or goodbye
  // jobs to it.
  pool_.Shutdown();
}

// False before a stop context exists, so a never-started object is not treated as stopping.
bool LocalDiscovery::stopping() const { return stopCtx_ && stopCtx_->Done(); }

bool LocalDiscovery::isRunning() const {
  std::shared_lock lock(mu_);
  return running_ && !stopping();
}

void LocalDiscovery::startThread(std::function<void()> body) {
  std::lock_guard lock(threadsMu_);
  // Once stopping, the destructor may already have taken the list to join;
  // a thread added now would never be joined.
  if (stopping()) return;
  // A thread that cannot be created is logged and skipped; Start still reports success.
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    log("[局域网] 无法启动后台线程: %s", e.what());
  }
}

void LocalDiscovery::startReceiveTasks(const std::vector<SocketInfo>& sockets) {
  for (const SocketInfo& s : sockets) {
    // Each socket gets its own receive thread, and s is copied into the lambda.
    startThread([this, s] { receiveLoopWithRestart(s, 0); });
  }
}

base::Status LocalDiscovery::Start() {
  {
    std::unique_lock lock(mu_);
    // A second Start while running does nothing and reports success.
    if (running_) return base::Ok();
    // An object that was stopped is not started again: its stop signal has
    // fired and its loops would end at once.
    if (stopping()) return base::Fail("discovery already stopped");
    running_ = true;
  }
  logNetworkInterfaces();
  auto bound = bindSockets(BindPass{});
  if (!bound) return base::Fail(bound.error());
  const size_t interfaces = interfaceSocketCount(*bound);
  if (interfaces == 0) {
    // No interface socket was bound, so every bound socket is closed again and the start fails.
    for (const SocketInfo& s : *bound) s.conn->Close();
    return base::Fail("failed to bind any socket");
  }
  bool sender = false;
  {
    std::unique_lock lock(mu_);
    // Stop ran while the sockets were being bound: the fresh sockets are closed and the start ends
    // quietly.
    if (!running_) {  // stopped while binding
      lock.unlock();
      for (const SocketInfo& s : *bound) s.conn->Close();
      return base::Ok();
    }
    sockets_ = *bound;
    // lastIP_ is seeded from the first socket only if nothing set it before.
    if (lastIP_.empty()) lastIP_ = sockets_.front().localIP;
    sender = senderMode_;
  }
  log("[局域网] 发现服务已启动 (模式: %s, 配对码: %s)", sender ? "发送端" : "接收端", LocalCode());
  log("[局域网] UDP端口: %d, 组播地址: %s", options_.udpPort, options_.multicastGroup);
  log("[局域网] 已绑定 %d 个网络接口", interfaces);
  // Started before the loops; a bind failure here is kept by the server side and does not fail
  // Start.
  startHTTPServer();
  std::vector<SocketInfo> listed;
  {
    std::shared_lock lock(mu_);
    if (!running_) return base::Ok();
    listed = sockets_;
  }
  // Outside the lock: a thread that cannot be made is logged, and logging
  // takes the lock. A Stop in between closes these sockets, and their tasks
  // end at their first read (or are not started at all once stopping).
  startReceiveTasks(listed);
  startThread([this] { announceLoop(); });
  startThread([this] { cleanupLoop(); });
  return base::Ok();
}

void LocalDiscovery::Stop() {
  bool running;
  {
    std::shared_lock lock(mu_);
    running = running_;
  }
  log("[局域网] Stop() 被调用 (running=%v)", running);
  if (running) {
    // The stop signal goes first, once no announcement or reply is being
    // sent: one between two goodbye copies would bring this device back.
    {
      // The exclusive lock waits until every announcement or reply holding the shared lock has
      // finished. Once the cancel is done, those senders see stopping() and send nothing more.
      std::unique_lock leaving(leaveMu_);
      if (stopCancel_) stopCancel_();
    }
    SendGoodbye();
  }
  stopHTTPServer();
  std::vector<SocketInfo> closing;
  {
    std::unique_lock lock(mu_);
    // Only the first Stop gets past this point; later calls have already sent no goodbye because
    // running was false.
    if (!running_) return;
    running_ = false;
    if (stopCancel_) stopCancel_();
    closing.swap(sockets_);
  }
  // Closing the sockets outside the lock ends the receive loops at their next read.
  for (const SocketInfo& s : closing) s.conn->Close();
}

// Counts of sent announcements and received datagrams, in that order.
std::pair<uint64_t, uint64_t> LocalDiscovery::UDPStats() const {
  return {udpTxCount_.load(), udpRxCount_.load()};
}

base::Status LocalDiscovery::Announce() {
  auto started = Steady::now();
  // Hidden, or leaving (the goodbye is on its way): nothing to announce.
  if (hidden_.load() || stopping()) return base::Ok();
  if (multicastTxBlocked_.load()) {
    int64_t now = WallNs();
    int64_t last = multicastLogSuppress_.load();
    // The compare-exchange lets only one concurrent caller win a given minute, so the message is
    // not logged twice.
    if (now - last >= kBlockedLogEveryNs &&
        multicastLogSuppress_.compare_exchange_strong(last, now)) {
      log("[局域网] 组播出站已阻断(跳过 Announce); iOS 需要 multicast entitlement, 当前依赖 HTTP "
          "扫描/注册发现, 功能正常");
    }
    return base::Ok();
  }
  std::string data = EncodeMulticastMessage(buildMulticastMessage(true));

  // Sockets that only receive the group are never used for sending.
  auto senders = [this] {
    std::vector<SocketInfo> out;
    for (SocketInfo& s : Sockets()) {
      if (!s.groupReceiver) out.push_back(std::move(s));
    }
    return out;
  };
  std::vector<SocketInfo> sockets = senders();
  if (sockets.empty()) {
    // Before Start and after Stop there is nothing to recover.
    if (isRunning()) {
      if (auto ip = discoverLocalIP()) {
        log("[局域网] Announce: socket 为空, 尝试自动恢复绑定 (IP=%v)", *ip);
        rebindSockets(*ip);
        sockets = senders();
      }
    }
    if (sockets.empty()) {
      log("[局域网] Announce 失败: 无可用 socket (恢复失败)");
      return base::Fail("no sockets available");
    }
  }

  const net::UdpAddress group{options_.multicastGroup, options_.udpPort};
  // Read before sending: once five failures are counted, per-socket errors stop being logged.
  const int streak = multicastTxFailStreak_.load();
  // Held across every send, so Stop's exclusive lock cannot cancel between two of them; stopping
  // is checked again once it is held.
  std::shared_lock sending(leaveMu_);
  if (stopping()) return base::Ok();
  auto writeStart = Steady::now();
  std::vector<std::string> sent;
  std::optional<base::Error> lastErr;
  for (const SocketInfo& s : sockets) {
    auto st = SendToGroup(s, data, group);
    if (st) {
      sent.push_back(s.iface.name);
      continue;
    }
    lastErr = st.error();
    if (streak >= kBlockAfterFailures) continue;
    if (s.pc && s.iface.index != 0) {
      log("[局域网] Announce pc.WriteTo 失败 (iface=%s idx=%d): %v", s.iface.name, s.iface.index,
          st.error());
    } else {
      log("[局域网] Announce WriteToUDP 失败 (iface=%s): %v", s.iface.name, st.error());
    }
  }
  int64_t writeMs = MsSince(writeStart);
  sending.unlock();

  if (lastErr) {
    // fetch_add returns the old count: 0 means this is the first failure, which posts an immediate
    // HTTP scan, and 4 means the fifth, which sets the block.
    int before = multicastTxFailStreak_.fetch_add(1);
    if (before == 0) {
      log("[局域网] Announce 首次失败, 立即 fallback HTTP 扫描 (不等用户点刷新)");
      pool_.Post([this] { TriggerHTTPScan(true); });
    }
    if (before == kBlockAfterFailures - 1) {
      bool expected = false;
      // Only one caller flips the flag and logs entering the blocked state.
      if (multicastTxBlocked_.compare_exchange_strong(expected, true)) {
        log("[局域网] Announce 连续 %d 次失败, 进入组播阻断态; 后续仅通过 HTTP 扫描/注册发现对端",
            kBlockAfterFailures);
      }
    }
    return base::Fail(*lastErr);
  }
  // Any fully successful round resets the streak, so only failures in a row count.
  multicastTxFailStreak_.store(0);
  uint64_t count = udpTxCount_.fetch_add(1) + 1;
  int64_t totalMs = MsSince(started);
  // Logged when the round took more than 5 ms or on every 30th announcement.
  if (totalMs > 5 || count % 30 == 0) {
    log("[广播] TX → %s  (%d bytes, ifaces=%v total=%dms write=%dms tx_total=%d)", group.String(),
        data.size(), sent, totalMs, writeMs, count);
  }
  return base::Ok();
}

void LocalDiscovery::AnnounceBurst() {
  if (multicastTxBlocked_.load()) return;
  const int64_t now = WallMs();
  const int64_t spacing = options_.timing.burstMinSpacing.count();
  int64_t last = lastBurstMs_.load();
  // Retried on a lost race with a fresh last. Example with spacing 2000: last 10000 and now 11500
  // return with no burst, while now 12000 starts one.
  do {
    if (now - last < spacing) return;
  } while (!lastBurstMs_.compare_exchange_weak(last, now));
  log("[局域网] AnnounceBurst 开始 (busy=%v, code=%s)", hidden_.load(), LocalCode());
  pool_.Post([this] {
    int n = 0;
    for (milliseconds wait : options_.timing.burstSteps) {
      // WaitFor returns true once stopped, ending the burst; a block set midway ends it too.
      if (stopCtx_->WaitFor(wait) || multicastTxBlocked_.load()) return;
      ++n;
      if (auto st = Announce(); !st) log("[局域网] AnnounceBurst 第 %d 次失败: %v", n, st.error());
    }
    if (!multicastTxBlocked_.load()) log("[局域网] AnnounceBurst 完成 (3 次)");
  });
}

void LocalDiscovery::SendGoodbye() {
  // While multicast is blocked no goodbye is sent at all, neither UDP nor HTTP.
  if (multicastTxBlocked_.load()) return;
  MulticastMessage bye;
  bye.Type = "goodbye";
  bye.Fingerprint = fingerprint_;
  bye.Busy = true;
  const std::string body = EncodeMulticastMessage(bye);
  const net::UdpAddress group{options_.multicastGroup, options_.udpPort};
  for (int i = 0; i < kGoodbyeCopies; ++i) {
    if (i > 0) std::this_thread::sleep_for(options_.timing.goodbyeSpacing);
    // The sockets are fetched afresh for each copy, and receive-only sockets are skipped.
    for (const SocketInfo& s : Sockets()) {
      if (!s.groupReceiver) (void)SendToGroup(s, body, group);
    }
  }
  log("[局域网] 已发送 UDP goodbye 多播 × 3");
  // The httpGoodbye hook, when set, replaces the broadcast to known devices' IPs.
  if (options_.httpGoodbye) {
    options_.httpGoodbye(*this, body);
  } else {
    httpBroadcastGoodbye(body);
  }
}

void LocalDiscovery::announceLoop() {
  for (;;) {
    try {
      runAnnounceLoop();
      return;
    } catch (...) {
      announceLoopAlive_.store(false);
      log("[局域网] announceLoop panic, 重新启动: %s", DescribeFailure(std::current_exception()));
    }
    if (stopping()) return;
  }
}

void LocalDiscovery::runAnnounceLoop() {
  announceLoopAlive_.store(true);
  // Clears the alive flag however the run ends, by return or by exception.
  struct Alive {
    std::atomic<bool>& flag;
    ~Alive() { flag.store(false); }
  } alive{announceLoopAlive_};
  const DiscoveryTiming& timing = options_.timing;

  // The initial announcements are sent one after each wait; a stop during a wait ends the loop.
  for (milliseconds wait : timing.initialAnnounce) {
    if (stopCtx_->WaitFor(wait)) return;
    (void)Announce();
  }
  bool sender;
  {
    std::shared_lock lock(mu_);
    sender = senderMode_;
  }
  // The mode is read once per run, so a later mode change applies only after a restart.
  const milliseconds period = sender ? timing.senderPeriod : timing.receiverPeriod;
  auto now = Steady::now();
  auto nextAnnounce = now + period;
  auto nextCheck = now + timing.networkCheckPeriod;
  for (;;) {
    // A pending rescan request is consumed and run on the pool, not on this thread.
    if (rescanPending_.exchange(false)) pool_.Post([this] { TriggerHTTPScan(true); });
    auto wake = std::min(nextAnnounce, nextCheck);
    // Sleeps until the earlier deadline, clamped at zero when it has already passed; a stop wakes
    // it and ends the loop.
    if (stopCtx_->WaitFor(std::max(wake - Steady::now(), Steady::duration::zero()))) return;
    now = Steady::now();
    if (now >= nextCheck) {
      if (options_.networkCheck) {
        options_.networkCheck(*this);
      } else {
        checkNetworkChange();
      }
      // The next tick is computed from a fresh now, since the network check itself may take a
      // while.
      nextCheck = NextTick(nextCheck, timing.networkCheckPeriod, Steady::now());
    }
    if (now >= nextAnnounce) {
      (void)Announce();
      nextAnnounce = NextTick(nextAnnounce, period, Steady::now());
    }
  }
}

}  // namespace quorvale::discovery
