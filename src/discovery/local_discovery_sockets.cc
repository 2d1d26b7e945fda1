// Binding the discovery sockets: one per usable interface (layout A), or one
// wildcard socket that joins the group on every interface (layout B, mobile
// systems), plus the group receiver where no socket is bound to the wildcard.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/local_addresses.h"
#include "discovery/local_discovery.h"

namespace quorvale::discovery {
namespace {

constexpr const char* kOSName = "linux";
constexpr const char* kMobileMarker = "/system/build.prop";

bool IsIPv4(const std::string& ip) { return !ip.empty() && ip.find(':') == std::string::npos; }

net::Interface NamedOnly(const std::string& name) {
  net::Interface iface;
  iface.name = name;
  return iface;
}

}  // namespace

base::Result<std::vector<SocketInfo>> LocalDiscovery::bindSockets(const BindPass& pass) {
  bool mobile = options_.fileExists ? options_.fileExists(kMobileMarker) : false;
  auto bound = mobile ? bindWildcard(pass) : bindPerInterface(pass);
  if (bound) addGroupReceiver(*bound, pass);
  return bound;
}

// Layout A: at most one socket per usable interface, bound to its first
// address that binds and joins the group; it sends out of that interface.
base::Result<std::vector<SocketInfo>> LocalDiscovery::bindPerInterface(const BindPass& pass) {
  auto ifaces = getUsableInterfaces();
  if (pass.rebind && (!ifaces || ifaces->empty())) return rebindFallback(pass.ip);
  if (!ifaces) return bindFallback(ifaces.error());
  if (ifaces->empty()) return base::Fail("no usable network interfaces found");
  const int port = options_.udpPort;
  const std::string& group = options_.multicastGroup;
  auto note = [&](std::string_view format, const auto&... args) {
    if (!pass.rebind) log(format, args...);
  };
  std::vector<SocketInfo> out;
  for (const net::Interface& iface : *ifaces) {
    for (const net::InterfaceAddress& addr : iface.addrs) {
      if (!IsIPv4(addr.ip)) continue;
      auto conn = net::UdpSocket::ListenReuseAddr(addr.ip, port);
      if (!conn) {
        note("[局域网] 绑定端口失败 %s (%s): %v", iface.name, addr.ip, conn.error());
        continue;
      }
      if (auto st = (*conn)->JoinGroup(group, iface.index); !st) {
        note("[局域网] 加入组播失败 %s (%s): %v", iface.name, addr.ip, st.error());
        (*conn)->Close();
        continue;
      }
      if (auto st = (*conn)->SetMulticastInterface(iface.index); !st) {
        note("[局域网] SetMulticastInterface(%s) 失败: %v", iface.name, st.error());
      }
      out.push_back(SocketInfo{*conn, iface, addr.ip, nullptr});
      note("[局域网] 已绑定 %s (%s)", iface.name, addr.ip);
      break;
    }
  }
  return out;
}

// The interface list could not be read: one socket on the primary address,
// or on the wildcard when that fails.
base::Result<std::vector<SocketInfo>> LocalDiscovery::bindFallback(const base::Error& listErr) {
  log("[局域网] 获取网络接口失败: %v, 尝试备选方案...", listErr);
  auto ip = discoverLocalIP();
  if (!ip) return base::Fail(base::Errorf("get interfaces: %w (and fallback failed)", listErr));
  log("[局域网] 备选方案发现本地IP: %s", *ip);
  const int port = options_.udpPort;
  auto conn = net::UdpSocket::ListenReuseAddr(*ip, port);
  if (!conn) {
    log("[局域网] 绑定到 %s 失败: %v, 尝试绑定 0.0.0.0...", *ip, conn.error());
    conn = net::UdpSocket::ListenReuseAddr("0.0.0.0", port);
    if (!conn) return base::Fail(base::Errorf("bind fallback socket: %w", conn.error()));
  }
  if (auto st = (*conn)->JoinGroup(options_.multicastGroup, 0); !st) {
    log("[局域网] fallback 加入组播失败: %v", st.error());
  } else {
    log("[局域网] fallback 已加入组播组 %s", options_.multicastGroup);
  }
  log("[局域网] 已绑定 fallback (%s)", *ip);
  return std::vector<SocketInfo>{SocketInfo{*conn, NamedOnly("fallback"), *ip, nullptr}};
}

// A rebind without an interface list: one socket on the given address; a
// failure keeps the old sockets, so there is no second try on the wildcard.
base::Result<std::vector<SocketInfo>> LocalDiscovery::rebindFallback(const std::string& ip) {
  auto conn = net::UdpSocket::ListenReuseAddr(ip, options_.udpPort);
  if (!conn) return base::Fail(conn.error());
  (void)(*conn)->JoinGroup(options_.multicastGroup, 0);
  return std::vector<SocketInfo>{SocketInfo{*conn, NamedOnly("fallback"), ip, nullptr}};
}

// Layout B: one wildcard socket that joins the group on every usable
// interface and sends out of one exit interface.
base::Result<std::vector<SocketInfo>> LocalDiscovery::bindWildcard(const BindPass& pass) {
  auto note = [&](std::string_view format, const auto&... args) {
    if (!pass.rebind) log(format, args...);
  };
  std::string localIP = pass.ip;
  if (!pass.rebind) {
    log("[局域网] %s 平台，使用 0.0.0.0 绑定以接收组播...", kOSName);
    localIP = "0.0.0.0";
    if (auto ip = discoverLocalIP()) {
      localIP = *ip;
      log("[局域网] 发现本地IP: %s", localIP);
    } else {
      log("[局域网] 无法获取本地 IP（热点模式？），使用 0.0.0.0 继续启动");
    }
  }
  const int port = options_.udpPort;
  const std::string& group = options_.multicastGroup;
  auto conn = net::UdpSocket::ListenReuseAddr("0.0.0.0", port);
  if (!conn && pass.rebind) return base::Fail(conn.error());
  if (!conn) {
    log("[局域网] 绑定 0.0.0.0:%d 失败: %v (端口可能被其他程序占用), 尝试绑定 %s...", port,
        conn.error(), localIP);
    conn = net::UdpSocket::ListenReuseAddr(localIP, port);
    if (!conn) return base::Fail(base::Errorf("bind socket: %w", conn.error()));
  }
  std::shared_ptr<net::UdpSocket> pc = *conn;

  std::vector<net::Interface> ifaces;
  if (auto listed = getUsableInterfaces()) ifaces = std::move(*listed);
  int joined = 0;
  const net::Interface* exit = nullptr;
  for (const net::Interface& iface : ifaces) {
    if (!pc->JoinGroup(group, iface.index)) continue;
    ++joined;
    if (exit == nullptr && ifaceOwnsIP(iface, localIP)) exit = &iface;
  }
  if (exit == nullptr) {
    for (const net::Interface& iface : ifaces) {
      if (iface.Has(net::kFlagUp) && iface.Has(net::kFlagMulticast)) {
        exit = &iface;
        break;
      }
    }
  }
  if (joined > 0) {
    note("[局域网] %s 已加入组播组 %s (%d 个接口, 出口=%s idx=%d)", kOSName, group, joined,
         exit != nullptr ? exit->name : "", exit != nullptr ? exit->index : 0);
  } else if (auto st = pc->JoinGroup(group, 0); !st) {
    note("[局域网] %s 加入组播失败: %v (将依赖 HTTP 扫描)", kOSName, st.error());
  } else {
    note("[局域网] %s 已加入组播组 %s (默认路由)", kOSName, group);
  }
  if (exit != nullptr) {
    if (auto st = pc->SetMulticastInterface(exit->index); !st) {
      note("[局域网] SetMulticastInterface(%s) 失败: %v", exit->name, st.error());
    }
  }
  (void)pc->SetMulticastTTL(255);
  SocketInfo info{pc, exit != nullptr ? *exit : NamedOnly("wlan"), localIP, pc};
  if (!pass.rebind) {
    log("[局域网] 已绑定 0.0.0.0:%d (本机IP: %s)", port, localIP);
    std::unique_lock lock(mu_);
    lastIP_ = localIP;
  }
  return std::vector<SocketInfo>{info};
}

// A socket bound to a unicast address gets no multicast on this system, so
// when no socket is bound to the wildcard one more socket is bound to
// group:port and joins the group on each socket's interface. The arrival
// interface of each datagram (IP_PKTINFO) names the socket it stands for.
// One receiver for all interfaces keeps one reading thread instead of one
// more per interface; it hears only its own memberships, so that another
// program's joins on other interfaces do not reach it.
void LocalDiscovery::addGroupReceiver(std::vector<SocketInfo>& sockets, const BindPass& pass) {
  if (sockets.empty()) return;
  for (const SocketInfo& s : sockets) {
    if (s.conn->LocalAddr().ip == "0.0.0.0") return;  // hears the group itself
  }
  const std::string& group = options_.multicastGroup;
  auto conn = net::UdpSocket::ListenReuseAddr(group, options_.udpPort);
  if (!conn) {
    log("[局域网] 组播接收 socket 绑定失败: %v (仅发送组播)", conn.error());
    return;
  }
  if (auto st = (*conn)->SetMulticastAll(false); !st) {
    log("[局域网] 组播接收 socket 设置失败: %v", st.error());
  }
  int joined = 0;
  for (const SocketInfo& s : sockets) {
    if (auto st = (*conn)->JoinGroup(group, s.iface.index); !st) {
      log("[局域网] 组播接收 加入失败 %s (idx=%d): %v", s.iface.name, s.iface.index, st.error());
      continue;
    }
    ++joined;
  }
  if (joined == 0) {
    (*conn)->Close();
    return;
  }
  if (!pass.rebind) {
    log("[局域网] 组播接收 socket %s 已加入 %d 个接口", (*conn)->LocalAddr().String(), joined);
  }
  SocketInfo rx{*conn, NamedOnly("group"), group, nullptr};
  rx.groupReceiver = true;
  sockets.push_back(rx);
}

size_t LocalDiscovery::interfaceSocketCount(const std::vector<SocketInfo>& sockets) {
  size_t n = 0;
  for (const SocketInfo& s : sockets) n += s.groupReceiver ? 0 : 1;
  return n;
}

std::vector<SocketInfo> LocalDiscovery::Sockets() const {
  std::shared_lock lock(mu_);
  return sockets_;
}

bool LocalDiscovery::socketListed(const std::shared_ptr<net::UdpSocket>& conn) const {
  std::shared_lock lock(mu_);
  for (const SocketInfo& s : sockets_) {
    if (s.conn == conn) return true;
  }
  return false;
}

// The socket that a datagram read on `sock` arrived for: `sock` itself, or
// for the group receiver the entry of the arrival interface (a fallback
// socket without an interface stands for every one).
std::optional<SocketInfo> LocalDiscovery::socketForArrival(const SocketInfo& sock,
                                                           int interfaceIndex) const {
  if (!sock.groupReceiver) return sock;
  std::shared_lock lock(mu_);
  const SocketInfo* unnamed = nullptr;
  for (const SocketInfo& s : sockets_) {
    if (s.groupReceiver) continue;
    if (s.iface.index == interfaceIndex && interfaceIndex != 0) return s;
    if (s.iface.index == 0 && unnamed == nullptr) unnamed = &s;
  }
  if (unnamed != nullptr) return *unnamed;
  return std::nullopt;
}

}  // namespace quorvale::discovery
