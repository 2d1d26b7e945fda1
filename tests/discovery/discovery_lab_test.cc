// Discovery between real processes in the network lab: each peer is a
// discovery_peer process in its own namespace, watched through its output.
// Nothing here starts a discovery object outside a lab namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lab/lab.h"

namespace quorvale::testlab {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kGroup = "224.0.0.167";
constexpr int kPort = 23317;

// The value of "key=" in a peer's output line, up to the next space.
std::string Field(const std::string& line, const std::string& key) {
  std::string tag = " " + key + "=";
  size_t at = (" " + line).find(tag);
  if (at == std::string::npos) return "";
  size_t start = at + tag.size() - 1;
  return line.substr(start, line.find(' ', start) - start);
}

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One discovery_peer process in a lab namespace.
class Peer {
 public:
  static std::optional<Peer> Start(Lab& lab, int k, std::vector<std::string> args) {
    args.insert(args.begin(), DISCOVERY_PEER_BINARY);
    auto process = lab.Spawn(k, args);
    EXPECT_TRUE(process) << process.error().message();
    if (!process) return std::nullopt;
    Peer peer(std::move(*process));
    auto self = peer.Wait("self ", 5s);
    auto started = peer.Wait("started ", 5s);
    EXPECT_TRUE(self && started) << "peer in namespace " << k << " did not start\n" << peer.Dump();
    if (!self || !started) return std::nullopt;
    peer.fp_ = Field(*self, "fp");
    return peer;
  }

  const std::string& fp() const { return fp_; }

  // The next output line that starts with `prefix` (log lines are skipped).
  std::optional<std::string> Wait(const std::string& prefix, std::chrono::milliseconds limit) {
    auto line =
        process_.WaitForLine([&](const std::string& l) { return l.starts_with(prefix); }, limit);
    if (!line) return std::nullopt;
    return *line;
  }
  // The first line ever printed that starts with `prefix`, waiting for it
  // when it has not come yet.
  std::optional<std::string> Seen(const std::string& prefix, std::chrono::milliseconds limit) {
    for (const auto& line : process_.Lines())
      if (line.starts_with(prefix)) return line;
    return Wait(prefix, limit);
  }
  // The "found" line for the peer with fingerprint `fp`.
  std::optional<std::string> WaitFound(const std::string& fp, std::chrono::milliseconds limit) {
    return Seen("found fp=" + fp + " ", limit);
  }
  // Sends a command and waits for its answer line.
  std::optional<std::string> Ask(const std::string& command, const std::string& answer) {
    if (!process_.Write(command + "\n")) return std::nullopt;
    return Wait(answer, 5s);
  }
  // UDPStats as (sent, received).
  std::pair<long, long> Stats() {
    auto line = Ask("stats", "stats ");
    EXPECT_TRUE(line) << Dump();
    if (!line) return {-1, -1};
    return {std::stol(Field(*line, "sent")), std::stol(Field(*line, "received"))};
  }
  int Threads() {
    auto line = Ask("threads", "threads ");
    EXPECT_TRUE(line) << Dump();
    return line ? std::stoi(line->substr(8)) : -1;
  }
  void Send(const std::string& command) { EXPECT_TRUE(process_.Write(command + "\n")); }

  // How many lines printed so far start with `prefix`.
  size_t Count(const std::string& prefix) const {
    const auto& lines = process_.Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const auto& l) { return l.starts_with(prefix); }));
  }

  // The last lines of its output, for failure messages.
  std::string Dump() const {
    const auto& lines = process_.Lines();
    std::string out;
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
      out += "  | " + lines[i] + "\n";
    return out;
  }

 private:
  explicit Peer(LabProcess process) : process_(std::move(process)) {}
  LabProcess process_;
  std::string fp_;
};

// A plain UDP socket of a lab namespace.
class Udp {
 public:
  Udp(Lab& lab, int k) {
    auto fd = lab.Socket(k, SOCK_DGRAM);
    EXPECT_TRUE(fd) << fd.error().message();
    fd_ = fd ? *fd : -1;
  }
  ~Udp() {
    if (fd_ >= 0) ::close(fd_);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  // Bound to 0.0.0.0:port, receiving the group only where it joined.
  void ListenOnly(int port, const std::string& joinOn) {
    int one = 1, zero = 0;
    ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero), 0);
    sockaddr_in a = Endpoint("0.0.0.0", port);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ip_mreq m{};
    ::inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    ::inet_pton(AF_INET, joinOn.c_str(), &m.imr_interface);
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0)
        << std::strerror(errno);
  }

  void SendTo(const std::string& text, const std::string& ip, int port) {
    sockaddr_in to = Endpoint(ip, port);
    EXPECT_EQ(
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(text.size()))
        << std::strerror(errno);
  }

  // Drops every datagram that already arrived.
  void Drain() {
    char buf[65536];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }

  // The source IPs of the datagrams holding fingerprint `fp` that arrive
  // within `limit`; stops early once `enough` distinct sources came.
  std::set<std::string> SourcesOf(const std::string& fp, std::chrono::milliseconds limit,
                                  size_t enough) {
    std::set<std::string> sources;
    auto until = Clock::now() + limit;
    while (sources.size() < enough) {
      long left = Millis(until - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto json = nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
      if (json.is_object() && json.value("fingerprint", "") == fp) {
        char ip[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        sources.insert(ip);
      }
    }
    return sources;
  }

 private:
  static sockaddr_in Endpoint(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  int fd_ = -1;
};

std::string Announcement(const std::string& fp, const std::string& alias) {
  return nlohmann::json{{"alias", alias}, {"fingerprint", fp}, {"announce", true}}.dump();
}

class DiscoveryLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  Lab& MakeLab(int namespaces) {
    auto lab = Lab::Create(namespaces);
    EXPECT_TRUE(lab) << lab.error().message();
    if (lab) lab_ = std::move(*lab);
    return *lab_;
  }
  std::unique_ptr<Lab> lab_;
};

std::vector<std::string> SenderArgs(int seed) {
  return {"--sender",          "--code", "123456", "--port", "23000", "--alias", "sender", "--seed",
          std::to_string(seed)};
}
std::vector<std::string> ReceiverArgs(int seed) {
  return {"--alias", "receiver" + std::to_string(seed), "--seed", std::to_string(seed)};
}

// A sender with a code and a receiver see each other by multicast alone,
// with the addresses each advertises; the sender's goodbye removes it from
// the receiver's table at once, long before the entry would expire.
TEST_F(DiscoveryLabTest, SenderAndReceiverSeeEachOtherAndAGoodbyeRemovesAtOnce) {
  Lab& lab = MakeLab(2);
  auto sender = Peer::Start(lab, 0, SenderArgs(1));
  ASSERT_TRUE(sender);
  auto began = Clock::now();
  auto receiver = Peer::Start(lab, 1, ReceiverArgs(2));
  ASSERT_TRUE(receiver);

  auto atReceiver = receiver->WaitFound(sender->fp(), 5s);
  auto receiverSaw = Clock::now() - began;
  ASSERT_TRUE(atReceiver) << "receiver never saw the sender\n" << receiver->Dump();
  auto atSender = sender->WaitFound(receiver->fp(), 5s);
  auto senderSaw = Clock::now() - began;
  ASSERT_TRUE(atSender) << "sender never saw the receiver\n" << sender->Dump();
  std::cout << "time to first sight from the receiver's start: receiver saw the sender after "
            << Millis(receiverSaw) << " ms, the sender saw the receiver after " << Millis(senderSaw)
            << " ms\n";

  EXPECT_EQ(Field(*atReceiver, "addrs"), "tcp://10.77.0.1:23000") << *atReceiver;
  EXPECT_EQ(Field(*atReceiver, "code"), "123456") << *atReceiver;
  EXPECT_EQ(Field(*atReceiver, "alias"), "sender") << *atReceiver;
  EXPECT_EQ(Field(*atReceiver, "ip"), "10.77.0.1") << *atReceiver;
  EXPECT_EQ(Field(*atSender, "addrs"), "tcp://10.77.0.2:23317") << *atSender;
  EXPECT_EQ(Field(*atSender, "code"), "-") << *atSender;
  EXPECT_EQ(Field(*atSender, "alias"), "receiver2") << *atSender;

  auto stopping = Clock::now();
  sender->Send("stop");
  auto lost = receiver->Seen("lost fp=" + sender->fp(), 2s);
  ASSERT_TRUE(lost) << "the goodbye did not remove the sender\n" << receiver->Dump();
  std::cout << "the sender's goodbye removed it from the receiver's table after "
            << std::chrono::duration<double, std::milli>(Clock::now() - stopping).count()
            << " ms\n";
  EXPECT_LT(Clock::now() - stopping, 1500ms);
  auto devices = receiver->Ask("devices", "devices-end");
  ASSERT_TRUE(devices);
  EXPECT_TRUE(sender->Wait("stopped", 5s)) << sender->Dump();
}

TEST_F(DiscoveryLabTest, ANamespaceThatJoinsLaterIsFoundByEveryone) {
  Lab& lab = MakeLab(3);
  auto sender = Peer::Start(lab, 0, SenderArgs(1));
  auto receiver = Peer::Start(lab, 1, ReceiverArgs(2));
  ASSERT_TRUE(sender && receiver);
  ASSERT_TRUE(sender->WaitFound(receiver->fp(), 5s)) << sender->Dump();
  ASSERT_TRUE(receiver->WaitFound(sender->fp(), 5s)) << receiver->Dump();

  auto late = Peer::Start(lab, 2, ReceiverArgs(3));
  ASSERT_TRUE(late);
  auto atSender = sender->WaitFound(late->fp(), 5s);
  ASSERT_TRUE(atSender) << sender->Dump();
  EXPECT_EQ(Field(*atSender, "addrs"), "tcp://10.77.0.3:23317");
  EXPECT_TRUE(receiver->WaitFound(late->fp(), 5s)) << receiver->Dump();
  auto senderAtLate = late->WaitFound(sender->fp(), 5s);
  ASSERT_TRUE(senderAtLate) << late->Dump();
  EXPECT_EQ(Field(*senderAtLate, "addrs"), "tcp://10.77.0.1:23000");
  EXPECT_TRUE(late->WaitFound(receiver->fp(), 5s)) << late->Dump();
}

// With an interface on a second segment, the sender's announcements go out
// of both: a plain listener that joined the group only on the second
// segment hears them from the sender's address there.
TEST_F(DiscoveryLabTest, TwoInterfacesAnnounceOnBoth) {
  Lab& lab = MakeLab(2);
  for (int k : {0, 1}) ASSERT_TRUE(lab.AddInterface(k, 1));
  Udp onFirst(lab, 1), onSecond(lab, 1);
  onFirst.ListenOnly(kPort, lab.Address(1, 0));
  onSecond.ListenOnly(kPort, lab.Address(1, 1));

  auto sender = Peer::Start(lab, 0, SenderArgs(1));
  ASSERT_TRUE(sender);
  EXPECT_EQ(onSecond.SourcesOf(sender->fp(), 3s, 1), std::set<std::string>{lab.Address(0, 1)})
      << sender->Dump();
  EXPECT_EQ(onFirst.SourcesOf(sender->fp(), 3s, 1), std::set<std::string>{lab.Address(0, 0)})
      << sender->Dump();
}

// Datagrams that are not a JSON object, and announcements that carry the
// receiver's own fingerprint, are dropped before they are counted; a foreign
// announcement sent the same way is counted and admitted.
TEST_F(DiscoveryLabTest, DatagramsThatAreNotJsonOrCarryTheOwnFingerprintAreNotCounted) {
  Lab& lab = MakeLab(2);
  auto receiver = Peer::Start(lab, 1, ReceiverArgs(2));
  ASSERT_TRUE(receiver);
  Udp injector(lab, 0);
  auto [sent0, received0] = receiver->Stats();

  const std::string dropped[] = {
      "not json",
      "{\"alias\":\"cut",
      "[1,2,3]",
      "",
      Announcement(receiver->fp(), "me again"),
      // Keys match whatever their case.
      "{\"ALIAS\":\"me\",\"FingerPrint\":\"" + receiver->fp() + "\"}",
  };
  for (const auto& datagram : dropped) {
    injector.SendTo(datagram, kGroup, kPort);
    injector.SendTo(datagram, lab.Address(1), kPort);
  }
  // Delivery inside the lab takes well under a millisecond.
  std::this_thread::sleep_for(300ms);
  auto [sent1, received1] = receiver->Stats();
  EXPECT_EQ(received1, received0) << receiver->Dump();

  const std::string stranger = "STRANGER-FINGERPRINT-0001";
  injector.SendTo(Announcement(stranger, "stranger"), kGroup, kPort);
  ASSERT_TRUE(receiver->WaitFound(stranger, 2s)) << receiver->Dump();
  auto [sent2, received2] = receiver->Stats();
  EXPECT_GT(received2, received1);
  (void)sent0, (void)sent1, (void)sent2;
}

// A sender with two receivers present, then hit by a flood of announcements
// from a thousand new fingerprints: its thread count stays that of a fixed
// set of tasks and pools.
TEST_F(DiscoveryLabTest, ThreadCountStaysBoundedWithPeersAndAFloodOfNewcomers) {
  Lab& lab = MakeLab(4);
  auto sender = Peer::Start(lab, 0, SenderArgs(1));
  auto first = Peer::Start(lab, 1, ReceiverArgs(2));
  auto second = Peer::Start(lab, 2, ReceiverArgs(3));
  ASSERT_TRUE(sender && first && second);
  ASSERT_TRUE(sender->WaitFound(first->fp(), 5s)) << sender->Dump();
  ASSERT_TRUE(sender->WaitFound(second->fp(), 5s)) << sender->Dump();
  int withPeers = sender->Threads();

  Udp flood(lab, 3);
  int peak = withPeers;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100; ++i) {
      std::string fp = "FLOOD-" + std::to_string(round * 100 + i);
      flood.SendTo(Announcement(fp, "flood"), i % 2 ? kGroup : lab.Address(0), kPort);
    }
    peak = std::max(peak, sender->Threads());
  }
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, sender->Threads());
  }
  size_t admitted = sender->Count("found fp=FLOOD-");
  std::cout << "sender threads: " << withPeers << " with two peers, peak " << peak
            << " under a flood of 1000 newcomers (" << admitted << " of them admitted)\n";
  EXPECT_GE(admitted, 100u) << "the flood did not reach the sender";
  EXPECT_GT(withPeers, 0);
  EXPECT_LE(peak, withPeers + 4) << "threads grow with the peers or datagrams";
  EXPECT_LE(peak, 24);
}

// An invitation by HTTP reaches the receiver's callback with the address it
// came from in front (the sender's source address and its port), the same
// invitation by UDP with the addresses as sent.
TEST_F(DiscoveryLabTest, AnInvitationByHTTPGetsTheSourceAddressInFrontAndByUDPNot) {
  Lab& lab = MakeLab(2);
  auto sender = Peer::Start(lab, 0, SenderArgs(1));
  auto receiver = Peer::Start(lab, 1, ReceiverArgs(2));
  ASSERT_TRUE(sender && receiver);
  ASSERT_TRUE(sender->WaitFound(receiver->fp(), 5s)) << sender->Dump();
  const std::string ab = "tcp://10.1.1.1:23000,tcp://10.2.2.2:23000";

  auto sent = sender->Ask("invite-http " + lab.Address(1) + " " + ab, "invite");
  ASSERT_TRUE(sent) << sender->Dump();
  EXPECT_EQ(*sent, "invited ok");
  auto got = receiver->Wait("invite fp=" + sender->fp(), 3s);
  ASSERT_TRUE(got) << receiver->Dump();
  EXPECT_EQ(Field(*got, "addrs"), "tcp://" + lab.Address(0) + ":23000," + ab) << *got;

  sent = sender->Ask("invite-udp " + receiver->fp() + " " + ab, "invite");
  ASSERT_TRUE(sent) << sender->Dump();
  EXPECT_EQ(*sent, "invited ok");
  // Sent twice: both copies reach the callback.
  got = receiver->Wait("invite fp=" + sender->fp(), 3s);
  ASSERT_TRUE(got) << receiver->Dump();
  EXPECT_EQ(Field(*got, "addrs"), ab) << *got;
}

// With multicast dropped in every namespace, one register probe makes both
// ends know each other, whichever end probes.
TEST_F(DiscoveryLabTest, WithoutMulticastARegisterProbeIntroducesBothEnds) {
  Lab& lab = MakeLab(3);
  for (int k : {0, 1, 2}) ASSERT_TRUE(lab.DropMulticast(k));
  auto a = Peer::Start(lab, 0, SenderArgs(1));
  auto b = Peer::Start(lab, 1, ReceiverArgs(2));
  auto c = Peer::Start(lab, 2, ReceiverArgs(3));
  ASSERT_TRUE(a && b && c);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(a->Seen("found fp=" + b->fp(), 0ms)) << "multicast still gets through";

  struct Pair {
    Peer& prober;
    Peer& probed;
    int probedNs;
  };
  for (Pair p : {Pair{*a, *b, 1}, Pair{*c, *a, 0}}) {
    auto probed = p.prober.Ask("probe " + lab.Address(p.probedNs), "probed ");
    ASSERT_TRUE(probed) << p.prober.Dump();
    EXPECT_EQ(*probed, "probed ok=true") << p.prober.Dump();
    auto atProber = p.prober.Seen("found fp=" + p.probed.fp(), 2s);
    ASSERT_TRUE(atProber) << p.prober.Dump();
    EXPECT_EQ(Field(*atProber, "ip"), lab.Address(p.probedNs));
    EXPECT_TRUE(p.probed.Seen("found fp=" + p.prober.fp(), 2s)) << p.probed.Dump();
  }
}

// A second object in the same namespace cannot have the HTTP port: it says
// so and goes on by UDP.
TEST_F(DiscoveryLabTest, ABindFailureOfTheHTTPEndpointLeavesUDPWorking) {
  Lab& lab = MakeLab(2);
  auto first = Peer::Start(lab, 0, ReceiverArgs(1));
  auto second = Peer::Start(lab, 0, ReceiverArgs(2));
  auto other = Peer::Start(lab, 1, SenderArgs(3));
  ASSERT_TRUE(first && second && other);
  auto err = second->Ask("bind-error", "bind-error ");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("address already in use"), std::string::npos) << *err;
  EXPECT_TRUE(second->Seen("log   [局域网] HTTP 发现服务绑定失败: ", 0ms)) << second->Dump();
  EXPECT_EQ(*first->Ask("bind-error", "bind-error "), "bind-error -");
  EXPECT_TRUE(second->WaitFound(other->fp(), 5s)) << second->Dump();
  EXPECT_TRUE(other->WaitFound(second->fp(), 5s)) << other->Dump();
}

// An address change at run time, with the real check period and address
// cache lifetime (10 s each): after the first check (which always counts as
// a change) the address of the peer's interface is replaced; a later check
// binds the sockets for the new address, and a plain listener in another
// namespace hears the announcements come from it. (Between the change and
// that check the socket on the old address fails every send, which blocks
// multicast; the rebind lifts that.)
TEST_F(DiscoveryLabTest, AnAddressChangeAtRunTimeMovesTheSockets) {
  Lab& lab = MakeLab(2);
  Udp listener(lab, 1);
  listener.ListenOnly(kPort, lab.Address(1));
  auto peer = Peer::Start(lab, 0, ReceiverArgs(1));
  ASSERT_TRUE(peer);
  const std::string rebound = "log   [局域网] 网络已切换 (新IP: ";
  ASSERT_TRUE(peer->Seen(rebound + "10.77.0.1), 重新绑定 1 个 socket", 20s)) << peer->Dump();
  listener.Drain();
  EXPECT_EQ(listener.SourcesOf(peer->fp(), 3s, 1), std::set<std::string>{"10.77.0.1"});

  auto changed = Clock::now();
  ASSERT_TRUE(lab.SetAddress(0, "eth0", "10.77.0.50/24"));
  auto moved = peer->Seen(rebound + "10.77.0.50), 重新绑定 1 个 socket", 25s);
  ASSERT_TRUE(moved) << peer->Dump();
  auto took = Clock::now() - changed;
  std::cout << "sockets rebound " << Millis(took)
            << " ms after the address change (check period 10 s, address cache 10 s)\n";
  EXPECT_LT(took, 21s);
  EXPECT_TRUE(
      peer->Seen("log   [局域网] 检测到网络变化: [tcp://10.77.0.1:0] → "
                 "[tcp://10.77.0.50:0] (旧 sockets=1)",
                 1s))
      << peer->Dump();
  listener.Drain();
  EXPECT_EQ(listener.SourcesOf(peer->fp(), 3s, 2), std::set<std::string>{"10.77.0.50"})
      << peer->Dump();
}

}  // namespace
}  // namespace quorvale::testlab
