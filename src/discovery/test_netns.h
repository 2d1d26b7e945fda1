// Tests only: runs a test body in a fresh, private network namespace, so that
// a discovery object that multicasts never reaches this machine's network.
//
// The namespace holds two veth pairs, all up, with fixed hardware addresses:
//   va 10.77.0.1/24 <-> vb 10.77.0.2/24
//   vc 10.78.0.1/24 <-> vd 10.78.0.2/24
// Both ends of a pair live in the same namespace, so local source addresses
// are accepted on input (accept_local). The namespace is per thread: the body
// runs on a thread of its own that entered it, and every thread and socket
// it makes stays in it. It disappears when that thread ends.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "discovery/local_discovery.h"
#include "net/interfaces.h"

namespace quorvale::discovery::testing {

inline constexpr const char* kNetnsSetup =
    "ip link set lo up"
    " && ip link add va type veth peer name vb"
    " && ip link add vc type veth peer name vd"
    " && ip link set va address 02:77:00:00:00:01 && ip link set vb address 02:77:00:00:00:02"
    " && ip link set vc address 02:78:00:00:00:01 && ip link set vd address 02:78:00:00:00:02"
    " && ip addr add 10.77.0.1/24 dev va && ip addr add 10.77.0.2/24 dev vb"
    " && ip addr add 10.78.0.1/24 dev vc && ip addr add 10.78.0.2/24 dev vd"
    " && ip link set va up && ip link set vb up && ip link set vc up && ip link set vd up"
    " && sysctl -qw net.ipv4.conf.all.accept_local=1 net.ipv4.conf.vb.accept_local=1"
    " net.ipv4.conf.va.accept_local=1 net.ipv4.conf.vd.accept_local=1"
    " net.ipv4.conf.vc.accept_local=1";

// Runs the body (a callable) inside a new network namespace; skips the test when that is
// not possible (not root).
#define RUN_IN_FRESH_NETNS(...)                                             \
  do {                                                                      \
    std::string netns_problem;                                              \
    auto netns_body = __VA_ARGS__;                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root"; \
    std::thread netns_thread([&] {                                          \
      if (::unshare(CLONE_NEWNET) != 0) {                                   \
        netns_problem = std::string("unshare: ") + std::strerror(errno);    \
        return;                                                             \
      }                                                                     \
      if (std::system(::quorvale::discovery::testing::kNetnsSetup) != 0) {  \
        netns_problem = "namespace setup failed";                           \
        return;                                                             \
      }                                                                     \
      netns_body();                                                         \
    });                                                                     \
    netns_thread.join();                                                    \
    if (!netns_problem.empty()) GTEST_SKIP() << netns_problem;              \
  } while (0)

// A usable interface of the namespace (call inside it): real index, up,
// broadcast and multicast, one IPv4 address with a /24 mask.
inline net::Interface LabInterface(const std::string& name, const std::string& ip) {
  net::Interface iface;
  iface.index = static_cast<int>(::if_nametoindex(name.c_str()));
  iface.mtu = 1500;
  iface.name = name;
  iface.hardware_addr = {0x02, 0x77, 0, 0, 0, static_cast<uint8_t>(iface.index)};
  iface.flags = net::kFlagUp | net::kFlagBroadcast | net::kFlagMulticast;
  iface.addrs = {net::InterfaceAddress{ip, {255, 255, 255, 0}}};
  return iface;
}

// Discovery options of one end inside the namespace: only `iface`, its
// HTTP endpoint on its own address, announcements quick.
inline DiscoveryOptions OnlyOnLabInterface(const net::Interface& iface) {
  using std::chrono_literals::operator""ms;
  DiscoveryOptions o;
  const std::string ip = iface.addrs.front().ip;
  o.interfaces = [iface] { return base::Result<std::vector<net::Interface>>({iface}); };
  o.defaultRouteIP = [ip]() -> std::optional<std::string> { return ip; };
  o.fileExists = [](const std::string&) { return false; };
  o.http.listenHost = ip;
  o.timing.initialAnnounce[0] = 10ms;
  o.timing.initialAnnounce[1] = 20ms;
  o.timing.initialAnnounce[2] = 30ms;
  o.timing.senderPeriod = 50ms;
  o.timing.receiverPeriod = 50ms;
  o.timing.goodbyeSpacing = 5ms;
  return o;
}

}  // namespace quorvale::discovery::testing
