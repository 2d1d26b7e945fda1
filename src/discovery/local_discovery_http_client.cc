// The HTTP client calls of discovery (the reply to an announcement, the
// register probe, invitations and the goodbye) and the UDP invitation.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_discovery.h"
#include "discovery/plain_http.h"

namespace quorvale::discovery {
namespace {

constexpr const char* kRegisterPath = "/api/localsend/v1/register";
// Answers of peers are one small message.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

std::string ShortFP(const std::string& fp) { return fp.empty() ? "-" : fp.substr(0, 8); }

// One POST of a message to ip's register endpoint. The bare exchange keeps
// one limit for the whole request and makes no thread per request, which
// matters when a scan runs fifty probes at once.
base::Result<PlainHTTPAnswer> PostRegister(const std::string& ip, int port,
                                           const std::string& body,
                                           std::chrono::milliseconds limit) {
  return PlainHTTPRequest(base::Background(), ip, port, "POST", kRegisterPath, body, limit,
                          kMaxAnswerBytes);
}

}  // namespace

void LocalDiscovery::sendHTTPReply(const std::string& ip) {
  if (hidden_.load()) return;
  const std::string body = EncodeMulticastMessage(buildMulticastMessage(false));
  base::Result<PlainHTTPAnswer> res = base::Fail("leaving");
  {
    // Our message must not reach a peer after our goodbye.
    std::shared_lock sending(leaveMu_);
    if (stopping()) return;
    res = PostRegister(ip, options_.http.port, body, options_.http.replyTimeout);
  }
  if (!res) {
    sendReply(net::UdpAddress{ip, options_.udpPort});
    return;
  }
  auto msg = DecodeMulticastMessage(res->body);
  if (!msg || msg->Fingerprint.empty() || msg->Fingerprint == fingerprint_) return;
  if (processDiscoveredMessage(*msg, ip, std::nullopt, nullptr, "HTTP-reply")) {
    log("[局域网] 发现设备(HTTP回复): %s (配对码: %s, 来自: %s)", msg->Alias, msg->LocalCode, ip);
  }
}

bool LocalDiscovery::httpProbeIP(const std::string& ip, std::chrono::milliseconds timeout) {
  if (hidden_.load()) return false;
  const std::string body = EncodeMulticastMessage(buildMulticastMessage(false));
  base::Result<PlainHTTPAnswer> res = base::Fail("leaving");
  {
    // Our message must not reach a peer after our goodbye.
    std::shared_lock sending(leaveMu_);
    if (stopping()) return false;
    res = PostRegister(ip, options_.http.port, body, timeout);
  }
  if (!res) return false;
  auto msg = DecodeMulticastMessage(res->body);
  if (!msg || msg->Fingerprint.empty() || msg->Fingerprint == fingerprint_) return false;
  processDiscoveredMessage(*msg, ip, std::nullopt, nullptr, "HTTP-probe");
  log("[HTTP扫描] 发现设备: %s (%s) alias=%s", ShortFP(msg->Fingerprint), ip, msg->Alias);
  return true;
}

bool LocalDiscovery::QuickProbe(const std::string& ip) {
  return httpProbeIP(ip, options_.http.quickProbeTimeout);
}

base::Status LocalDiscovery::SendInviteHTTP(const std::string& ip, MulticastMessage& msg) {
  msg.Type = "invite";
  // Encoding a message cannot fail here, so there is no "marshal invite" error.
  const std::string body = EncodeMulticastMessage(msg);
  auto res = PostRegister(ip, options_.http.port, body, options_.http.inviteTimeout);
  if (!res) return base::Fail(base::Errorf("HTTP invite failed: %w", res.error()));
  if (res->status == 503) return base::Fail("device busy");
  log("[局域网] 已发送邀请到 %s (HTTP)", ip);
  return base::Ok();
}

base::Status LocalDiscovery::SendInviteTo(const std::optional<net::UdpAddress>& addr,
                                          const std::shared_ptr<net::UdpSocket>& socket,
                                          MulticastMessage& msg) {
  msg.Type = "invite";
  const std::string data = EncodeMulticastMessage(msg);
  if (!addr || !socket) return base::Fail("no UDP address for device");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(options_.http.inviteSpacing);
    if (auto st = socket->WriteTo(data.data(), data.size(), *addr); !st) {
      return base::Fail(base::Errorf("send invite (attempt %d): %w", attempt, st.error()));
    }
  }
  log("[局域网] 已发送邀请到 %s (UDP)", addr->String());
  return base::Ok();
}

void LocalDiscovery::httpBroadcastGoodbye(const std::string& body) {
  std::vector<std::string> targets;
  {
    std::shared_lock lock(mu_);
    for (const auto& [fp, d] : devices_) {
      if (!d->RemoteIP.empty()) targets.push_back(d->RemoteIP);
    }
  }
  if (targets.empty()) return;
  // The targets are dealt to as many jobs as the pool has workers: the
  // requests run side by side without a thread per target.
  const size_t jobs = std::min(targets.size(), std::max<size_t>(pool_.workers(), 1));
  const int port = options_.http.port;
  const auto limit = options_.http.goodbyeTimeout;
  for (size_t j = 0; j < jobs; ++j) {
    std::vector<std::string> share;
    for (size_t i = j; i < targets.size(); i += jobs) share.push_back(targets[i]);
    (void)pool_.Post([share = std::move(share), body, port, limit] {
      for (const auto& ip : share) (void)PostRegister(ip, port, body, limit);
    });
  }
  log("[局域网] 已发送 HTTP goodbye 兜底 (%d targets)", targets.size());
}

}  // namespace quorvale::discovery
