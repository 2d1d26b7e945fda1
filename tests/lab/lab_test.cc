// The lab itself: reachability, multicast across the bridge, each firewall
// rule, run-time address changes, a second segment, processes that see only
// their namespace, and a teardown that leaves nothing behind.
#include "lab/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace quorvale::testlab {
namespace {

using namespace std::chrono_literals;

// Both multicast tests send to and join this group. The firewall test also uses kGroupPort as a
// plain unicast UDP port, so a rule that drops UDP to this port stops the multicast probe as well.
constexpr const char* kGroup = "224.0.0.167";
constexpr int kGroupPort = 23317;

// Owns one descriptor and closes it when destroyed, unless it is negative. Copying is deleted so
// each descriptor is closed exactly once. An Fd built from the -1 that MakeSocket returns on
// failure owns nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Builds an IPv4 socket address with the port in network byte order. The inet_pton result is not
// checked, so text that does not parse leaves the zeroed address from a{}.
sockaddr_in Endpoint(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Parses the same way as Endpoint, but gives the bare in_addr that the IP_MULTICAST_IF and
// IP_ADD_MEMBERSHIP options take.
in_addr Ip(const std::string& ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  return a;
}

// A socket of namespace k; fails the test when it cannot be made.
int MakeSocket(Lab& lab, int k, int type) {
  // EXPECT rather than ASSERT, so the test goes on after a failure and the caller gets -1. Later
  // calls on -1 fail, and the probes count that as no traffic.
  auto fd = lab.Socket(k, type);
  EXPECT_TRUE(fd) << fd.error().message();
  return fd ? *fd : -1;
}

// An ASSERT inside this void helper returns only from the helper, so the calling test keeps
// running after a failed setsockopt or bind.
void Bind(int fd, const std::string& ip, int port) {
  int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in a = Endpoint(ip, port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
}

// Membership is tied to the interface that owns localIP. The second-segment test relies on this
// when it joins only on the segment-1 address.
void Join(int fd, const std::string& group, const std::string& localIP) {
  ip_mreq m{};
  m.imr_multiaddr = Ip(group);
  m.imr_interface = Ip(localIP);
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0)
      << std::strerror(errno);
}

// Fails the test unless the whole datagram was accepted in one sendto.
void SendTo(int fd, const std::string& text, const std::string& ip, int port) {
  sockaddr_in to = Endpoint(ip, port);
  ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(text.size()))
      << std::strerror(errno);
}

// Waits for a datagram holding `text` (others are skipped); its source, or
// empty when none came within `limit`.
std::string ReceiveFrom(int fd, const std::string& text, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so skipped datagrams do not extend the wait. For example, with a
  // 2000 ms limit and 1200 ms spent on datagrams that did not match, the next poll gets only 800
  // ms.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // An expired deadline, a poll timeout and a poll error all give the same empty result as no
    // datagram arriving.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    // A datagram longer than the buffer is truncated and cannot equal the short probe texts.
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed recvfrom (n < 0), such as EAGAIN on a nonblocking socket, loops back to poll
    // without ending the wait.
    if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == text) {
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      return ip;
    }
  }
}

// Whether a TCP connection from namespace `from` to ip:port is established within `limit`.
bool Connects(Lab& lab, int from, const std::string& ip, int port,
              std::chrono::milliseconds limit) {
  // The socket is nonblocking, so a dropped SYN costs only `limit`. A blocking connect would wait
  // for the kernel's own retries.
  Fd s(MakeSocket(lab, from, SOCK_STREAM | SOCK_NONBLOCK));
  sockaddr_in to = Endpoint(ip, port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
  // Any error other than EINPROGRESS, such as a refused connection or EBADF on a -1 socket, means
  // no connection.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.get(), POLLOUT, 0};
  // A poll timeout is how a silently dropped connection shows up as blocked.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  // A socket becomes writable on failure as well as on success, so SO_ERROR decides whether the
  // handshake completed.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// Puts a command's output or its error message into one string, so the `find` checks and failure
// messages work on either outcome.
std::string Text(const base::Result<std::string>& r) { return r ? *r : r.error().message(); }

class LabTest : public ::testing::Test {
 protected:
  // A non-empty SkipReason skips each test before a lab is made. An ASSERT here stops the test
  // before its body runs. The lab has namespaces 0 and 1.
  void SetUp() override {
    if (auto reason = Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto lab = Lab::Create(2);
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
  }
  std::unique_ptr<Lab> lab_;
};

// Every firewall rule stops its traffic in its direction and nothing else;
// ClearFirewall before each case shows that it lifts them all. Probes go
// from namespace 0 to namespace 1.
TEST_F(LabTest, FirewallRulesStopExactlyTheirTraffic) {
  Lab& lab = *lab_;
  // IP_MULTICAST_IF makes group datagrams from this socket leave through namespace 0's interface.
  Fd sender(MakeSocket(lab, 0, SOCK_DGRAM));
  in_addr via = Ip(lab.Address(0));
  ASSERT_EQ(::setsockopt(sender.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0);
  // The receiving sockets are nonblocking, so the recvfrom after a ready poll can never stall the
  // probe.
  Fd group(MakeSocket(lab, 1, SOCK_DGRAM | SOCK_NONBLOCK));
  Bind(group.get(), "0.0.0.0", kGroupPort);
  Join(group.get(), kGroup, lab.Address(1));
  // A second UDP port shows that a rule on kGroupPort leaves other ports alone.
  Fd other(MakeSocket(lab, 1, SOCK_DGRAM | SOCK_NONBLOCK));
  Bind(other.get(), "0.0.0.0", 40000);
  // Two listeners show that the rule on 8443 leaves 8444 untouched. Connections are never
  // accepted; the kernel completes each handshake into the backlog of 16, and the cases add at
  // most one per listener each.
  Fd listenA(MakeSocket(lab, 1, SOCK_STREAM));
  Fd listenB(MakeSocket(lab, 1, SOCK_STREAM));
  Bind(listenA.get(), "0.0.0.0", 8443);
  Bind(listenB.get(), "0.0.0.0", 8444);
  ASSERT_EQ(::listen(listenA.get(), 16), 0);
  ASSERT_EQ(::listen(listenB.get(), 16), 0);

  // Each probe gets unique text, so a late datagram from an earlier probe is skipped by
  // ReceiveFrom instead of being counted.
  int serial = 0;
  // `expect` picks the wait: 2000 ms when the datagram should arrive, 250 ms when it should be
  // stopped. A blocked probe always waits out its whole limit, which keeps blocked cases short.
  auto datagram = [&](int receiver, const std::string& ip, int port, bool expect) {
    std::string text = "probe " + std::to_string(++serial);
    // A rule on the sender's way out fails the send itself (EPERM).
    sockaddr_in to = Endpoint(ip, port);
    if (::sendto(sender.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0)
      return false;
    std::string from = ReceiveFrom(receiver, text, expect ? 2000ms : 250ms);
    if (!from.empty()) {
      // Any datagram that does arrive must carry namespace 0's address as its source.
      EXPECT_EQ(from, lab.Address(0));
    }
    return !from.empty();
  };
  // std::map visits the probes in name order, so every case runs them in the same sequence.
  std::map<std::string, std::function<bool(bool)>> probes = {
      {"multicast", [&](bool e) { return datagram(group.get(), kGroup, kGroupPort, e); }},
      {"udp 23317", [&](bool e) { return datagram(group.get(), lab.Address(1), kGroupPort, e); }},
      {"udp 40000", [&](bool e) { return datagram(other.get(), lab.Address(1), 40000, e); }},
      {"tcp 8443", [&](bool e) { return Connects(lab, 0, lab.Address(1), 8443, e ? 2s : 250ms); }},
      {"tcp 8444", [&](bool e) { return Connects(lab, 0, lab.Address(1), 8444, e ? 2s : 250ms); }},
  };
  // `rule` installs one firewall rule, and `blocked` names the probes it must stop. Every other
  // probe must still pass.
  struct Case {
    std::string name;
    std::function<base::Status()> rule;
    std::set<std::string> blocked;
  };
  // The first case has no rule, which shows that every probe passes on a clear firewall.
  // Sender-side rules make sendto itself fail, and `datagram` reports that as not received.
  const Case cases[] = {
      {"no rule", [] { return base::Ok(); }, {}},
      {"multicast dropped by the receiver", [&] { return lab.DropMulticast(1); }, {"multicast"}},
      {"multicast dropped by the sender", [&] { return lab.DropMulticast(0); }, {"multicast"}},
      {"udp 23317 dropped", [&] { return lab.DropUdp(1, kGroupPort); }, {"multicast", "udp 23317"}},
      {"udp 23317 dropped by the sender",
       [&] { return lab.DropUdp(0, kGroupPort); },
       {"multicast", "udp 23317"}},
      {"tcp 8443 dropped", [&] { return lab.DropTcp(1, 8443); }, {"tcp 8443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both namespaces are cleared before each case, so only the current rule is active. Each case
    // passing therefore also shows that ClearFirewall lifted the previous rule.
    ASSERT_TRUE(lab.ClearFirewall(0));
    ASSERT_TRUE(lab.ClearFirewall(1));
    auto applied = c.rule();
    ASSERT_TRUE(applied) << applied.error().message();
    for (const auto& [name, probe] : probes) {
      // For example, in "tcp 8443 dropped", only "tcp 8443" gets expect = false. Its connect must
      // fail within 250 ms, and the four other probes must still succeed.
      bool expect = !c.blocked.contains(name);
      EXPECT_EQ(probe(expect), expect) << name;
    }
  }
}

TEST_F(LabTest, SetAddressReplacesTheAddressAndKeepsTheDefaultRoute) {
  Lab& lab = *lab_;
  // Replaces eth0's address in namespace 1 while the test runs.
  auto changed = lab.SetAddress(1, "eth0", "10.77.0.50/24");
  ASSERT_TRUE(changed) << changed.error().message();
  std::string addrs = Text(lab.Run(1, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"}));
  EXPECT_NE(addrs.find("10.77.0.50/24"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("10.77.0.2/"), std::string::npos) << addrs;
  std::string route = Text(lab.Run(1, {"ip", "route", "show", "default"}));
  // The default route names only the device, and it must survive the address change.
  EXPECT_NE(route.find("default dev eth0"), std::string::npos) << route;

  // Traffic both ways uses the new address.
  Fd at0(MakeSocket(lab, 0, SOCK_DGRAM));
  Fd at1(MakeSocket(lab, 1, SOCK_DGRAM));
  // The two sockets use the same port in separate namespaces, so the binds do not collide.
  Bind(at0.get(), "0.0.0.0", 40000);
  Bind(at1.get(), "0.0.0.0", 40000);
  SendTo(at0.get(), "to the new address", "10.77.0.50", 40000);
  // ReceiveFrom returns the source address, so this checks that the new address is reachable. The
  // next exchange checks that replies leave from it.
  EXPECT_EQ(ReceiveFrom(at1.get(), "to the new address", 2s), lab.Address(0));
  SendTo(at1.get(), "from the new address", lab.Address(0), 40000);
  EXPECT_EQ(ReceiveFrom(at0.get(), "from the new address", 2s), "10.77.0.50");
}

// A second segment: its own interface, MAC and subnet, and multicast sent
// out of it arrives at a socket joined only there.
TEST_F(LabTest, AddInterfaceJoinsASecondSegment) {
  Lab& lab = *lab_;
  // Both ends need an interface on segment 1 before traffic can cross it.
  for (int k : {0, 1}) {
    auto added = lab.AddInterface(k, 1);
    ASSERT_TRUE(added) << added.error().message();
  }
  // The second argument to Address selects the segment, here namespace 1's address on segment 1
  // (eth1).
  EXPECT_EQ(lab.Address(1, 1), "10.77.1.2");
  std::string link = Text(lab.Run(1, {"ip", "-o", "link", "show", "dev", "eth1"}));
  EXPECT_NE(link.find("<BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500"), std::string::npos) << link;
  EXPECT_NE(link.find("link/ether 02:77:01:00:00:02"), std::string::npos) << link;
  std::string addr = Text(lab.Run(1, {"ip", "-4", "-o", "addr", "show", "dev", "eth1"}));
  EXPECT_NE(addr.find("10.77.1.2/24"), std::string::npos) << addr;

  Fd sender(MakeSocket(lab, 0, SOCK_DGRAM));
  in_addr via = Ip(lab.Address(0, 1));
  // Multicast from this socket leaves through the segment-1 interface, not eth0.
  ASSERT_EQ(::setsockopt(sender.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0);
  Fd group(MakeSocket(lab, 1, SOCK_DGRAM));
  Bind(group.get(), "0.0.0.0", kGroupPort);
  // The socket joins only on the segment-1 address, so receiving the datagram shows it crossed
  // segment 1.
  Join(group.get(), kGroup, lab.Address(1, 1));
  SendTo(sender.get(), "on segment 1", kGroup, kGroupPort);
  EXPECT_EQ(ReceiveFrom(group.get(), "on segment 1", 2s), lab.Address(0, 1));
}

TEST_F(LabTest, ProcessesSeeOnlyTheirNamespace) {
  Lab& lab = *lab_;
  // One process prints both views, with a "/sys:" marker line between them, so the loop below can
  // split them.
  std::string out = Text(lab.Run(0, {"sh", "-c", "ip -o link; echo /sys:; ls /sys/class/net"}));
  std::istringstream lines(out);
  std::vector<std::string> links;
  std::string line;
  // Reads `ip -o link` lines up to the marker. Each name runs from after the first ": " to the
  // next ':' or '@'; for example "2: eth0@if7: <...>" gives "eth0".
  while (std::getline(lines, line) && line != "/sys:") {
    auto colon = line.find(": ");
    links.push_back(line.substr(colon + 2, line.find_first_of(":@", colon + 2) - colon - 2));
    if (links.back() == "lo") {
      EXPECT_NE(line.find("<LOOPBACK,UP,LOWER_UP>"), std::string::npos) << line;
    }
    if (links.back() == "eth0") {
      EXPECT_NE(line.find("<BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500"), std::string::npos) << line;
      EXPECT_NE(line.find("link/ether 02:77:00:00:00:01"), std::string::npos) << line;
    }
  }
  // Exactly these two links, in this order, and no interface from another namespace.
  EXPECT_EQ(links, (std::vector<std::string>{"lo", "eth0"})) << out;
  std::vector<std::string> sysfs;
  while (std::getline(lines, line)) sysfs.push_back(line);
  // ls sorts its output, which puts eth0 before lo.
  EXPECT_EQ(sysfs, (std::vector<std::string>{"eth0", "lo"})) << out;

  // A long-running child: its output line by line, its input, its exit status.
  auto child = lab.Spawn(
      1,
      {"sh", "-c", "ip -4 -o addr show dev eth0; while read l; do echo \"got $l\"; done; exit 3"});
  ASSERT_TRUE(child) << child.error().message();
  // The child's first line is the `ip addr` output for its eth0.
  auto first = child->ReadLine(2s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->find("10.77.0.2/24"), std::string::npos) << *first;
  // Write feeds the child's standard input, and the shell loop echoes each line back with "got ".
  ASSERT_TRUE(child->Write("hello\n"));
  EXPECT_EQ(Text(child->ReadLine(2s)), "got hello");
  // Closing standard input ends the read loop. The next ReadLine finds no line, and its error text
  // is expected to be "EOF".
  child->CloseStdin();
  EXPECT_EQ(Text(child->ReadLine(2s)), "EOF");
  auto status = child->Wait(2s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 3);

  // A failing command reports its status and its standard error.
  auto failed = lab.Run(0, {"sh", "-c", "echo broken >&2; exit 4"});
  // A nonzero exit makes Run fail, and its message carries both the exit status and the standard
  // error text.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("exit status 4: broken"), std::string::npos)
      << failed.error().message();
}

// The names of the namespaces that belong to process `pid`.
std::vector<std::string> NamespacesOf(pid_t pid) {
  // Lists every namespace on the host, not only the ones from this process.
  auto list = RunToEnd(LabCommand::Of({"ip", "netns", "list"}));
  EXPECT_TRUE(list) << list.error().message();
  std::vector<std::string> out;
  std::istringstream lines(list ? *list : "");
  // A list line may carry more after the name, so it is cut at the first space.
  std::string mine = "qvlab-" + std::to_string(pid), line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    // Requiring '-' or '_' after the pid keeps pid 12 from matching names made by pid 123.
    if (name.starts_with(mine + "-") || name.starts_with(mine + "_")) out.push_back(name);
  }
  return out;
}

TEST(LabLifetime, DestroyingTheLabKillsItsProcessesAndDeletesItsNamespaces) {
  if (auto reason = Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto lab = Lab::Create(3);
  ASSERT_TRUE(lab) << lab.error().message();
  // Namespace 2 gains segment 1, so teardown must also remove what AddInterface added.
  ASSERT_TRUE((*lab)->AddInterface(2, 1));
  // The hub and the three namespaces.
  EXPECT_EQ(NamespacesOf(::getpid()).size(), 4u);
  auto sleeper = (*lab)->Spawn(1, {"sleep", "60"});
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  // The pid is read before the lab is destroyed, so it can be checked afterwards.
  pid_t pid = sleeper->pid();
  // Destroys the Lab held in the Result, which runs its teardown.
  lab->reset();
  // Killed and reaped: the pid no longer exists at all.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The LabProcess outlives the Lab, and Wait still reports the status. 128 + SIGKILL is the shell
  // convention for death by that signal.
  auto status = sleeper->Wait(100ms);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_EQ(NamespacesOf(::getpid()), std::vector<std::string>{});
}

// A test binary that is killed never runs its destructors: the next lab made
// anywhere deletes what it left.
TEST(LabLifetime, CreateDeletesWhatAKilledProcessLeft) {
  if (auto reason = Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  // The pipe lets the child report whether its Create succeeded before it is killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes a lab and pauses, holding its namespaces until SIGKILL. _exit is not reached
  // while it is paused.
  if (child == 0) {
    auto lab = Lab::Create(2);
    char c = lab ? '1' : '0';
    ssize_t ignored = ::write(ready[1], &c, 1);
    (void)ignored;
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has written, so its namespaces exist before the kill.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The result is checked only after the child is reaped, so a failed child is still killed.
  ASSERT_EQ(c, '1');
  // Three leftovers named with the child's pid: the hub and two namespaces.
  EXPECT_EQ(NamespacesOf(child).size(), 3u);

  // Only this Create runs between the checks, so it must delete the dead child's namespaces.
  auto lab = Lab::Create(1);
  ASSERT_TRUE(lab) << lab.error().message();
  EXPECT_EQ(NamespacesOf(child), std::vector<std::string>{});
  // This process's new lab: its hub and one namespace.
  EXPECT_EQ(NamespacesOf(::getpid()).size(), 2u);
}

}  // namespace
}  // namespace quorvale::testlab
