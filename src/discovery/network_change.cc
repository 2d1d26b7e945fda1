// Network-change monitoring: a signature of the local addresses is compared
// every check period (and on request); when it changed, every discovery
// socket is replaced by one bound for the new primary address and the device
// announces itself again. The same rebinding heals an empty socket list.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "discovery/local_discovery.h"

namespace quorvale::discovery {
namespace {

std::string JoinSorted(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

void CloseAll(const std::vector<SocketInfo>& sockets) {
  for (const SocketInfo& s : sockets) s.conn->Close();
}

}  // namespace

void LocalDiscovery::TriggerNetworkCheck() {
  pool_.Post([this] { checkNetworkChange(); });
}

std::string LocalDiscovery::interfaceSignature() {
  const std::vector<std::string> extras = GetExtraSubnets();
  (void)getCachedLocalAddresses(extras);
  {
    std::shared_lock lock(mu_);
    if (!cachedAddrsSig_.empty()) return cachedAddrsSig_;
  }
  // No direct address: the primary address and the configured subnets
  // still tell one network from another.
  std::vector<std::string> parts;
  if (auto ip = discoverLocalIP()) parts.push_back("dial:" + *ip);
  for (const std::string& subnet : extras) parts.push_back("extra:" + subnet);
  return JoinSorted(std::move(parts));
}

void LocalDiscovery::checkNetworkChange() {
  // Nothing is bound before Start or after Stop, and nothing is recorded:
  // the first check of a running object always counts as a change.
  if (!isRunning()) return;
  const auto started = std::chrono::steady_clock::now();
  const std::string sig = interfaceSignature();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::string last;
  size_t sockets;
  {
    std::shared_lock lock(mu_);
    last = lastIfaceSig_;
    sockets = interfaceSocketCount(sockets_);
  }
  log("[网络检测] sig=[%s] last=[%s] sockets=%d sig_elapsed=%dms", sig, last, sockets,
      elapsed.count());

  if (sig == last && !sig.empty()) {
    if (sockets > 0) return;
    log("[局域网] 接口未变但 sockets 为空, 重新绑定...");
    if (auto ip = discoverLocalIP()) rebindSockets(*ip);
    return;
  }
  auto ip = discoverLocalIP();
  if (!ip) return;  // nothing recorded: the next check tries again
  {
    // A check that ran at the same time may have handled this change
    // between the comparison above and here: one rebind per change.
    std::unique_lock lock(mu_);
    if (lastIfaceSig_ == sig && !sig.empty()) {
      lock.unlock();
      log("[局域网] 网络变化已由另一次检测处理, 跳过重新绑定: [%s]", sig);
      return;
    }
    lastIfaceSig_ = sig;
    cachedAddrsExpiry_ = {};
  }
  log("[局域网] 检测到网络变化: [%s] → [%s] (旧 sockets=%d)", last, sig, sockets);
  if (!rebindSockets(*ip)) {
    // The old sockets stay; forgetting this signature makes the next check
    // try again instead of taking the change as handled.
    std::unique_lock lock(mu_);
    if (lastIfaceSig_ == sig) lastIfaceSig_ = last;
  }
  AnnounceBurst();
}

bool LocalDiscovery::rebindSockets(const std::string& ip) {
  if (!isRunning()) return false;
  auto bound = bindSockets(BindPass{.rebind = true, .ip = ip});
  if (!bound) {
    log("[局域网] 网络切换: 重新绑定失败: %v (保留旧 socket)", bound.error());
    return false;
  }
  const size_t count = interfaceSocketCount(*bound);
  if (count == 0) {
    CloseAll(*bound);
    log("[局域网] 网络切换: 无法绑定任何新 socket (保留旧 socket 继续工作)");
    return false;
  }
  std::vector<SocketInfo> old;
  {
    std::unique_lock lock(mu_);
    if (!running_ || stopping()) {  // stopped while binding
      lock.unlock();
      CloseAll(*bound);
      return false;
    }
    old.swap(sockets_);
    sockets_ = *bound;
    lastIP_ = ip;
  }
  // The old receive tasks end on their next read: their sockets are closed
  // and no longer listed. A Stop from here on closes the new ones.
  CloseAll(old);
  // The failures that may have blocked multicast were those of the old
  // sockets (an address that went away fails every send): the new ones start
  // with a clean record. Where multicast is forbidden, five failures block
  // it again.
  multicastTxFailStreak_.store(0);
  multicastTxBlocked_.store(false);
  startReceiveTasks(*bound);
  log("[局域网] 网络已切换 (新IP: %s), 重新绑定 %d 个 socket", ip, count);
  return true;
}

}  // namespace quorvale::discovery
