// LocalDiscovery: finding one sender, by its pairing code or by its identity.
// Announcements make listening senders admit this device and answer, so the
// table usually holds the sender within moments; where multicast does not
// get through, the pairing-code scan asks every host of the local /24s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/event.h"
#include "base/wait.h"
#include "discovery/json_fields.h"
#include "discovery/local_addresses.h"
#include "discovery/local_discovery.h"
#include "discovery/plain_http.h"
#include "net/ipv4.h"

namespace quorvale::discovery {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hosts .1 to .254 of each /24. Scan index i is host i % 254 + 1 of subnet i / 254, so i = 300 is
// host .47 of the second subnet.
constexpr int kHostsPerSubnet = 254;
// Used when an info answer gives port 0 or no port at all.
constexpr int kDefaultTransferPort = 23000;
constexpr const char* kInfoPath = "/api/localsend/v1/info";

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The pairing code and port of an info answer; nullopt when the answer is
// not a message (a "busy" text from a hidden device, a broken body).
struct InfoAnswer {
  std::string localCode;
  int64_t port = 0;
};
// alias and fingerprint are read only to check their type. A wrong type in any of the four known
// keys rejects the whole answer, and other keys are ignored.
std::optional<InfoAnswer> ReadInfoAnswer(std::string_view body) {
  auto obj = json_fields::ParseObject(body, "info");
  if (!obj) return std::nullopt;
  InfoAnswer a;
  std::string ignored;
  for (const auto& [key, value] : obj->items()) {
    base::Status st = base::Ok();
    if (json_fields::KeyIs(key, "alias") || json_fields::KeyIs(key, "fingerprint")) {
      st = json_fields::ReadString(value, key, &ignored);
    } else if (json_fields::KeyIs(key, "localCode")) {
      st = json_fields::ReadString(value, key, &a.localCode);
    } else if (json_fields::KeyIs(key, "port")) {
      // Bounded to the 32-bit range; a missing port leaves 0.
      st = json_fields::ReadInt(value, key, INT32_MIN, INT32_MAX, &a.port);
    }
    if (!st) return std::nullopt;
  }
  return a;
}

// The record under `key`, when it was seen less than `maxAge` before `t`
// (any age without one); null otherwise.
DevicePtr RecordSeenWithin(const std::map<std::string, DevicePtr>& index, const std::string& key,
                           std::optional<milliseconds> maxAge,
                           std::chrono::system_clock::time_point t) {
  // The age test uses >=, so a record exactly maxAge old counts as too old.
  auto it = index.find(key);
  if (it == index.end()) return nullptr;
  if (maxAge && t - it->second->LastSeen >= *maxAge) return nullptr;
  return it->second;
}

// Room for one result; later offers are dropped and never wait.
class ResultSlot {
 public:
  void Offer(DevicePtr device) {
    std::lock_guard lock(mu_);
    if (full_) return;
    full_ = true;
    value_ = std::move(device);
    ready_.Set();
  }
  // The result once offered (null for "none"), taken once.
  std::optional<DevicePtr> Take() {
    std::lock_guard lock(mu_);
    if (!full_ || taken_) return std::nullopt;
    taken_ = true;
    // Resetting the event keeps a slot that has already been taken from waking the wait again.
    ready_.Reset();
    return value_;
  }
  // A descriptor that becomes ready on Offer, so a caller can wait on it together with the
  // context.
  int fd() const { return ready_.fd(); }

 private:
  std::mutex mu_;
  bool full_ = false;
  bool taken_ = false;
  DevicePtr value_;
  base::Event ready_;
};

}  // namespace

// Prefixes come in order: socket addresses first, then private non-loopback interface addresses,
// then the extras. add keeps the first occurrence of each prefix and reports whether it was new,
// so only new prefixes are logged.
std::vector<std::string> LocalDiscovery::subnetsForDeviceScan() {
  const SubnetSources sources = subnetSources();
  const std::vector<std::string>& socketIPs = sources.socketIPs;
  const std::vector<std::string>& extras = sources.extras;
  std::vector<std::string> subnets;
  auto add = [&](const std::string& prefix) {
    if (std::find(subnets.begin(), subnets.end(), prefix) != subnets.end()) return false;
    subnets.push_back(prefix);
    return true;
  };
  // Drops 127.x and non-private addresses, and returns the normalized text.
  auto privateV4 = [](const std::string& ip) -> std::optional<std::string> {
    auto v4 = net::ParseIPv4(ip);
    if (!v4 || (*v4)[0] == 127 || !net::IsPrivateIPv4(*v4)) return std::nullopt;
    return net::IPv4String(*v4);
  };

  for (const auto& ip : socketIPs) {
    // Socket IPs only need to parse as IPv4; the private-address filter applies to interface
    // addresses alone.
    if (net::ParseIPv4(ip)) add(subnetPrefixOf(ip));
  }
  auto ifaces = ListInterfacesWith(options_);
  // If listing interfaces fails, only socket addresses and extras are scanned.
  if (ifaces) {
    for (const auto& iface : *ifaces) {
      for (const auto& addr : iface.addrs) {
        auto ip = privateV4(addr.ip);
        if (!ip) continue;
        const std::string prefix = subnetPrefixOf(*ip);
        if (add(prefix))
          log("[局域网] HTTP扫描: 从 InterfaceAddrs 添加子网 %s.x (IP: %s)", prefix, *ip);
      }
    }
    for (const auto& iface : *ifaces) {
      if (!iface.Has(net::kFlagUp) || iface.Has(net::kFlagLoopback) ||
          hasSkippedNamePrefix(iface.name)) {
        continue;
      }
      for (const auto& addr : iface.addrs) {
        auto ip = privateV4(addr.ip);
        if (!ip) continue;
        const std::string prefix = subnetPrefixOf(*ip);
        if (add(prefix)) log("[局域网] HTTP扫描: 从接口 %s 添加子网 %s.x", iface.name, prefix);
      }
    }
  }
  // Extras are appended without the IPv4 checks.
  for (const auto& extra : extras) add(extra);
  return subnets;
}

base::Result<std::string> LocalDiscovery::requestInfo(const base::ContextPtr& ctx,
                                                      const std::string& ip) {
  // The infoRequest option replaces the HTTP request entirely.
  if (options_.infoRequest) return options_.infoRequest(ctx, ip);
  // One GET of the info path per host, bounded by hostLimit; only the body is passed on.
  auto answer = PlainHTTPRequest(ctx, ip, options_.http.port, "GET", kInfoPath, "",
                                 options_.scanTiming.hostLimit);
  if (!answer) return base::Fail(answer.error());
  return std::move(answer->body);
}

base::Result<DevicePtr> LocalDiscovery::httpScanForDevice(const base::ContextPtr& ctx,
                                                          const std::string& code) {
  const std::vector<std::string> subnets = subnetsForDeviceScan();
  if (subnets.empty()) {
    log("[局域网] HTTP扫描失败: 没有可扫描的子网 (可能网络未连接)");
    return base::Fail("no subnets to scan");
  }
  log("[局域网] HTTP扫描子网: %v (每子网254个IP, 超时%v)", subnets, options_.scanTiming.hostLimit);

  // The first match ends the other workers through this context.
  auto [scanCtx, endScan] = base::WithCancel(ctx);
  const size_t total = subnets.size() * kHostsPerSubnet;
  std::atomic<size_t> next{0};
  std::mutex matchMu;
  DevicePtr match;
  {
    WorkerSet workers;
    // Workers pull indices from one atomic counter, so each host is asked once. Their number is
    // the concurrency setting, at least 1 and capped at the host total; two subnets, for example,
    // give 508 hosts.
    workers.Start(
        std::min<size_t>(static_cast<size_t>(std::max(options_.scanTiming.codeScanConcurrency, 1)),
                         total),
        [&, scanCtx = scanCtx, endScan = endScan] {
          while (!scanCtx->Done()) {
            const size_t i = next.fetch_add(1);
            if (i >= total) return;
            const std::string ip = base::Format("%s.%d", subnets[i / kHostsPerSubnet],
                                                static_cast<int>(i % kHostsPerSubnet) + 1);
            auto body = requestInfo(scanCtx, ip);
            // Failed requests, answers that are not messages, and answers carrying another code
            // are skipped silently.
            if (!body) continue;
            auto info = ReadInfoAnswer(*body);
            if (!info || info->localCode != code) continue;
            auto dev = std::make_shared<DiscoveredDevice>();
            dev->Addresses = {base::Format("tcp://%s:%d", ip,
                                           info->port != 0 ? info->port : kDefaultTransferPort)};
            dev->LocalCode = info->localCode;
            dev->LastSeen = now();
            {
              std::lock_guard lock(matchMu);
              // Only the first match is kept under matchMu; endScan then stops the other workers
              // at their next Done check.
              if (!match) match = std::move(dev);
            }
            endScan();
          }
        });
    // The workers capture locals by reference, so every worker must return before this scope ends.
    workers.Wait(nullptr);  // each request ends within its limit or with scanCtx
  }
  // Called again so the derived context also ends when no match has cancelled it.
  endScan();
  if (match) return match;
  // A canceled caller gets its context's error instead of "not found", but a match found before
  // the cancel still wins.
  if (auto err = ctx->Err()) return base::Fail(*err);
  return base::Fail("not found");
}

base::Result<DevicePtr> LocalDiscovery::FindDeviceByCode(const base::ContextPtr& ctx,
                                                         const std::string& code) {
  const ScanTiming& timing = options_.scanTiming;
  log("[局域网] 正在搜索配对码 %s ...", code);
  // Reads codeIndex_ under the shared lock; a maxAge of nullopt accepts any age.
  auto lookup = [&](std::optional<milliseconds> maxAge) {
    std::shared_lock lock(mu_);
    return RecordSeenWithin(codeIndex_, code, maxAge, now());
  };
  // A record seen within codeCacheAge ends the search before anything is sent.
  if (DevicePtr cached = lookup(timing.codeCacheAge)) {
    log("[局域网] 在缓存中找到设备");
    return cached;
  }
  auto canceled = [&]() -> base::Result<DevicePtr> {
    log("[局域网] 搜索被取消");
    return base::Fail(ctx->Err().value_or(base::ErrCanceled));
  };

  log("[局域网] 发送组播探测...");
  constexpr int kInitialAnnouncements = 3;
  // Three announcements spaced by codeInitialSpacing; WaitFor returning true means the context has
  // ended.
  for (int i = 0; i < kInitialAnnouncements; ++i) {
    (void)Announce();
    if (ctx->WaitFor(timing.codeInitialSpacing)) return canceled();
  }

  const auto start = Steady::now();
  // slot and scanTask are declared before the guard, so on return the guard cancels the scan
  // first, then scanTask's destructor runs, and slot, which the worker writes to, outlives both.
  ResultSlot slot;
  auto [scanCtx, endScan] = base::WithCancel(ctx);
  WorkerSet scanTask;
  // Ends the scan before scanTask joins it, on every way out.
  struct EndScan {
    base::CancelFunc& f;
    ~EndScan() { f(); }
  } endScanOnReturn{endScan};
  // The worker offers null when the scan fails, so the loop learns that the scan is over without a
  // match.
  scanTask.Start(1, [this, &slot, scanCtx = scanCtx, &code] {
    auto found = httpScanForDevice(scanCtx, code);
    slot.Offer(found ? *found : nullptr);
  });

  int announcements = kInitialAnnouncements;
  auto lastProgress = start;
  const auto deadline = start + timing.codeLimit;
  auto nextPoll = start + timing.codePoll;
  auto nextAnnounce = start + timing.codeAnnounce;
  // Reschedules from the previous due time, or one period after now if that time has already
  // passed. For example, with a 1 s period, due at 10 s and woken at 12.5 s, 11 s is past, so the
  // next tick is 13.5 s.
  auto advance = [](Steady::time_point& due, milliseconds period, Steady::time_point t) {
    due += period;
    if (due <= t) due = t + period;  // missed ticks are dropped
  };
  for (;;) {
    const auto wake = std::min({nextPoll, nextAnnounce, deadline});
    // Sleeps until the earliest of poll, announce and deadline, or until the context or the slot
    // becomes ready.
    base::WaitFirst({ctx->fd(), slot.fd()},
                    std::max(wake - Steady::now(), Steady::duration::zero()));
    if (ctx->Done()) return canceled();
    // Take yields a value only once, so the not-found line is logged once and the search continues
    // on multicast until the deadline.
    if (auto result = slot.Take()) {
      if (*result) {
        log("[局域网] 通过HTTP扫描找到设备! (%.2f秒)", SecondsSince(start));
        return *result;
      }
      log("[局域网] HTTP扫描未找到，继续组播...");
    }
    const auto t = Steady::now();
    if (t >= nextPoll) {
      if (DevicePtr dev = lookup(std::nullopt)) {
        log("[局域网] 通过组播找到设备! (%.2f秒)", SecondsSince(start));
        return dev;
      }
      advance(nextPoll, timing.codePoll, t);
    }
    if (t >= nextAnnounce) {
      (void)Announce();
      ++announcements;
      // Progress is checked only on announce ticks, so progress lines come at most once per
      // codeProgress.
      if (t - lastProgress >= timing.codeProgress) {
        size_t codes;
        {
          std::shared_lock lock(mu_);
          codes = codeIndex_.size();
        }
        log("[局域网] 搜索中... (%.0f秒, %d次广播, %d设备)", SecondsSince(start), announcements,
            codes);
        lastProgress = t;
      }
      advance(nextAnnounce, timing.codeAnnounce, t);
    }
    // The deadline is checked after that iteration's poll, so a record that arrives just before it
    // is still found.
    if (t >= deadline) break;
  }

  log("[局域网] 超时，未找到配对码 %s 的设备", code);
  size_t devices;
  std::vector<std::string> localIPs;
  {
    std::shared_lock lock(mu_);
    devices = devices_.size();
    for (const auto& s : sockets_) {
      if (!s.groupReceiver) localIPs.push_back(s.localIP);
    }
  }
  if (devices > 0) {
    log("[局域网] 诊断: 发现了 %d 个设备，但没有匹配配对码 %s 的", devices, code);
    log("[局域网] 可能原因: (1) 配对码输入错误 (2) 发送端已关闭或配对码已过期");
  } else {
    log("[局域网] 诊断: 未发现任何设备 (本机IP: %v)", localIPs);
    log("[局域网] 可能原因: (1) WiFi路由器开启了AP隔离/客户端隔离 (2) 防火墙阻止了UDP %d端口 (3) "
        "发送端未启动",
        kDiscoveryPort);
    if (localIPs.empty()) log("[局域网] 诊断: 没有可用的网络接口绑定");
  }
  return base::Fail(base::Errorf("device with code %s not found", code));
}

// Same pattern as FindDeviceByCode, keyed by id.String() in devices_: a cache check with
// idCacheAge, then announcements every idAnnounce until idLimit, with a table lookup right after
// each one.
base::Result<DevicePtr> LocalDiscovery::FindDevice(const base::ContextPtr& ctx,
                                                   const protocol::DeviceID& id) {
  const ScanTiming& timing = options_.scanTiming;
  const std::string key = id.String();
  auto lookup = [&](std::optional<milliseconds> maxAge) {
    std::shared_lock lock(mu_);
    return RecordSeenWithin(devices_, key, maxAge, now());
  };
  if (DevicePtr cached = lookup(timing.idCacheAge)) return cached;
  (void)Announce();
  const auto deadline = Steady::now() + timing.idLimit;
  for (;;) {
    const auto left = deadline - Steady::now();
    // The wait never exceeds the time left, and a negative remainder becomes zero, so the deadline
    // check follows promptly.
    if (ctx->WaitFor(std::min<Steady::duration>(timing.idAnnounce,
                                                std::max(left, Steady::duration::zero())))) {
      return base::Fail(ctx->Err().value_or(base::ErrCanceled));
    }
    if (Steady::now() >= deadline) return base::Fail("device not found on local network");
    (void)Announce();
    if (DevicePtr dev = lookup(std::nullopt)) return dev;
  }
}

}  // namespace quorvale::discovery
