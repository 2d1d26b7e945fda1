// The LocalDiscovery object's identity, settings, callbacks, device table,
// admission of received messages and expiry of silent devices.
#include "discovery/local_discovery.h"

#include <unistd.h>

#include <algorithm>

#include "debug/broadcast.h"
#include "discovery/failure_trace.h"
#include "localcode/code.h"

namespace quorvale::discovery {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The alias sent in place of an empty one, so that an announcement never carries a blank name.
constexpr const char* kDefaultAlias = "Quorvale";
constexpr const char* kProtocolVersion = "1.0";
constexpr const char* kDeviceModel = "QV";
constexpr const char* kMobileMarker = "/system/build.prop";
// Failed probes in a row after which a device is lost.
constexpr int kLostAfterFailedProbes = 2;
// Every this many cleanup ticks the table is logged.
constexpr int64_t kHeartbeatTicks = 10;

// First 8 characters of a fingerprint, "-" for none.
std::string ShortFP(const std::string& fp) { return fp.empty() ? "-" : fp.substr(0, 8); }

// A negative result means `then` lies after `now`. That can happen with an injected clock or a
// record stamped between two reads.
int64_t AgeMs(std::chrono::system_clock::time_point now,
              std::chrono::system_clock::time_point then) {
  return duration_cast<milliseconds>(now - then).count();
}

// "file:line" of the caller, the file's base name only; "<no callers>" when
// the compiler could not say.
std::string CallerChain(std::string_view file, int line) {
  if (file.empty() || line <= 0) return "<no callers>";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return base::Format("%s:%d", file, line);
}

// Removes the code's index entry when it belongs to the device `fingerprint`
// (another device may have taken the same code since).
void EraseCode(std::map<std::string, DevicePtr>& codeIndex, const std::string& code,
               const std::string& fingerprint) {
  // An empty code was never indexed: processDiscoveredMessage and ImportDevices only add non-empty
  // codes.
  if (code.empty()) return;
  auto it = codeIndex.find(code);
  // The fingerprint check keeps a newer holder of the same code indexed. Removing the entry by
  // code alone would make another device unfindable by its pairing code.
  if (it != codeIndex.end() && it->second->Fingerprint == fingerprint) codeIndex.erase(it);
}

}  // namespace

LocalDiscovery::LocalDiscovery(const protocol::DeviceID& deviceID, int listenPort,
                               DiscoveryOptions options)
    : deviceID_(deviceID),
      fingerprint_(deviceID.String()),
      options_(std::move(options)),
      listenPort_(listenPort),
      localCode_(localcode::Generate()),
      pool_(options_.poolWorkers, options_.poolCapacity) {
  // The stop context hangs off the background context. The loops wait on it, and cancelling it
  // ends them.
  std::tie(stopCtx_, stopCancel_) = base::WithCancel(base::Background());
}

std::unique_ptr<LocalDiscovery> NewLocalDiscovery(const protocol::DeviceID& deviceID,
                                                  int listenPort, DiscoveryOptions options) {
  return std::make_unique<LocalDiscovery>(deviceID, listenPort, std::move(options));
}

// --- logging and time ---

void LocalDiscovery::logLine(const std::string& text) {
  // A caller's text that already starts with two spaces is kept as is. Anything else is indented
  // here, so each line in the callback and the debug log starts the same way.
  std::string line = text.starts_with("  ") ? text : "  " + text;
  LogCallback cb;
  {
    std::shared_lock lock(mu_);
    // The callback is copied under the shared lock and called outside it. A callback that calls
    // back into the object cannot deadlock on mu_.
    cb = onLog_;
  }
  if (cb) cb(line);
  debug::Log(line);
}

std::chrono::system_clock::time_point LocalDiscovery::now() const {
  // Every LastSeen stamp and every age in the logs comes from here, so a test clock moves expiry
  // and the log ages together.
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// --- identity, role and settings ---

void LocalDiscovery::SetSenderMode(bool sender) {
  std::unique_lock lock(mu_);
  senderMode_ = sender;
}

void LocalDiscovery::SetPort(int port) {
  std::unique_lock lock(mu_);
  listenPort_ = port;
}

int LocalDiscovery::Port() const {
  std::shared_lock lock(mu_);
  return listenPort_;
}

void LocalDiscovery::SetLocalCode(const std::string& code) {
  std::lock_guard lock(localCodeMu_);
  localCode_ = code;
}

std::string LocalDiscovery::LocalCode() const {
  std::lock_guard lock(localCodeMu_);
  return localCode_;
}

void LocalDiscovery::SetAlias(const std::string& alias) {
  std::string old;
  bool running;
  {
    std::unique_lock lock(mu_);
    old = alias_;
    alias_ = alias;
    running = running_;
  }
  // An unchanged alias, or an object that is not running, only stores the value. Otherwise a fresh
  // announcement goes out at once rather than waiting for the next period.
  if (alias == old || !running) return;
  log("[局域网] 昵称变更: %q → %q, 立即广播", old, alias);
  (void)Announce();  // its failures are logged where they happen
}

std::string LocalDiscovery::GetAlias() const {
  std::shared_lock lock(mu_);
  return alias_;
}

void LocalDiscovery::SetFileInfo(int64_t files, int64_t size) {
  std::unique_lock lock(mu_);
  totalFiles_ = files;
  totalSize_ = size;
}

void LocalDiscovery::ResetSenderState() {
  std::unique_lock lock(mu_);
  senderMode_ = false;
  // localCodeMu_ is a separate mutex, so taking it while mu_ is held does not self-deadlock.
  // buildMulticastMessage reads the code before taking mu_.
  SetLocalCode("");
  listenPort_ = 0;
  totalFiles_ = 0;
  totalSize_ = 0;
}

void LocalDiscovery::SetHidden(bool hidden, const char* callerFile, int callerLine) {
  // exchange returns the previous value, so two concurrent calls see one transition between them,
  // not two.
  const bool old = hidden_.exchange(hidden);
  log("[局域网] SetHidden(%v) 旧值=%v 调用链: %s", hidden, old,
      CallerChain(callerFile ? callerFile : "", callerLine));
  if (hidden && !old) {
    log("[局域网] 设备已隐藏 (传输中不被发现)");
    // The goodbye goes to the task pool so the caller does not wait for sends. It is queued only
    // on the false→true transition; a full queue drops it with a log line.
    if (!pool_.Post([this] { SendGoodbye(); })) {
      log("[局域网] 后台 goodbye 未能排队 (任务队列已满)");
    }
  } else if (!hidden && old) {
    log("[局域网] 设备已恢复可见");
  }
}

void LocalDiscovery::SetHiddenQuiet(bool hidden) {
  // Same flag as SetHidden, but no goodbye is sent and nothing is logged when the value does not
  // change.
  const bool old = hidden_.exchange(hidden);
  if (old != hidden) log("[局域网] SetHiddenQuiet(%v) 旧值=%v", hidden, old);
}

bool LocalDiscovery::IsHidden() const { return hidden_.load(); }

bool LocalDiscovery::IsHealthy() const {
  {
    std::shared_lock lock(mu_);
    // With no bound sockets the object is unhealthy, whatever the loop flags say.
    if (sockets_.empty()) return false;
  }
  // All three flags must hold: the HTTP endpoint started, and both background loops are inside
  // their run bodies.
  return httpServerUp_.load() && announceLoopAlive_.load() && cleanupLoopAlive_.load();
}

// --- callbacks ---

void LocalDiscovery::SetDeviceFoundCallback(DeviceCallback cb) {
  std::vector<DevicePtr> known;
  {
    std::unique_lock lock(mu_);
    onDeviceFound_ = cb;
    // An empty callback clears the slot and replays nothing.
    if (!cb) return;
    known.reserve(devices_.size());
    for (const auto& [fp, d] : devices_) known.push_back(d);
  }
  // The new callback sees every device already known, outside the lock, so a late subscriber
  // misses nobody.
  for (const auto& d : known) cb(d);
}

void LocalDiscovery::SetDeviceLostCallback(DeviceCallback cb) {
  std::unique_lock lock(mu_);
  onDeviceLost_ = std::move(cb);
}

void LocalDiscovery::SetInviteReceivedCallback(InviteCallback cb) {
  std::unique_lock lock(mu_);
  onInviteReceived_ = std::move(cb);
}

LocalDiscovery::InviteCallback LocalDiscovery::GetInviteReceivedCallback() const {
  std::shared_lock lock(mu_);
  return onInviteReceived_;
}

void LocalDiscovery::SetLogCallback(LogCallback cb) {
  std::unique_lock lock(mu_);
  onLog_ = std::move(cb);
}

void LocalDiscovery::SetScanRequestCallback(ScanRequestCallback cb) {
  std::unique_lock lock(mu_);
  onScanRequest_ = std::move(cb);
}

// --- device table ---

std::vector<DevicePtr> LocalDiscovery::GetDevices() const {
  std::shared_lock lock(mu_);
  std::vector<DevicePtr> out;
  out.reserve(devices_.size());
  for (const auto& [fp, d] : devices_) out.push_back(d);
  return out;
}

DevicePtr LocalDiscovery::GetDevice(const std::string& fingerprint) const {
  const auto t = now();
  std::shared_lock lock(mu_);
  auto it = devices_.find(fingerprint);
  // Entries past lostTimeout count as absent here, though they stay in the table. With the default
  // 2500 ms, a record last seen 3000 ms ago returns null, yet GetDeviceCached still returns it.
  if (it == devices_.end() || t - it->second->LastSeen > options_.timing.lostTimeout) {
    return nullptr;
  }
  return it->second;
}

DevicePtr LocalDiscovery::GetDeviceCached(const std::string& fingerprint) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(fingerprint);
  return it == devices_.end() ? nullptr : it->second;
}

void LocalDiscovery::ImportDevices(const std::vector<DevicePtr>& devices) {
  const auto t = now();
  std::unique_lock lock(mu_);
  for (const auto& d : devices) {
    if (!d || d->Fingerprint == fingerprint_) continue;
    // The stamp is written on the caller's record even when that fingerprint is already present.
    // The existing table entry is then kept, not replaced.
    d->LastSeen = t;
    if (devices_.contains(d->Fingerprint)) continue;
    devices_[d->Fingerprint] = d;
    // Imported records without a code are reachable by fingerprint only.
    if (!d->LocalCode.empty()) codeIndex_[d->LocalCode] = d;
  }
}

void LocalDiscovery::ClearDevices() {
  {
    std::unique_lock lock(mu_);
    devices_.clear();
    codeIndex_.clear();
  }
  log("[局域网] 设备缓存已清空");
}

MulticastMessage LocalDiscovery::buildMulticastMessage(bool announce) {
  MulticastMessage m;
  int64_t files, size;
  int port;
  std::vector<std::string> extras;
  std::string overrideIP;
  // The code is read before mu_ is taken, so this path never holds mu_ while it waits on
  // localCodeMu_.
  const std::string code = LocalCode();
  {
    std::shared_lock lock(mu_);
    m.Alias = alias_.empty() ? kDefaultAlias : alias_;
    files = totalFiles_;
    size = totalSize_;
    port = listenPort_;
    // Extra subnets and the override address matter only for a message that carries addresses.
    // Without a code they are not copied.
    if (!code.empty()) {
      extras = extraSubnets_;
      overrideIP = localOverrideIP_;
    }
  }
  m.Version = kProtocolVersion;
  m.DeviceModel = kDeviceModel;
  // An injected fileExists replaces the file-system check. A test can then choose "mobile" or
  // "desktop" on any machine.
  const bool mobile =
      options_.fileExists ? options_.fileExists(kMobileMarker) : ::access(kMobileMarker, F_OK) == 0;
  m.DeviceType = mobile ? "mobile" : "desktop";
  m.Fingerprint = fingerprint_;
  m.Protocol = "https";
  m.Announce = announce;
  // A hidden object announces itself as busy. Receivers of such a message drop it from their
  // tables, as processDiscoveredMessage does.
  m.Busy = hidden_.load();
  // A message without a pairing code carries identity only: no addresses, port or file totals.
  if (code.empty()) return m;

  std::vector<std::string> cached = getCachedLocalAddresses(extras);
  if (!overrideIP.empty()) {
    const std::string first = base::Format("tcp://%s:%d", overrideIP, port);
    m.Addresses.push_back(first);
    std::copy_if(cached.begin(), cached.end(), std::back_inserter(m.Addresses),
                 [&](const std::string& a) { return a != first; });
  } else {
    m.Addresses = std::move(cached);
  }
  m.LocalCode = code;
  m.Port = port;
  m.TotalFiles = files;
  m.TotalSize = size;
  return m;
}

bool LocalDiscovery::processDiscoveredMessage(const MulticastMessage& msg, const std::string& ip,
                                              const std::optional<net::UdpAddress>& udpFrom,
                                              const std::shared_ptr<net::UdpSocket>& socket,
                                              const std::string& label) {
  // A message without a fingerprint names no device that could be verified
  // or dialled; it never enters the table.
  if (msg.Fingerprint.empty() || msg.Fingerprint == fingerprint_) return false;

  const auto t = now();
  auto rec = std::make_shared<DiscoveredDevice>();
  rec->DeviceID = DeviceIDFromFingerprint(msg.Fingerprint);
  rec->Addresses = msg.Addresses;
  if (rec->Addresses.empty()) {
    rec->Addresses.push_back(
        base::Format("tcp://%s:%d", ip, msg.Port != 0 ? msg.Port : kDiscoveryPort));
  }
  rec->LocalCode = msg.LocalCode;
  rec->LastSeen = t;
  rec->Alias = msg.Alias;
  rec->TotalFiles = msg.TotalFiles;
  rec->TotalSize = msg.TotalSize;
  rec->DeviceType = msg.DeviceType;
  rec->Fingerprint = msg.Fingerprint;
  rec->RemoteIP = ip;
  rec->RemoteAddr = udpFrom;
  rec->RemoteSocket = socket;

  // A busy peer is removed from both indexes and reported lost, and the message never admits it. A
  // busy message from an unknown peer does nothing.
  if (msg.Busy) {
    DevicePtr removed;
    DeviceCallback lost;
    {
      std::unique_lock lock(mu_);
      if (auto it = devices_.find(msg.Fingerprint); it != devices_.end()) {
        removed = it->second;
        devices_.erase(it);
        EraseCode(codeIndex_, removed->LocalCode, removed->Fingerprint);
      }
      lost = onDeviceLost_;
    }
    if (removed && lost) lost(removed);
    return false;
  }

  DevicePtr old;
  bool changed = false;
  bool oldLost = false;
  int64_t oldAgeMs = -1;
  int oldFail = 0;
  DeviceCallback found;
  {
    std::unique_lock lock(mu_);
    if (auto it = devices_.find(msg.Fingerprint); it != devices_.end()) {
      old = it->second;
      // A device once heard by UDP stays invitable by UDP.
      if (!rec->RemoteAddr && old->RemoteAddr) {
        // An HTTP message carries no UDP source. Keeping the old one preserves the route
        // SendInviteTo needs.
        rec->RemoteAddr = old->RemoteAddr;
        rec->RemoteSocket = old->RemoteSocket;
      }
      // Only alias and file totals count as a change. New addresses or a new code replace the
      // record silently.
      changed = old->Alias != msg.Alias || old->TotalFiles != msg.TotalFiles ||
                old->TotalSize != msg.TotalSize;
      oldLost = old->lostNotified;
      oldAgeMs = AgeMs(t, old->LastSeen);
      oldFail = old->probeFailCount;
    }
    // The record is replaced whole, never edited in place. Readers holding the old pointer keep a
    // consistent snapshot, and probeFailCount starts again at zero.
    devices_[msg.Fingerprint] = rec;
    if (!rec->LocalCode.empty()) codeIndex_[rec->LocalCode] = rec;
    found = onDeviceFound_;
  }

  const std::string shortFP = ShortFP(msg.Fingerprint);
  if (changed) {
    log("[局域网] 设备信息变更: %s (alias: %s→%s)", shortFP, old->Alias, msg.Alias);
  }
  // The found callback fires for a new device, one marked lost, or changed info. A plain refresh
  // of a known device stays quiet.
  if (!old || oldLost || changed) {
    const char* reason = oldLost   ? "RESURRECT (之前 lost, 现在重新上线)"
                         : changed ? "INFO_CHANGED (别名/文件数变更)"
                                   : "NEW (首次发现)";
    log("[局域网] 设备上线 [%s] %s (%s) ip=%s oldAge=%dms oldFail=%d → %s", label, shortFP,
        msg.Alias, ip, oldAgeMs, oldFail, reason);
    if (found) found(rec);
  }
  // The return value reports a first sighting only. Refreshes, changes and resurrections all
  // return false.
  return !old;
}

// --- expiry ---

void LocalDiscovery::cleanupExpiredDevices() {
  // While hidden no probes run and nothing expires, so a transfer does not empty the table.
  if (hidden_.load()) return;

  struct Stale {
    DevicePtr rec;
    int64_t ageMs;
  };
  std::vector<Stale> stale;
  size_t total;
  {
    const auto t = now();
    std::shared_lock lock(mu_);
    total = devices_.size();
    for (const auto& [fp, d] : devices_) {
      // Records without a RemoteIP cannot be probed and never expire here.
      if (d->lostNotified || d->RemoteIP.empty()) continue;
      if (t - d->LastSeen > options_.timing.lostTimeout)
        stale.push_back({d, AgeMs(t, d->LastSeen)});
    }
  }
  if (stale.empty()) return;

  log("[清理] 发现 %d 个 stale 设备 (共 %d 个), 准备 probe", stale.size(), total);
  for (const auto& s : stale) {
    const DiscoveredDevice& d = *s.rec;
    const std::string shortFP = ShortFP(d.Fingerprint);
    log("[探活] START %s (%s) ip=%s ageBefore=%dms", d.Alias, shortFP, d.RemoteIP, s.ageMs);
    const auto started = std::chrono::steady_clock::now();
    // A successful probe has admitted a fresh record already.
    const bool ok = options_.probe ? options_.probe(*this, d.RemoteIP)
                                   : httpProbeIP(d.RemoteIP, options_.http.cleanupProbeTimeout);
    const auto elapsed = duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    log("[探活] DONE %s (%s) ok=%v elapsed=%dms", d.Alias, shortFP, ok, elapsed.count());
    // The counter is written on the record captured before the probe. If a successful probe
    // already replaced the table entry, the reset lands on the detached record.
    int before, after;
    {
      std::unique_lock lock(mu_);
      before = s.rec->probeFailCount;
      // With the defaults (cleanup every 1000 ms, lostTimeout 2500 ms), a silent device fails on
      // two consecutive passes. It reaches kLostAfterFailedProbes on the second and is removed in
      // that same pass.
      s.rec->probeFailCount = ok ? 0 : before + 1;
      after = s.rec->probeFailCount;
    }
    if (ok) {
      log("[探活] OK %s (%s) — 之前连续失败 %d 次", d.Alias, d.RemoteIP, before);
    } else {
      log("[探活] FAIL %s (%s) — ageBefore=%dms 连续 %d/2 次", d.Alias, d.RemoteIP, s.ageMs, after);
    }
  }

  // The removed records with what the log line says of them, read under the
  // lock that guards the internal fields.
  struct Lost {
    DevicePtr rec;
    int probeFail;
    int64_t ageMs;
  };
  std::vector<Lost> lost;
  DeviceCallback onLost;
  {
    const auto t = now();
    std::unique_lock lock(mu_);
    for (auto it = devices_.begin(); it != devices_.end();) {
      const DevicePtr d = it->second;
      // This pass scans the whole table, not just this pass's stale list. Any record whose counter
      // reached the limit is removed here.
      if (d->lostNotified || d->probeFailCount < kLostAfterFailedProbes) {
        ++it;
        continue;
      }
      // The record is marked before it leaves the table, so holders of the pointer can tell it was
      // reported lost.
      d->lostNotified = true;
      it = devices_.erase(it);
      EraseCode(codeIndex_, d->LocalCode, d->Fingerprint);
      lost.push_back({d, d->probeFailCount, AgeMs(t, d->LastSeen)});
    }
    onLost = onDeviceLost_;
  }
  // Without a lost callback the records are still removed, but no removal line is logged.
  if (onLost) {
    for (const auto& l : lost) {
      log("[局域网] 设备离线 REMOVE: %s (%s) ip=%s probeFail=%d ageWhenRemoved=%dms", l.rec->Alias,
          ShortFP(l.rec->Fingerprint), l.rec->RemoteIP, l.probeFail, l.ageMs);
      onLost(l.rec);
    }
  }
  // Room for one: a pending signal already asks for the rescan.
  if (!lost.empty()) rescanPending_.store(true);
}

// The loop body is restarted after any exception. A failure inside one pass does not stop expiry
// for good.
void LocalDiscovery::cleanupLoop() {
  const auto interval = options_.timing.cleanupInterval;
  for (;;) {
    try {
      // The alive flag is set again on every restart, so IsHealthy recovers after a caught
      // failure.
      cleanupLoopAlive_.store(true);
      log("[清理] cleanupLoop 启动 (interval=%v, lostTimeout=%v)", interval,
          options_.timing.lostTimeout);
      // Each wait lasts one cleanup interval. The loop ends once WaitFor reports the stop signal,
      // and the tick count starts at 1.
      for (int64_t tick = 1; !stopCtx_->WaitFor(interval); ++tick) {
        cleanupExpiredDevices();
        // The table is logged on ticks 10, 20, 30 and so on.
        if (tick % kHeartbeatTicks != 0) continue;
        std::string list;
        size_t count;
        {
          const auto t = now();
          std::shared_lock lock(mu_);
          count = devices_.size();
          for (const auto& [fp, d] : devices_) {
            list += ' ' + base::Format("%s(age=%dms,fail=%d,lost=%v)", ShortFP(fp),
                                       AgeMs(t, d->LastSeen), d->probeFailCount, d->lostNotified);
          }
        }
        log("[清理] 心跳 tick=%d devices=%d%s", tick, count, list);
      }
      log("[清理] cleanupLoop 退出");
      // The flag is cleared only on the normal exit. After that, IsHealthy reports false.
      cleanupLoopAlive_.store(false);
      return;
    } catch (...) {
      log("[清理] cleanupLoop 异常, 重新启动: %s", DescribeFailure(std::current_exception()));
    }
  }
}

}  // namespace quorvale::discovery
