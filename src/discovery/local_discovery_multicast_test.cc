// The multicast half of LocalDiscovery, every case in a fresh network
// namespace of its own (see test_netns.h).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_discovery.h"
#include "discovery/test_netns.h"

namespace quorvale::discovery {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::LabInterface;

constexpr const char* kGroup = "224.0.0.167";

// Builds a 32-byte device ID with every byte set to n. Each test refers to a peer only through
// Id(n) or its String() fingerprint, so the same n always names the same device; Id(1) is the
// object under test in most cases.
protocol::DeviceID Id(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return protocol::DeviceID(b);
}

// Collects the object's log lines.
class LogSink {
 public:
  // The lambda captures this, so the sink must outlive the LocalDiscovery holding the callback.
  // Object declares log before d, so d is destroyed first. The lock is needed because lines can
  // arrive from the object's own threads while the test thread counts them.
  LocalDiscovery::LogCallback Callback() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      // Wakes every WaitFor caller so it re-counts after each new line.
      cv_.notify_all();
    };
  }
  // Counts lines that contain part as a substring, not exact matches. A short fragment therefore
  // counts every longer line containing it, which later checks rely on when they count a prefix
  // across differently parameterised lines.
  int Count(const std::string& part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits until `part` has been logged `times` times.
  bool WaitFor(const std::string& part, int times = 1, milliseconds timeout = 2s) {
    // Lines logged before this call already count. The predicate is re-evaluated after each
    // notify, and wait_for returns its value at timeout, so false means fewer than times matching
    // lines after timeout.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
      return n >= times;
    });
  }
  std::string Dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  // mutable so the const Count and Dump can still lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The object sees exactly the given interfaces and no real system state. The default-route IP is
// the first address of the first interface, and an empty list yields nullopt. A non-empty list
// must have an address on its first interface, because front() is called unchecked.
DiscoveryOptions LabOptions(std::vector<net::Interface> ifaces) {
  DiscoveryOptions o;
  std::string primary = ifaces.empty() ? "" : ifaces.front().addrs.front().ip;
  o.interfaces = [ifaces] { return base::Result<std::vector<net::Interface>>(ifaces); };
  o.defaultRouteIP = [primary]() -> std::optional<std::string> {
    if (primary.empty()) return std::nullopt;
    return primary;
  };
  // Reporting no file present selects the per-interface layout; the wildcard test overrides this
  // with one path that exists.
  o.fileExists = [](const std::string&) { return false; };
  // Short waits make the three start announcements go out within tens of milliseconds. Periods and
  // goodbye spacing are shortened the same way so the tests finish quickly.
  o.timing.initialAnnounce[0] = 10ms;
  o.timing.initialAnnounce[1] = 20ms;
  o.timing.initialAnnounce[2] = 30ms;
  o.timing.senderPeriod = 50ms;
  o.timing.receiverPeriod = 100ms;
  o.timing.goodbyeSpacing = 5ms;
  return o;
}

// The announce loop stays silent for the whole test.
void QuietLoop(DiscoveryOptions& o) {
  // Pushing each start wait to 60 s keeps the loop from sending during the test. UDPStats().first
  // then counts only announcements the test itself triggers.
  for (auto& w : o.timing.initialAnnounce) w = 60s;
}

// Member order matters: log is built before d and destroyed after it, so the log callback never
// outlives its sink.
struct Object {
  LogSink log;
  std::unique_ptr<LocalDiscovery> d;
  // The UDP port the objects bind stays 23317 in these tests whether port is 0 or 23000, as the
  // address checks below show.
  Object(uint8_t id, DiscoveryOptions o, int port = 0) {
    d = std::make_unique<LocalDiscovery>(Id(id), port, std::move(o));
    d->SetLogCallback(log.Callback());
    d->SetLocalCode("");  // as a receiver-side owner does; senders set theirs
  }
};

// A bare UDP endpoint playing a peer.
struct Peer {
  // A shared_ptr lets copies of a Peer, such as the one returned from GroupListener or those moved
  // into a vector, share one socket.
  std::shared_ptr<net::UdpSocket> sock;
  explicit Peer(const std::string& ip, int port = 0) {
    // Address reuse lets a listener bind the group port that the object's group receiver also
    // holds. With port 0 each peer gets its own ephemeral port, so several peers on one IP have
    // distinct source addresses.
    auto s = net::UdpSocket::ListenReuseAddr(ip, port);
    EXPECT_TRUE(s) << s.error().message();
    // On failure sock stays null and later calls dereference it; the EXPECT above at least reports
    // why binding failed.
    if (s) sock = *s;
  }
  // A listener of the group on one interface.
  static Peer GroupListener(int ifindex) {
    // Binds the group address itself on the port the objects use, then joins the group only on
    // ifindex.
    Peer p(kGroup, 23317);
    EXPECT_TRUE(p.sock->SetMulticastAll(false));
    EXPECT_TRUE(p.sock->JoinGroup(kGroup, ifindex));
    return p;
  }
  void Send(const MulticastMessage& m, const net::UdpAddress& to) {
    SendRaw(EncodeMulticastMessage(m), to);
  }
  void SendRaw(const std::string& data, const net::UdpAddress& to) {
    // ASSERT inside a void helper returns from SendRaw only, not from the calling test.
    ASSERT_TRUE(sock->WriteTo(data.data(), data.size(), to));
  }
  // Waits at most within for one datagram and returns its bytes; a timeout, a poll error or a
  // failed read all give nullopt.
  std::optional<std::string> Read(milliseconds within) {
    pollfd p{sock->NativeFd(), POLLIN, 0};
    // poll returns the number of ready descriptors. 0 (timeout) and -1 (error) both mean nothing
    // was read.
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    // 64 KiB holds any UDP payload, so a datagram is never truncated.
    char buf[65536];
    auto got = sock->ReadFrom(buf, sizeof buf);
    if (!got) return std::nullopt;
    return std::string(buf, got->size);
  }
};

// An empty type is a plain announcement; the tests also use "goodbye" and "invite". With announce
// set, the receiving object answers, either by UDP or through httpReply.
MulticastMessage Msg(uint8_t id, const std::string& alias, const std::string& type = "",
                     bool announce = false) {
  MulticastMessage m;
  m.Alias = alias;
  m.Fingerprint = Id(id).String();
  m.Type = type;
  m.Announce = announce;
  return m;
}

// pred is checked before any time test, so a condition that already holds returns true at once.
// Otherwise it is polled every 5 ms until it holds or timeout has passed.
template <class Pred>
bool Eventually(Pred pred, milliseconds timeout = 2s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The address of the object's own socket on va, where direct datagrams from a peer are sent.
const net::UdpAddress kAtVa{"10.77.0.1", 23317};

// In this layout there is one socket per listed interface, in list order, plus a final group
// receiver. A second Start binds nothing new. Stop closes every socket and sends the goodbye once,
// a second Stop only logs, and Start after Stop fails.
TEST(LocalDiscoveryMulticastTest, PerInterfaceLayoutStartTwiceStopTwice) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto vc = LabInterface("vc", "10.78.0.1");
    Object o(1, LabOptions({va, vc}));
    ASSERT_TRUE(o.d->Start());
    // The copy is taken before Stop so its conn pointers can still be checked for closure after
    // Sockets() is emptied.
    auto socks = o.d->Sockets();
    ASSERT_EQ(socks.size(), 3u) << o.log.Dump();
    EXPECT_EQ(socks[0].iface.name, "va");
    EXPECT_EQ(socks[0].conn->LocalAddr().String(), "10.77.0.1:23317");
    EXPECT_EQ(socks[0].localIP, "10.77.0.1");
    // pc stays null in this layout; the wildcard layout sets it to conn.
    EXPECT_FALSE(socks[0].pc);
    EXPECT_EQ(socks[1].conn->LocalAddr().String(), "10.78.0.1:23317");
    EXPECT_TRUE(socks[2].groupReceiver);
    EXPECT_EQ(socks[2].conn->LocalAddr().String(), "224.0.0.167:23317");
    for (const char* line :
         {"[局域网] 已绑定 va (10.77.0.1)", "[局域网] 已绑定 vc (10.78.0.1)",
          "[局域网] 发现服务已启动 (模式: 接收端, 配对码: )",
          "[局域网] UDP端口: 23317, 组播地址: 224.0.0.167", "[局域网] 已绑定 2 个网络接口"}) {
      // Each setup line must appear exactly once, which also shows Start ran its binding only
      // once.
      EXPECT_EQ(o.log.Count(line), 1) << line << "\n" << o.log.Dump();
    }
    // Started already: no second bind.
    ASSERT_TRUE(o.d->Start());
    EXPECT_EQ(o.log.Count("发现服务已启动"), 1);
    EXPECT_EQ(o.d->Sockets().size(), 3u);

    o.d->Stop();
    EXPECT_EQ(o.log.Count("[局域网] Stop() 被调用 (running=true)"), 1);
    EXPECT_EQ(o.log.Count("[局域网] 已发送 UDP goodbye 多播 × 3"), 1);
    EXPECT_TRUE(o.d->Sockets().empty());
    // The copied handles observe the close, so Stop closes the socket objects themselves, not just
    // the list.
    EXPECT_TRUE(socks[0].conn->closed() && socks[2].conn->closed());
    o.d->Stop();
    EXPECT_EQ(o.log.Count("[局域网] Stop() 被调用 (running=false)"), 1);
    EXPECT_EQ(o.log.Count("已发送 UDP goodbye"), 1);
    EXPECT_FALSE(o.d->Start()) << "a stopped object is not started again";
  });
}

TEST(LocalDiscoveryMulticastTest, WildcardLayoutOnMobileSystemsReceivesTheGroup) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto opts = LabOptions({va});
    opts.fileExists = [](const std::string& path) { return path == "/system/build.prop"; };
    Object o(1, opts);
    ASSERT_TRUE(o.d->Start());
    auto socks = o.d->Sockets();
    ASSERT_EQ(socks.size(), 1u) << o.log.Dump();
    EXPECT_EQ(socks[0].conn->LocalAddr().String(), "0.0.0.0:23317");
    EXPECT_EQ(socks[0].pc, socks[0].conn);
    EXPECT_EQ(socks[0].iface.name, "va");
    EXPECT_EQ(socks[0].localIP, "10.77.0.1");
    for (std::string line : {std::string("[局域网] linux 平台，使用 0.0.0.0 绑定以接收组播..."),
                             std::string("[局域网] 发现本地IP: 10.77.0.1"),
                             "[局域网] linux 已加入组播组 224.0.0.167 (1 个接口, 出口=va idx=" +
                                 std::to_string(va.index) + ")",
                             std::string("[局域网] 已绑定 0.0.0.0:23317 (本机IP: 10.77.0.1)"),
                             std::string("[局域网] 已绑定 1 个网络接口")}) {
      EXPECT_EQ(o.log.Count(line), 1) << line << "\n" << o.log.Dump();
    }
    // An announcement multicast on the wire reaches the wildcard socket.
    Peer peer("10.77.0.2");
    // Sending out vb, the other end of va's pair, makes the datagram arrive at va from the wire.
    ASSERT_TRUE(peer.sock->SetMulticastInterface(static_cast<int>(if_nametoindex("vb"))));
    peer.Send(Msg(7, "peer"), net::UdpAddress{kGroup, 23317});
    ASSERT_TRUE(Eventually([&] { return o.d->GetDeviceCached(Id(7).String()) != nullptr; }))
        << o.log.Dump();
    // The device records the wildcard socket as the one it was heard on.
    EXPECT_EQ(o.d->GetDeviceCached(Id(7).String())->RemoteSocket, socks[0].conn);
  });
}

// Each case builds a fresh object. When Start fails, the object stays marked running, so a second
// Start reports success without binding anything.
TEST(LocalDiscoveryMulticastTest, StartErrorsLeaveTheObjectMarkedRunning) {
  RUN_IN_FRESH_NETNS([&] {
    struct Case {
      const char* name;
      net::InterfaceLister lister;
      std::optional<std::string> primary;
      std::string wantErr;  // empty: Start succeeds with the fallback socket
    };
    // The first case lists no interfaces successfully, the second fails to list them with no
    // default route, and the third fails to list them but has a primary IP that binds. The third
    // yields a socket named "fallback" with index 0 plus a group receiver.
    const Case cases[] = {
        {"no usable interface", [] { return base::Result<std::vector<net::Interface>>(); },
         "10.77.0.1", "no usable network interfaces found"},
        {"list fails, no primary",
         []() -> base::Result<std::vector<net::Interface>> { return base::Fail("boom"); },
         std::nullopt, "get interfaces: boom (and fallback failed)"},
        {"list fails, primary binds",
         []() -> base::Result<std::vector<net::Interface>> { return base::Fail("boom"); },
         "10.77.0.1", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto opts = LabOptions({});
      opts.interfaces = c.lister;
      auto primary = c.primary;
      // This replaces the empty primary that LabOptions({}) derived with the case's own value.
      opts.defaultRouteIP = [primary] { return primary; };
      // A route for the group, so that a join without an interface works.
      ASSERT_EQ(std::system("ip route replace 224.0.0.0/4 dev va"), 0);
      Object o(1, opts);
      auto st = o.d->Start();
      if (!c.wantErr.empty()) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.wantErr);
        EXPECT_TRUE(o.d->Start()) << "running stays set";
        EXPECT_TRUE(o.d->Sockets().empty());
        continue;
      }
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(o.log.Count("[局域网] 获取网络接口失败: boom, 尝试备选方案..."), 1);
      EXPECT_EQ(o.log.Count("[局域网] 备选方案发现本地IP: 10.77.0.1"), 1);
      EXPECT_EQ(o.log.Count("[局域网] fallback 已加入组播组 224.0.0.167"), 1) << o.log.Dump();
      EXPECT_EQ(o.log.Count("[局域网] 已绑定 fallback (10.77.0.1)"), 1);
      auto socks = o.d->Sockets();
      ASSERT_EQ(socks.size(), 2u);
      EXPECT_EQ(socks[0].iface.name, "fallback");
      EXPECT_EQ(socks[0].iface.index, 0);
      EXPECT_TRUE(socks[1].groupReceiver);
    }
  });
}

TEST(LocalDiscoveryMulticastTest, ObjectsOnBothEndsAndOnOneInterfaceSeeEachOther) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto vb = LabInterface("vb", "10.77.0.2");
    Object sender(1, LabOptions({va}), 23000);
    sender.d->SetSenderMode(true);
    sender.d->SetLocalCode("123456");
    Object receiver(2, LabOptions({vb}));
    // An atomic counter, because the lost callback runs on the receiver's own threads.
    std::atomic<int> lost{0};
    receiver.d->SetDeviceLostCallback([&](const DevicePtr&) { ++lost; });
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender.d->Start());
    ASSERT_TRUE(receiver.d->Start());
    ASSERT_TRUE(Eventually([&] {
      return receiver.d->GetDeviceCached(Id(1).String()) &&
             sender.d->GetDeviceCached(Id(2).String());
    })) << sender.log.Dump()
        << receiver.log.Dump();
    // The printed time is for information only; the wait above is the only bound on it.
    auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("[ figure ] both sides saw each other %lld ms after Start\n",
                static_cast<long long>(ms.count()));
    auto a = receiver.d->GetDeviceCached(Id(1).String());
    EXPECT_EQ(a->RemoteAddr->String(), "10.77.0.1:23317");
    EXPECT_EQ(a->RemoteIP, "10.77.0.1");
    // The receiver has only vb, so its first socket is the one that heard the sender.
    EXPECT_EQ(a->RemoteSocket, receiver.d->Sockets()[0].conn) << "the interface's own socket";
    // The pairing code set on the sender travels in its announcements and is stored on the
    // receiver's device record.
    EXPECT_EQ(a->LocalCode, "123456");
    // The receiver may first answer by HTTP (no datagram address); its next
    // announcement brings the address.
    EXPECT_TRUE(Eventually([&] {
      auto b = sender.d->GetDeviceCached(Id(2).String());
      return b->RemoteAddr && b->RemoteAddr->String() == "10.77.0.2:23317";
    })) << sender.d->GetDeviceCached(Id(2).String())->RemoteAddr->String();

    // Two more objects on one interface and port: both bind (address reuse)
    // and hear each other through the system's multicast loopback.
    Object c(3, LabOptions({va}));
    Object d(4, LabOptions({va}));
    ASSERT_TRUE(c.d->Start());
    ASSERT_TRUE(d.d->Start());
    // Equal local addresses show that both objects bound the same address and port.
    EXPECT_EQ(c.d->Sockets()[0].conn->LocalAddr(), d.d->Sockets()[0].conn->LocalAddr());
    ASSERT_TRUE(Eventually([&] {
      return c.d->GetDeviceCached(Id(4).String()) && d.d->GetDeviceCached(Id(3).String());
    }));

    // Stop sends the goodbye, spaced 5 ms apart per LabOptions, and the receiver should report the
    // sender lost.
    sender.d->Stop();
    // Nothing is announced or answered once the goodbye began. (A reply
    // sent just before it reaches another socket of the receiver and may be
    // read after the first copy; the later copies remove the device again.)
    ASSERT_TRUE(Eventually([&] { return lost.load() >= 1; })) << receiver.log.Dump();
    // Gives the remaining goodbye copies time to arrive, so a device re-added by a late reply is
    // removed again before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receiver.d->GetDeviceCached(Id(1).String()), nullptr) << receiver.log.Dump();
  });
}

TEST(LocalDiscoveryMulticastTest, StartAnnouncementsThenThePeriodOfTheMode) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    // Listening on vb hears what the object multicasts out of va.
    Peer listener = Peer::GroupListener(static_cast<int>(if_nametoindex("vb")));
    auto opts = LabOptions({va});
    opts.timing.initialAnnounce[0] = 40ms;
    opts.timing.initialAnnounce[1] = 80ms;
    opts.timing.initialAnnounce[2] = 160ms;
    // A 60 s receiver period leaves only the three start announcements within the test.
    opts.timing.receiverPeriod = 60s;
    Object o(1, opts);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(o.d->Start());
    std::vector<milliseconds> at;
    while (at.size() < 3) {
      auto got = listener.Read(2s);
      ASSERT_TRUE(got) << o.log.Dump();
      auto m = DecodeMulticastMessage(*got);
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->Announce);
      at.push_back(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0));
    }
    // The gaps are 40, 80 and 160 ms. The later ones allow 10 ms of slack, e.g. a second send at
    // 125 ms after a first at 45 ms still passes, since 80 >= 70.
    EXPECT_GE(at[0], 40ms);
    EXPECT_GE(at[1] - at[0], 70ms);
    EXPECT_GE(at[2] - at[1], 150ms);
    EXPECT_FALSE(listener.Read(200ms)) << "the receiver's period is long";
    // first counts the announcements sent, here the three start ones.
    EXPECT_EQ(o.d->UDPStats().first, 3u);

    // Sender mode: the short period, read when the loop starts.
    auto fast = LabOptions({va});
    fast.timing.senderPeriod = 20ms;
    fast.timing.receiverPeriod = 60s;
    // In sender mode the 20 ms sender period applies after the start announcements, so 10 sends
    // arrive well within 2 s.
    Object s(2, fast, 23000);
    s.d->SetSenderMode(true);
    ASSERT_TRUE(s.d->Start());
    ASSERT_TRUE(Eventually([&] { return s.d->UDPStats().first >= 10; })) << s.log.Dump();
  });
}

TEST(LocalDiscoveryMulticastTest, AnnounceLoopChecksTheNetworkAndRestartsAfterAFailure) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto opts = LabOptions({va});
    // 1 ms waits make the three start announcements go out at once, so the count jumps by three
    // after each restart.
    for (auto& w : opts.timing.initialAnnounce) w = 1ms;
    opts.timing.receiverPeriod = 60s;
    opts.timing.networkCheckPeriod = 30ms;
    std::atomic<int> checks{0};
    opts.networkCheck = [&](LocalDiscovery&) {
      // Only the first check throws; later checks succeed, so the loop restarts exactly once.
      if (++checks == 1) throw std::runtime_error("check failed");
    };
    Object o(1, opts);
    ASSERT_TRUE(o.d->Start());
    ASSERT_TRUE(o.log.WaitFor("[局域网] announceLoop panic, 重新启动: check failed"));
    // Started again from the beginning: three more start announcements, and
    // the check keeps running.
    ASSERT_TRUE(Eventually([&] { return o.d->UDPStats().first == 6 && checks.load() >= 3; }))
        << o.d->UDPStats().first << " " << checks.load();
    EXPECT_EQ(o.log.Count("announceLoop panic"), 1);
  });
}

TEST(LocalDiscoveryMulticastTest, FiveFailedAttemptsBlockMulticastForGood) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto vc = LabInterface("vc", "10.78.0.1");
    // Listening on vb shows va keeps sending while vc fails.
    Peer listener = Peer::GroupListener(static_cast<int>(if_nametoindex("vb")));
    auto opts = LabOptions({va, vc});
    QuietLoop(opts);
    // Steps of 1 ms would make any burst immediate, so its absence later comes from the blocked
    // state, not from timing.
    opts.timing.burstSteps[0] = opts.timing.burstSteps[1] = opts.timing.burstSteps[2] = 1ms;
    std::atomic<int> scans{0};
    // Forced scans add 1 and others add 100, so one total separates both counts: 1 means one
    // forced scan and no unforced one.
    opts.scan = [&](LocalDiscovery&, bool force) { scans += force ? 1 : 100; };
    Object o(1, opts);
    ASSERT_TRUE(o.d->Start());
    ASSERT_EQ(std::system("ip link set vc down"), 0);  // vc's socket fails from now on
    for (int i = 1; i <= 5; ++i) {
      SCOPED_TRACE(i);
      auto st = o.d->Announce();
      ASSERT_FALSE(st);
      // Each call returns vc's write error even though va's copy went out.
      EXPECT_EQ(st.error().message(),
                "write udp 10.78.0.1:23317->224.0.0.167:23317: sendmsg: network is unreachable");
      EXPECT_EQ(o.log.Count("[局域网] Announce WriteToUDP 失败 (iface=vc): write udp"), i);
      // The blocked state starts on the fifth consecutive failure, not earlier.
      EXPECT_EQ(o.log.Count("进入组播阻断态"), i == 5 ? 1 : 0);
      EXPECT_TRUE(listener.Read(1s)) << "va still sends";
    }
    EXPECT_EQ(o.log.Count("[局域网] Announce 首次失败, 立即 fallback HTTP 扫描 (不等用户点刷新)"),
              1);
    EXPECT_EQ(o.log.Count("[局域网] Announce 连续 5 次失败, 进入组播阻断态; 后续仅通过 HTTP "
                          "扫描/注册发现对端"),
              1);
    ASSERT_TRUE(Eventually([&] { return scans.load() == 1; }));
    // None of the five calls counts as sent, although va wrote each time.
    EXPECT_EQ(o.d->UDPStats().first, 0u);

    // Blocked: nothing more goes out, the skip line once per 60 s.
    EXPECT_TRUE(o.d->Announce());
    EXPECT_TRUE(o.d->Announce());
    EXPECT_EQ(o.log.Count("[局域网] 组播出站已阻断(跳过 Announce); iOS 需要 multicast "
                          "entitlement, 当前依赖 HTTP 扫描/注册发现, 功能正常"),
              1);
    // Neither a burst nor Stop's goodbye is sent while blocked.
    o.d->AnnounceBurst();
    o.d->Stop();
    EXPECT_EQ(o.log.Count("AnnounceBurst 开始"), 0);
    EXPECT_EQ(o.log.Count("UDP goodbye"), 0);
    EXPECT_FALSE(listener.Read(100ms)) << "no goodbye";
    EXPECT_EQ(o.log.Count("WriteToUDP 失败"), 5);
    // Five failures still caused only the one forced scan from the first failure.
    EXPECT_EQ(scans.load(), 1);
  });
}

TEST(LocalDiscoveryMulticastTest, BurstsAreThrottled) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto opts = LabOptions({va});
    QuietLoop(opts);
    // Burst steps of 5, 10 and 20 ms give three sends. New bursts are refused within
    // burstMinSpacing of the last accepted one.
    opts.timing.burstSteps[0] = 5ms;
    opts.timing.burstSteps[1] = 10ms;
    opts.timing.burstSteps[2] = 20ms;
    opts.timing.burstMinSpacing = 400ms;
    Object o(1, opts);
    o.d->SetLocalCode("654321");
    ASSERT_TRUE(o.d->Start());
    o.d->AnnounceBurst();
    // The second call, made while the first burst runs, is ignored.
    o.d->AnnounceBurst();
    EXPECT_EQ(o.log.Count("[局域网] AnnounceBurst 开始 (busy=false, code=654321)"), 1);
    ASSERT_TRUE(o.log.WaitFor("[局域网] AnnounceBurst 完成 (3 次)"));
    EXPECT_EQ(o.d->UDPStats().first, 3u);
    // Refused after completion too, because the 400 ms spacing has not passed.
    o.d->AnnounceBurst();
    EXPECT_EQ(o.log.Count("AnnounceBurst 开始"), 1) << "still inside the spacing";
    // 400 ms after completion is past the spacing whether it is measured from the burst's start or
    // end.
    std::this_thread::sleep_for(400ms);
    o.d->AnnounceBurst();
    EXPECT_EQ(o.log.Count("AnnounceBurst 开始"), 2);
    ASSERT_TRUE(o.log.WaitFor("AnnounceBurst 完成", 2));
    EXPECT_EQ(o.d->UDPStats().first, 6u);
  });
}

TEST(LocalDiscoveryMulticastTest, ReceiveTaskRestartsFourTimesThenGivesUp) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto opts = LabOptions({va});
    QuietLoop(opts);
    // The hook sees each raw datagram, and only the exact payload "boom" makes the receive task
    // throw.
    opts.receiveHook = [](const std::string& d) {
      if (d == "boom") throw std::runtime_error("injected");
    };
    Object o(1, opts);
    ASSERT_TRUE(o.d->Start());
    Peer peer("10.77.0.2");
    for (int i = 0; i < 5; ++i) {
      peer.SendRaw("boom", kAtVa);
      // Waiting for the (i+1)-th panic before the next send makes each "boom" hit a freshly
      // restarted task.
      ASSERT_TRUE(o.log.WaitFor("receiveLoop panic", i + 1)) << o.log.Dump();
    }
    ASSERT_TRUE(
        o.log.WaitFor("[局域网] receiveLoop 连续 panic 达上限 (5), 放弃重生 sock=10.77.0.1:23317"));
    for (int r = 0; r < 5; ++r) {
      // The restart counter runs from 0 to 4, one line each, before the fifth panic gives up.
      EXPECT_EQ(o.log.Count("receiveLoop panic (restarts=" + std::to_string(r) + ", "), 1) << r;
    }
    // That socket is no longer read: a valid announcement to it is not heard.
    peer.Send(Msg(9, "late"), kAtVa);
    peer.SendRaw("boom", kAtVa);
    // Long enough for the announcement and the second "boom" to be read, had any task still been
    // reading.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(o.log.Count("receiveLoop panic"), 5);
    EXPECT_EQ(o.log.Count("放弃重生"), 1);
    EXPECT_EQ(o.d->GetDeviceCached(Id(9).String()), nullptr);
  });
}

TEST(LocalDiscoveryMulticastTest, GoodbyesInvitationsAndTheReceptionLog) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto opts = LabOptions({va});
    // Fast start waits and a 20 ms period keep the object announcing throughout, so any extra scan
    // would show up as an unforced one.
    for (auto& w : opts.timing.initialAnnounce) w = 1ms;
    opts.timing.receiverPeriod = 20ms;
    std::atomic<int> scans{0};
    opts.scan = [&](LocalDiscovery&, bool force) { scans += force ? 1 : 100; };
    Object o(1, opts);
    std::vector<std::string> lostFps;
    std::mutex lostMu;
    o.d->SetDeviceLostCallback([&](const DevicePtr& dev) {
      std::lock_guard lock(lostMu);
      lostFps.push_back(dev->Fingerprint);
    });
    std::atomic<int> invites{0};
    // The callback throws so the test can check that the receive task survives it and keeps
    // reading.
    o.d->SetInviteReceivedCallback([&](const MulticastMessage& m) {
      ++invites;
      EXPECT_EQ(m.Alias, "Inviter");
      throw std::runtime_error("callback failed");
    });
    ASSERT_TRUE(o.d->Start());
    Peer peer("10.77.0.2");
    const std::string from = peer.sock->LocalAddr().String();
    // The logs show the first 8 characters of a fingerprint.
    const std::string fp7 = Id(7).String().substr(0, 8);

    // A goodbye from an unknown device is only logged; nothing is removed and no lost callback
    // runs.
    peer.Send(Msg(7, "", "goodbye"), kAtVa);
    ASSERT_TRUE(
        o.log.WaitFor("[局域网] 收到 goodbye (设备不在列表, 忽略): fp=" + fp7 + " from=" + from))
        << o.log.Dump();

    peer.Send(Msg(7, "Seven"), kAtVa);
    ASSERT_TRUE(
        o.log.WaitFor("[局域网] 发现设备(UDP): Seven (配对码: , busy=false, 来自: " + from + ")"));
    peer.Send(Msg(7, "", "goodbye"), kAtVa);
    ASSERT_TRUE(o.log.WaitFor("[局域网] 收到 goodbye REMOVE: Seven (" + fp7 + ") from=" + from));
    // Removing a known device by goodbye causes exactly one forced rescan.
    ASSERT_TRUE(Eventually([&] { return scans.load() == 1; })) << "one forced rescan";
    {
      std::lock_guard lock(lostMu);
      EXPECT_EQ(lostFps, std::vector<std::string>{Id(7).String()});
    }
    EXPECT_EQ(o.d->GetDeviceCached(Id(7).String()), nullptr);

    auto invite = Msg(8, "Inviter", "invite");
    peer.Send(invite, kAtVa);
    ASSERT_TRUE(o.log.WaitFor("[局域网] 收到邀请: Inviter (来自: " + from + ")"));
    // The exception is caught and logged, and the invite count below shows the callback ran once.
    ASSERT_TRUE(o.log.WaitFor("邀请回调 panic: callback failed"));
    EXPECT_EQ(invites.load(), 1);

    // The task is still reading; untyped receptions are logged once per 2 s
    // per fingerprint, typed ones always.
    const std::string fp9 = Id(9).String().substr(0, 8);
    peer.Send(Msg(9, "Nine"), kAtVa);
    peer.Send(Msg(9, "Nine again"), kAtVa);
    peer.Send(Msg(9, "Inviter", "invite"), kAtVa);
    // The second invite arriving shows the task kept reading after the callback threw.
    ASSERT_TRUE(Eventually([&] { return invites.load() == 2; })) << o.log.Dump();
    EXPECT_EQ(o.log.Count("[广播] RX ← " + from + "  type=\"\" alias=\"Nine\" fp=" + fp9), 1);
    // "Nine again" comes from the same fingerprint within 2 s, so its reception line is
    // suppressed.
    EXPECT_EQ(o.log.Count("type=\"\" alias=\"Nine again\""), 0);
    EXPECT_EQ(o.log.Count("[广播] RX ← " + from + "  type=\"invite\" alias=\"Inviter\" fp=" + fp9),
              1);
    // Both goodbyes are typed, so both are logged.
    EXPECT_EQ(o.log.Count("type=\"goodbye\""), 2);
    // Seven datagrams were received: two goodbyes, Seven, two invites, Nine and "Nine again".
    EXPECT_EQ(o.d->UDPStats().second, 7u);
    std::this_thread::sleep_for(60ms);
    // Further time with periodic announcements adds no scans beyond the forced one.
    EXPECT_EQ(scans.load(), 1);
  });
}

TEST(LocalDiscoveryMulticastTest, AnnouncementIsAnsweredAndBadDatagramsAreNotCounted) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto opts = LabOptions({va});
    QuietLoop(opts);
    std::atomic<bool> httpAnswers{false};
    std::atomic<int> httpTries{0};
    // httpTries counts reply attempts, and httpAnswers decides whether HTTP handled the reply.
    opts.httpReply = [&](LocalDiscovery&, const std::string& ip) {
      EXPECT_EQ(ip, "10.77.0.2");
      ++httpTries;
      return httpAnswers.load();
    };
    Object o(1, opts);
    ASSERT_TRUE(o.d->Start());
    Peer peer("10.77.0.2");

    // Not JSON, and this device's own fingerprint: dropped before counting.
    peer.SendRaw("not json", kAtVa);
    peer.Send(Msg(1, "me"), kAtVa);
    // The announce flag from an unknown peer asks for a reply. With HTTP not answering, it comes
    // back by UDP.
    peer.Send(Msg(5, "Five", "", /*announce=*/true), kAtVa);
    auto reply = peer.Read(2s);
    ASSERT_TRUE(reply) << o.log.Dump();
    auto m = DecodeMulticastMessage(*reply);
    ASSERT_TRUE(m);
    // The reply carries this object's own fingerprint and no announce flag, so it does not ask for
    // an answer in turn.
    EXPECT_EQ(m->Fingerprint, Id(1).String());
    EXPECT_FALSE(m->Announce);
    // Only the announcement counts: the garbage datagram and the one carrying the object's own
    // fingerprint are dropped earlier.
    EXPECT_EQ(o.d->UDPStats().second, 1u);
    EXPECT_EQ(httpTries.load(), 1);
    // The newcomer made this device announce at once.
    ASSERT_TRUE(Eventually([&] { return o.d->UDPStats().first == 1; }));

    httpAnswers = true;
    peer.Send(Msg(5, "Five", "", true), kAtVa);
    ASSERT_TRUE(Eventually([&] { return httpTries.load() == 2; }));
    // Once HTTP answers, no UDP reply follows.
    EXPECT_FALSE(peer.Read(150ms)) << "answered by HTTP, no UDP reply";
    EXPECT_EQ(o.d->UDPStats().second, 2u);
    // The repeat from a now-known peer adds no announcement.
    EXPECT_EQ(o.d->UDPStats().first, 1u) << "a known peer does not trigger an announcement";
  });
}

TEST(LocalDiscoveryMulticastTest, OneDatagramArrivingOnTwoInterfacesIsHandledOnce) {
  RUN_IN_FRESH_NETNS([&] {
    // Both ends of one pair: a datagram sent out of va arrives on vb from
    // the wire and on va through the system's multicast loopback.
    auto va = LabInterface("va", "10.77.0.1");
    auto vb = LabInterface("vb", "10.77.0.2");
    auto opts = LabOptions({va, vb});
    QuietLoop(opts);
    Object o(1, opts);
    ASSERT_TRUE(o.d->Start());
    // The probe on vb confirms the datagram really left through va before the count is checked.
    Peer probe = Peer::GroupListener(vb.index);
    // Bound to va's own address with an ephemeral port, so multicasts go out va and are looped
    // back there too.
    Peer peer("10.77.0.1");
    ASSERT_TRUE(peer.sock->SetMulticastInterface(va.index));
    peer.Send(Msg(6, "Six"), net::UdpAddress{kGroup, 23317});
    ASSERT_TRUE(probe.Read(1s));
    // Each send raises the received count by one, not by the number of interfaces it arrived on.
    ASSERT_TRUE(Eventually([&] { return o.d->UDPStats().second >= 1; }));
    peer.Send(Msg(6, "Six again"), net::UdpAddress{kGroup, 23317});
    ASSERT_TRUE(Eventually([&] { return o.d->UDPStats().second >= 2; }));
    // Gives the second copy of each datagram time to arrive before confirming it was not counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(o.d->UDPStats().second, 2u) << o.log.Dump();
  });
}

// Reads the kernel's thread count for this process. substr(8) drops "Threads:" and stoi skips the
// whitespace after it; -1 means the field was not found.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(LocalDiscoveryMulticastTest, PeakThreadsOfABusySender) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = LabInterface("va", "10.77.0.1");
    auto opts = LabOptions({va});
    opts.timing.senderPeriod = 20ms;
    // Taken before the object exists, so the difference below is the object's own threads at the
    // peak.
    const int before = ThreadCount();
    Object o(1, opts, 23000);
    o.d->SetSenderMode(true);
    o.d->SetLocalCode("111111");
    ASSERT_TRUE(o.d->Start());
    // Eight peers announce with the announce flag every 25 ms for a second:
    // every one is answered by UDP, new ones trigger an announcement.
    std::vector<Peer> peers;
    for (int i = 0; i < 8; ++i) peers.emplace_back("10.77.0.2");
    int peak = 0;
    // Forty rounds 25 ms apart take about a second, and the thread count is sampled after each
    // round.
    for (int round = 0; round < 40; ++round) {
      for (size_t i = 0; i < peers.size(); ++i) {
        peers[i].Send(Msg(static_cast<uint8_t>(20 + i), "p", "", true), kAtVa);
      }
      peak = std::max(peak, ThreadCount());
      std::this_thread::sleep_for(25ms);
    }
    // Repeated announcements from one fingerprint keep a single device entry, leaving exactly
    // eight.
    EXPECT_EQ(o.d->GetDevices().size(), 8u);
    const int own = peak - before;
    std::printf(
        "[ figure ] peak threads of a running sender object: %d "
        "(pool %zu, receive tasks %zu, announce and cleanup loops 2, HTTP endpoint 1 + %zu, "
        "a time-limit guard per HTTP reply in flight)\n",
        own, opts.poolWorkers, o.d->Sockets().size(), opts.http.server.workers);
    // The bound is the counts named in the printed line. The pool's share is doubled, which leaves
    // room for the per-reply time-limit guards.
    EXPECT_LE(own, static_cast<int>(2 * opts.poolWorkers + o.d->Sockets().size() + 2 + 1 +
                                    opts.http.server.workers));
  });
}

}  // namespace
}  // namespace quorvale::discovery
