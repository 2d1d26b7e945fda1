/*
 * Tunes and describes established connections and classifies addresses. OptimizeTCPConn sets
 * socket options on TCP sockets only. GetConnectionInfo splits the stream's address texts and runs
 * a reverse lookup on a detached thread bounded by a time limit; DoneStatus copies those facts
 * into a status. GetLocalAddresses orders IPv4 addresses by interface index, and isPrivateAddr
 * tests a literal directly or resolves a name.
 */
#include "transfer/conn_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "base/queue.h"
#include "net/address.h"

namespace quorvale::transfer {
namespace {

void SetOpt(int fd, int level, int name, int value) {
  // Refused settings are ignored: tuning is best effort.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Both checks are needed: a Unix-domain stream socket is also SOCK_STREAM, and only the protocol
// tells TCP apart.
bool IsTCPSocket(int fd) {
  int type = 0, proto = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof proto;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0) return false;
  return proto == IPPROTO_TCP;
}

// The host part of "host:port", or "" when the text does not split.
std::string HostOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->first : "";
}

// Bytes are in network order; 172.16/12 is tested on the second byte's high nibble: 172.31 gives
// 0x10 and passes, 172.32 gives 0x20 and fails.
bool IsPrivateV4(const uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         b[0] == 127;
}

bool IsPrivateV6(const in6_addr& a) {
  // A v4-mapped address is judged as IPv4 by its last four bytes; the 0xfe mask accepts both 0xfc
  // and 0xfd, which is fc00::/7.
  if (IN6_IS_ADDR_V4MAPPED(&a)) return IsPrivateV4(&a.s6_addr[12]);
  return (a.s6_addr[0] & 0xfe) == 0xfc || IN6_IS_ADDR_LOOPBACK(&a);
}

// Private or loopback when `host` is an IP literal; nothing otherwise.
std::optional<bool> PrivateLiteral(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return IsPrivateV4(reinterpret_cast<const uint8_t*>(&v4.s_addr));
  }
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IsPrivateV6(v6);
  return std::nullopt;
}

}  // namespace

void OptimizeTCPConn(net::Conn& stream, std::string_view connType) {
  int fd = stream.NativeFd();
  if (fd < 0 || !IsTCPSocket(fd)) return;
  // 30 seconds becomes 30, used both as idle time before probing and as the gap between probes.
  int secs =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kSessionKeepAlive).count());
  SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs);
  SetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
  // Only a plain relay path pays for each small write waiting to coalesce.
  SetOpt(fd, IPPROTO_TCP, TCP_NODELAY, connType == "relay" ? 1 : 0);
  SetOpt(fd, SOL_SOCKET, SO_RCVBUF, kSessionSocketBuffer);
  SetOpt(fd, SOL_SOCKET, SO_SNDBUF, kSessionSocketBuffer);
}

std::optional<std::vector<std::string>> SystemReverseLookup(const std::string& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    len = sizeof *in6;
  } else {
    return std::nullopt;
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the call fail when no name exists, rather than return the numeric address.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return std::vector<std::string>{host};
}

ConnectionInfo GetConnectionInfo(const net::Conn& stream, const ReverseLookupFunc& lookup,
                                 base::Duration limit) {
  ConnectionInfo info;
  info.LocalIP = HostOf(stream.LocalAddr());
  info.LocalHost = GetLocalHostname();
  info.RemoteIP = HostOf(stream.RemoteAddr());
  // Without a remote IP the lookup function is never called.
  if (info.RemoteIP.empty()) return info;

  // The lookup may outlive this call: it owns its queue, and a late answer
  // lands in the free slot and is dropped with it.
  using Answer = std::optional<std::vector<std::string>>;
  auto slot = std::make_shared<base::BoundedQueue<Answer>>(1);
  // lookup and the IP are copied into the thread, which may outlive this call's references.
  std::thread([slot, lookup, ip = info.RemoteIP] { slot->TryPush(lookup(ip)); }).detach();
  // If limit passes first, RemoteHost stays empty.
  std::optional<Answer> answer = slot->PopFor(limit);
  // Something arrived, the lookup succeeded and named a host; only the first name is used, so
  // {"peer.lan.", "x."} gives "peer.lan".
  if (answer && *answer && !(*answer)->empty()) {
    std::string name = (**answer)[0];
    if (!name.empty() && name.back() == '.') name.pop_back();
    info.RemoteHost = name;
  }
  return info;
}

std::vector<std::string> GetLocalAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // getifaddrs groups entries by family; the order wanted is the
  // interfaces' own (by index), addresses in the order met.
  std::vector<std::pair<unsigned, std::string>> found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    // IFF_UP is the administrative flag, so an interface set up counts even without carrier.
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (reinterpret_cast<const uint8_t*>(&a->sin_addr.s_addr)[0] == 127) continue;
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // IPv6 entries are kept only when v4-mapped and not 127.x, and are printed as IPv4.
      if (!IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) || a->sin6_addr.s6_addr[12] == 127) continue;
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      continue;
    }
    found.emplace_back(if_nametoindex(i->ifa_name), buf);
  }
  freeifaddrs(list);
  // Stable, so each interface keeps its own address order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool isPrivateAddr(std::string_view address) {
  std::string text(address);
  if (size_t p = text.find("://"); p != std::string::npos) text = text.substr(p + 3);
  auto hp = net::SplitHostPort(text);
  std::string host = hp ? hp->first : text;
  if (auto literal = PrivateLiteral(host)) return *literal;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A name that does not resolve counts as not private; only the first address returned is tested.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool priv = false;
  if (res->ai_family == AF_INET) {
    priv = IsPrivateV4(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr));
  } else if (res->ai_family == AF_INET6) {
    priv = IsPrivateV6(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  }
  freeaddrinfo(res);
  return priv;
}

std::string GetLocalHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return "";
  return buf;
}

ConnectionStatus DoneStatus(const UnifiedConn& conn) {
  // Uses the system lookup and the one-second default, so this can wait that long.
  ConnectionInfo info = GetConnectionInfo(conn);
  ConnectionStatus done;
  done.Phase = kPhaseDone;
  done.Address = conn.PeerAddr;
  done.Success = true;
  done.FinalMode = conn.Type;
  done.LocalIP = info.LocalIP;
  done.LocalHost = info.LocalHost;
  done.RemoteIP = info.RemoteIP;
  done.RemoteHost = info.RemoteHost;
  return done;
}

}  // namespace quorvale::transfer
