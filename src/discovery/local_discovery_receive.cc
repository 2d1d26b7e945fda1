// The receive tasks: one per socket, reading announcements, replies,
// goodbyes and invitations, and the unicast reply to an announcement.
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/failure_trace.h"
#include "discovery/local_discovery.h"

namespace quorvale::discovery {
namespace {

using std::chrono::milliseconds;

constexpr size_t kReceiveBuffer = 65536;
constexpr int kMaxReceiveFailures = 5;
constexpr int64_t kRxLogEveryMs = 2000;
// Copies of one datagram (the same bytes from the same source) that reach
// this object through two sockets or two interfaces arrive together.
constexpr milliseconds kRepeatWindow{20};
constexpr size_t kRepeatMemory = 256;
constexpr size_t kRxLogThrottleLimit = 4096;

std::string ShortFP(const std::string& fp) { return fp.empty() ? "-" : fp.substr(0, 8); }

int64_t WallMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void LocalDiscovery::receiveLoopWithRestart(SocketInfo sock, int restarts) {
  for (;;) {
    try {
      receiveLoop(sock);
      return;
    } catch (...) {
      log("[局域网] receiveLoop panic (restarts=%d, sock=%v): %s", restarts,
          sock.conn->LocalAddr().String(), DescribeFailure(std::current_exception()));
    }
    if (restarts + 1 >= kMaxReceiveFailures) {
      log("[局域网] receiveLoop 连续 panic 达上限 (%d), 放弃重生 sock=%v", kMaxReceiveFailures,
          sock.conn->LocalAddr().String());
      return;
    }
    ++restarts;  // carried to the next run, never reset
  }
}

void LocalDiscovery::receiveLoop(const SocketInfo& sock) {
  std::vector<char> buf(kReceiveBuffer);
  for (;;) {
    auto got = sock.conn->ReadFrom(buf.data(), buf.size());
    if (!got) {
      // Replaced or closed (Stop, a rebind): this task is done. A socket
      // closed while still listed would fail every read; end as well.
      if (!socketListed(sock.conn) || sock.conn->closed()) return;
      continue;
    }
    std::string_view data(buf.data(), got->size);
    if (options_.receiveHook) options_.receiveHook(std::string(data));
    handleDatagram(sock, data, *got);
  }
}

// A copy of a datagram already handled that came through another socket or
// interface at about the same time. A sender's own repeat comes through the
// same path as its first copy and is handled again.
bool LocalDiscovery::isRepeatedDatagram(const SocketInfo& sock, const net::UdpArrival& arrival,
                                        std::string_view data) {
  size_t key =
      std::hash<std::string_view>{}(data) ^ (std::hash<std::string>{}(arrival.from.String()) << 1);
  size_t path = std::hash<const void*>{}(sock.conn.get()) ^
                (static_cast<size_t>(arrival.interface_index) << 1);
  // The system's receive time: a slow handling of the first copy does not
  // widen the gap to the second.
  auto at = arrival.received_at.time_since_epoch().count() != 0 ? arrival.received_at
                                                                : std::chrono::system_clock::now();
  std::lock_guard lock(rxRecentMu_);
  std::erase_if(rxRecent_, [&](const RecentDatagram& e) {
    return at - e.at > kRepeatWindow || e.at - at > kRepeatWindow;
  });
  for (const RecentDatagram& e : rxRecent_) {
    if (e.key == key && e.path != path) return true;
  }
  if (rxRecent_.size() < kRepeatMemory) rxRecent_.push_back(RecentDatagram{at, key, path});
  return false;
}

void LocalDiscovery::handleDatagram(const SocketInfo& sock, std::string_view data,
                                    const net::UdpArrival& arrival) {
  auto via = socketForArrival(sock, arrival.interface_index);
  if (!via) return;  // arrived on an interface that has no socket of ours
  if (isRepeatedDatagram(sock, arrival, data)) return;
  auto msg = DecodeMulticastMessage(data);
  if (!msg) return;
  if (msg->Fingerprint == fingerprint_) return;
  udpRxCount_.fetch_add(1);
  const net::UdpAddress& from = arrival.from;
  logReception(*msg, from);

  if (msg->Type == "goodbye") {
    handleGoodbye(*msg, from);
    return;
  }
  if (msg->Type == "invite") {
    handleInvite(*msg, from);
    return;
  }
  bool isNew = processDiscoveredMessage(*msg, from.ip, from, via->conn, "UDP");
  if (isNew) {
    log("[局域网] 发现设备(UDP): %s (配对码: %s, busy=%v, 来自: %s)", msg->Alias, msg->LocalCode,
        msg->Busy, from.String());
    // The newcomer hears of this device at once.
    pool_.Post([this] { (void)Announce(); });
  }
  if (msg->Announce) {
    pool_.Post([this, from] {
      if (stopping()) return;  // leaving: a reply now would undo the goodbye
      if (!options_.httpReply) {
        sendHTTPReply(from.ip);
        return;
      }
      if (options_.httpReply(*this, from.ip)) return;
      sendReply(from);
    });
  }
}

void LocalDiscovery::logReception(const MulticastMessage& msg, const net::UdpAddress& from) {
  if (msg.Type.empty()) {
    int64_t now = WallMs();
    std::lock_guard lock(rxLogMu_);
    auto it = rxLogThrottle_.find(msg.Fingerprint);
    if (it != rxLogThrottle_.end() && now - it->second < kRxLogEveryMs) return;
    if (it == rxLogThrottle_.end() && rxLogThrottle_.size() >= kRxLogThrottleLimit) {
      // Many fingerprints (a flood): forget the lines that no longer
      // throttle; while it stays full, newcomers are not logged.
      std::erase_if(rxLogThrottle_, [&](const auto& e) { return now - e.second >= kRxLogEveryMs; });
      if (rxLogThrottle_.size() >= kRxLogThrottleLimit) return;
    }
    rxLogThrottle_[msg.Fingerprint] = now;
  }
  log("[广播] RX ← %s  type=%q alias=%q fp=%s", from.String(), msg.Type, msg.Alias,
      ShortFP(msg.Fingerprint));
}

void LocalDiscovery::handleGoodbye(const MulticastMessage& msg, const net::UdpAddress& from) {
  DevicePtr removed;
  DeviceCallback onLost;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(msg.Fingerprint);
    if (it != devices_.end()) {
      removed = it->second;
      devices_.erase(it);
      if (!removed->LocalCode.empty()) {
        auto code = codeIndex_.find(removed->LocalCode);
        if (code != codeIndex_.end() && code->second->Fingerprint == removed->Fingerprint) {
          codeIndex_.erase(code);
        }
      }
    }
    onLost = onDeviceLost_;
  }
  if (!removed) {
    log("[局域网] 收到 goodbye (设备不在列表, 忽略): fp=%s from=%s", ShortFP(msg.Fingerprint),
        from.String());
    return;
  }
  if (onLost) {
    log("[局域网] 收到 goodbye REMOVE: %s (%s) from=%s", removed->Alias,
        ShortFP(removed->Fingerprint), from.String());
    onLost(removed);
  }
  rescanPending_.store(true);
}

void LocalDiscovery::handleInvite(const MulticastMessage& msg, const net::UdpAddress& from) {
  InviteCallback onInvite;
  {
    std::shared_lock lock(mu_);
    onInvite = onInviteReceived_;
  }
  if (!onInvite) return;
  log("[局域网] 收到邀请: %s (来自: %s)", msg.Alias, from.String());
  try {
    onInvite(msg);
  } catch (...) {
    log("[局域网] 邀请回调 panic: %s", DescribeFailure(std::current_exception()));
  }
}

void LocalDiscovery::sendReply(const net::UdpAddress& to) {
  if (hidden_.load()) return;
  const std::string data = EncodeMulticastMessage(buildMulticastMessage(false));
  std::shared_lock sending(leaveMu_);
  if (stopping()) return;  // leaving: a reply now would undo the goodbye
  for (const SocketInfo& s : Sockets()) {
    if (!s.groupReceiver) (void)s.conn->WriteTo(data.data(), data.size(), to);
  }
}

}  // namespace quorvale::discovery
