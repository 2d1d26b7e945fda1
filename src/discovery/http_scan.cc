// LocalDiscovery: the register scan. Triggers with their soft and forced
// rules, the long-tail rescans, the scan delegated to the embedding
// application and the scan run in this process, whose probes every peer of
// the local /24 subnets answers by admitting this device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "discovery/local_discovery.h"
#include "net/ipv4.h"

namespace quorvale::discovery {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int kHostsPerSubnet = 254;

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void LocalDiscovery::TriggerHTTPScan(bool force) {
  if (options_.scan) {
    options_.scan(*this, force);
    return;
  }
  // A soft trigger is dropped once any triggered scan has finished in this session. That includes
  // a scan skipped because the device was hidden, since runTriggeredScan sets the flag either way.
  if (!force && httpScannedOnce_.load()) {
    log("[HTTP扫描] 软触发跳过 (本会话已扫过一次)");
    return;
  }
  if (force) {
    // The spacing is measured with now() rather than the steady clock, so a clock driven by the
    // caller (as the tests do) decides when forced triggers are far enough apart.
    const int64_t nowMs = duration_cast<milliseconds>(now().time_since_epoch()).count();
    int64_t last = lastForceHTTPScanMs_.load();
    // The compare-exchange loop stores this trigger's time only if no other forced trigger changed
    // it in between; a stored zero means none was accepted yet. With 20 s spacing, a trigger 10 s
    // after an accepted one is skipped. One at 21 s is stamped even when it then loses to a
    // running scan, so the next spacing counts from 21 s.
    do {
      if (last != 0 && nowMs - last < options_.scanTiming.forcedSpacing.count()) {
        log("[HTTP扫描] force 触发节流跳过 (距上次 %dms, 阈值 20s)", nowMs - last);
        return;
      }
    } while (!lastForceHTTPScanMs_.compare_exchange_weak(last, nowMs));
  }
  // The running flag is claimed before the thread starts, and released if it cannot start, so a
  // failed start does not block every later trigger.
  bool idle = false;
  if (!httpScanRunning_.compare_exchange_strong(idle, true)) {
    log("[HTTP扫描] TriggerHTTPScan 跳过(已在运行)");
    return;
  }
  log("[HTTP扫描] TriggerHTTPScan 触发 (force=%v), 并行启动广播+HTTP 扫描 (P0 后不再等 1.5s)",
      force);
  if (!scanThreads_.Run([this, force] { runTriggeredScan(force); }, stopCancel_)) {
    log("[HTTP扫描] 无法启动扫描线程");
    httpScanRunning_.store(false);
  }
}

// Runs on a scan thread: an announcement burst first, then the scan unless hidden. A forced scan
// then stays on this thread through the long-tail rescans; the flag is released before them so
// each rescan can claim it again.
void LocalDiscovery::runTriggeredScan(bool force) {
  AnnounceBurst();
  if (!hidden_.load()) {
    httpScanQuick(force);
    httpScanRunning_.store(false);
    if (force) scheduleHTTPScanRetry();
  }
  httpScannedOnce_.store(true);
  httpScanRunning_.store(false);
}

// Waits each configured delay in turn, one after the other, and stops on shutdown or when hidden.
// The series also ends as soon as the table holds any device whose loss has not been reported, so
// rescans only run while no live device is known. A step that finds another scan running is
// skipped, but later steps still come.
void LocalDiscovery::scheduleHTTPScanRetry() {
  int step = 0;
  for (milliseconds delay : options_.scanTiming.rescanDelays) {
    ++step;
    if (stopCtx_->WaitFor(delay) || hidden_.load()) return;
    {
      std::shared_lock lock(mu_);
      for (const auto& [fp, d] : devices_) {
        if (!d->lostNotified) return;
      }
    }
    bool idle = false;
    if (!httpScanRunning_.compare_exchange_strong(idle, true)) {
      log("[HTTP扫描] P3-α 重扫 #%d 跳过 (已有扫描在跑, 等下次)", step);
      continue;
    }
    log("[HTTP扫描] P3-α 长尾重扫 #%d (距首扫 %v, devices=0)", step, delay);
    httpScanQuick(true);
    httpScanRunning_.store(false);
  }
}

void LocalDiscovery::httpScanQuick(bool force) {
  if (hidden_.load()) return;
  const std::vector<std::string> subnets = collectSubnets();
  if (subnets.empty()) {
    log("[HTTP扫描] 无可用子网, 跳过");
    return;
  }
  // The delegate is copied under the shared lock and called after it is released, so the callback
  // never runs while mu_ is held.
  ScanRequestCallback delegate;
  {
    std::shared_lock lock(mu_);
    delegate = onScanRequest_;
  }
  if (delegate) {
    // Encoding a message of this device cannot fail, so there is no
    // fallback to the scan in this process here.
    const std::string body = EncodeMulticastMessage(buildMulticastMessage(false));
    log("[HTTP扫描] 委托 Dart Isolate 扫描 subnets=%v port=%d (force=%v)", subnets,
        options_.http.port, force);
    delegate(subnets, body, options_.http.port);
    return;
  }
  // Forced scans run with forcedConcurrency, soft ones with softConcurrency.
  httpScanInProcess(
      subnets, force ? options_.scanTiming.forcedConcurrency : options_.scanTiming.softConcurrency);
}

// A configured probe hook replaces the real HTTP probe; otherwise each host gets hostLimit as its
// time limit.
bool LocalDiscovery::probeForScan(const std::string& ip) {
  if (options_.scanProbe) return options_.scanProbe(*this, ip);
  return httpProbeIP(ip, options_.scanTiming.hostLimit);
}

void LocalDiscovery::httpScanInProcess(const std::vector<std::string>& subnets, int concurrency) {
  log("[HTTP扫描] 开始扫描子网 (进程内, 可能卡 UI): %v (hidden=%v, concurrency=%d)", subnets,
      hidden_.load(), concurrency);
  const auto started = std::chrono::steady_clock::now();
  const size_t total = subnets.size() * kHostsPerSubnet;

  // A fixed set of workers takes the hosts in order from one counter; the
  // workers are the semaphore's slots.
  struct Progress {
    std::atomic<size_t> next{0};
    std::atomic<int> found{0};
  };
  // Progress and the subnet list are owned by the workers' closure, so workers kept after a stop
  // still have valid state once this function returns.
  auto progress = std::make_shared<Progress>();
  auto workers = std::make_unique<WorkerSet>();
  // Worker count is min(max(concurrency, 1), total): one subnet at concurrency 50 gives 50 workers
  // over 254 hosts, and a concurrency of 0 still gives one worker.
  workers->Start(std::min<size_t>(static_cast<size_t>(std::max(concurrency, 1)), total),
                 [this, progress, subnets, total] {
                   for (;;) {
                     if (stopping()) return;
                     // fetch_add hands each index to exactly one worker, so no host is probed
                     // twice within a scan.
                     const size_t i = progress->next.fetch_add(1);
                     if (i >= total) return;
                     const std::string ip = base::Format("%s.%d", subnets[i / kHostsPerSubnet],
                                                         static_cast<int>(i % kHostsPerSubnet) + 1);
                     if (probeForScan(ip)) progress->found.fetch_add(1);
                   }
                 });
  // On a stop, the workers are handed to scanThreads_ to finish rather than waited for here, and
  // no summary is logged.
  if (!workers->Wait(stopCtx_)) {
    // Stopped: the probes under way end on their own limit.
    scanThreads_.Keep(std::move(workers));
    return;
  }
  log("[HTTP扫描] (进程内) %d个子网 %d个IP, 发现 %d 台设备, 耗时 %dms", subnets.size(), total,
      progress->found.load(), MsSince(started));
}

// Handles one answer gathered by the embedding application's delegated scan. It returns true only
// when processDiscoveredMessage accepts the answer. Undecodable answers, answers without a
// fingerprint and this device's own answer all give false.
bool LocalDiscovery::ProcessDiscoveredFromDart(const std::string& answerJSON,
                                               const std::string& ip) {
  auto msg = DecodeMulticastMessage(answerJSON);
  if (!msg) {
    log("[HTTP扫描] ProcessDiscoveredFromDart 解析 MulticastMessage 失败: %v", msg.error());
    return false;
  }
  if (msg->Fingerprint.empty() || msg->Fingerprint == fingerprint_) return false;
  const auto v4 = net::ParseIPv4(ip);
  // An address that parses as IPv4 is rewritten in its canonical form; anything else is kept as
  // given.
  const std::string remote = v4 ? net::IPv4String(*v4) : ip;
  if (!processDiscoveredMessage(*msg, remote, std::nullopt, nullptr, "HTTP-dart")) return false;
  log("[HTTP扫描] Dart Isolate 扫到设备: %s (%s) alias=%s", msg->Fingerprint.substr(0, 8), remote,
      msg->Alias);
  return true;
}

}  // namespace quorvale::discovery
