// Expiry of silent devices: the probe pass, the loop around it and the
// table under traffic from several threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "discovery/local_discovery.h"
#include "discovery/local_discovery_test_peer.h"
#include "discovery/test_support.h"
#include "net/tcp.h"

namespace quorvale::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::IsEmpty;
using testing::LogSink;
using testing::ReceiverAnnouncement;
using testing::SenderAnnouncement;
using Peer = LocalDiscoveryTestPeer;

using testing::kPeerA;
using testing::kPeerB;

// Probes answered by a script: each call pops the next answer (false when
// the script is empty) and records the address.
class ScriptedProbe {
 public:
  // Replaces whatever remains of the script; answers are then used front first, one per call.
  void Answer(std::vector<bool> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  // The address is recorded before the script is read, so Calls also counts probes that failed
  // because the script ran out. The lock matters because the loop tests call this from the cleanup
  // thread.
  bool operator()(const std::string& ip) {
    std::lock_guard lock(mu_);
    calls_.push_back(ip);
    if (answers_.empty()) return false;
    bool ok = answers_.front();
    answers_.erase(answers_.begin());
    return ok;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> answers_;
  std::vector<std::string> calls_;
};

class CleanupTest : public ::testing::Test {
 protected:
  CleanupTest() { Make(); }

  // Reassigning d_ destroys the instance made by the constructor, so a test may call this again
  // with a shorter interval.
  void Make(std::chrono::milliseconds interval = 1000ms) {
    auto options = testing::OfflineOptions(&clock_);
    options.timing.cleanupInterval = interval;
    // A true answer always re-admits kPeerA with no UDP address, whatever ip was probed, so
    // scripted true answers fit only tests where A is the device being probed.
    options.probe = [this](LocalDiscovery& self, const std::string& ip) {
      const bool ok = probe_(ip);
      // An answer admits a fresh record, as the register probe does.
      if (ok) {
        self.processDiscoveredMessage(ReceiverAnnouncement(kPeerA, "Desk"), ip, std::nullopt,
                                      nullptr, "HTTP-probe");
      }
      return ok;
    };
    d_ = NewLocalDiscovery(testing::TestID(1), 23000, std::move(options));
    d_->SetLogCallback([this](const std::string& line) { log_.Add(line); });
    d_->SetDeviceLostCallback([this](const DevicePtr& dev) { lost_.push_back(dev); });
  }

  // Arriving over UDP with a source address gives A an ip that cleanup can probe.
  void AdmitA() {
    d_->processDiscoveredMessage(SenderAnnouncement(kPeerA, "Desk", "111111", 23000),
                                 "192.168.1.20", net::UdpAddress{"192.168.1.20", 23317}, nullptr,
                                 "UDP");
  }

  // A device known without a source address (saved by an application).
  void ImportB() {
    auto b = std::make_shared<DiscoveredDevice>();
    b->Fingerprint = kPeerB;
    b->Alias = "Saved";
    d_->ImportDevices({b});
  }

  FakeClock clock_;
  LogSink log_;
  ScriptedProbe probe_;
  std::vector<DevicePtr> lost_;
  // Declared last, so it is destroyed first, while the members its callbacks write to still exist.
  std::unique_ptr<LocalDiscovery> d_;
};

TEST_F(CleanupTest, ASilentDeviceIsLostAfterTwoFailedProbesAndOneWithoutAddressNever) {
  AdmitA();
  ImportB();
  log_.Clear();

  clock_.Advance(2500ms);  // still fresh: not "more than" 2.5 s
  // At exactly 2.5 s old the pass stays silent: no probe, and not even the stale-count line.
  d_->cleanupExpiredDevices();
  EXPECT_THAT(probe_.Calls(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());

  // At 3 s only A is probed. B is stale too but has no address, so the pass counts 1 stale device
  // out of 2.
  clock_.Advance(500ms);
  d_->cleanupExpiredDevices();
  EXPECT_THAT(probe_.Calls(), ElementsAre("192.168.1.20"));
  EXPECT_THAT(lost_, IsEmpty());
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  [清理] 发现 1 个 stale 设备 (共 2 个), 准备 probe");
  EXPECT_EQ(lines[1], "  [探活] START Desk (AAAAAAAA) ip=192.168.1.20 ageBefore=3000ms");
  EXPECT_THAT(lines[2], ::testing::StartsWith("  [探活] DONE Desk (AAAAAAAA) ok=false elapsed="));
  EXPECT_EQ(lines[3], "  [探活] FAIL Desk (192.168.1.20) — ageBefore=3000ms 连续 1/2 次");
  // One failure is short of the limit of two, so nothing is lost and no rescan is raised.
  EXPECT_FALSE(Peer::TakeRescan(*d_));

  log_.Clear();
  // At 4 s the second failure in a row reaches 2/2: A is reported once, flagged lostNotified, and
  // dropped from both the table and the pairing-code index.
  clock_.Advance(1s);
  d_->cleanupExpiredDevices();
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0]->Fingerprint, kPeerA);
  EXPECT_TRUE(lost_[0]->lostNotified);
  EXPECT_EQ(log_.Count("  [探活] FAIL Desk (192.168.1.20) — ageBefore=4000ms 连续 2/2 次"), 1u);
  EXPECT_EQ(log_.Lines().back(),
            "  [局域网] 设备离线 REMOVE: Desk (AAAAAAAA) ip=192.168.1.20 probeFail=2 "
            "ageWhenRemoved=4000ms");
  EXPECT_EQ(d_->GetDeviceCached(kPeerA), nullptr);
  EXPECT_EQ(Peer::ByCode(*d_, "111111"), nullptr);
  EXPECT_TRUE(Peer::TakeRescan(*d_));
  EXPECT_FALSE(Peer::TakeRescan(*d_));  // room for one

  // B, without an address, is stale but never probed or removed.
  clock_.Advance(60s);
  // Sixty seconds later the probe count is still 2, because B is never probed.
  d_->cleanupExpiredDevices();
  EXPECT_EQ(probe_.Calls().size(), 2u);
  EXPECT_NE(d_->GetDeviceCached(kPeerB), nullptr);
  // B stays in the table: GetDeviceCached still finds it, while GetDevice withholds the stale
  // record.
  EXPECT_EQ(d_->GetDevice(kPeerB), nullptr);
}

TEST_F(CleanupTest, AnAnsweredProbeRefreshesTheDeviceAndResetsTheFailCount) {
  AdmitA();
  DevicePtr first = d_->GetDeviceCached(kPeerA);
  // The second answer is true, so the pass at 4 s re-admits A through the fixture's probe.
  probe_.Answer({false, true, false, false});

  clock_.Advance(3s);
  d_->cleanupExpiredDevices();  // fail 1
  EXPECT_EQ(Peer::FailCount(*d_, first), 1);
  log_.Clear();
  clock_.Advance(1s);
  d_->cleanupExpiredDevices();  // answered: a fresh record replaced it
  EXPECT_EQ(Peer::FailCount(*d_, first), 0);
  EXPECT_EQ(log_.Count("  [探活] OK Desk (192.168.1.20) — 之前连续失败 1 次"), 1u);
  DevicePtr fresh = d_->GetDevice(kPeerA);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->RemoteAddr, (net::UdpAddress{"192.168.1.20", 23317}));  // kept over HTTP
  EXPECT_THAT(lost_, IsEmpty());

  // The fresh record starts its own count: lost only after two more failures.
  clock_.Advance(3s);
  d_->cleanupExpiredDevices();
  EXPECT_THAT(lost_, IsEmpty());
  clock_.Advance(1s);
  d_->cleanupExpiredDevices();
  EXPECT_EQ(lost_.size(), 1u);
  EXPECT_EQ(probe_.Calls().size(), 4u);
}

TEST_F(CleanupTest, NothingIsProbedWhileHiddenAndLossWithoutCallbackStillRemoves) {
  AdmitA();
  // Two passes while hidden probe nothing, although A is 10 s old.
  d_->SetHiddenQuiet(true);
  clock_.Advance(10s);
  d_->cleanupExpiredDevices();
  d_->cleanupExpiredDevices();
  EXPECT_THAT(probe_.Calls(), IsEmpty());

  d_->SetHiddenQuiet(false);
  // Without a lost callback, the two passes below still remove A; both probes fail because the
  // script is empty.
  d_->SetDeviceLostCallback(nullptr);
  log_.Clear();
  d_->cleanupExpiredDevices();
  d_->cleanupExpiredDevices();
  EXPECT_EQ(d_->GetDeviceCached(kPeerA), nullptr);
  EXPECT_EQ(log_.Count("REMOVE"), 0u);  // the line goes with the callback
  EXPECT_TRUE(Peer::TakeRescan(*d_));
}

TEST_F(CleanupTest, WithoutAStandInTheRegisterProbeAsksTheDevice) {
  // A loopback port where nothing listens: each real probe is refused.
  auto closed = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closed);
  // Port 0 lets the system choose a free port; closing the listener at once leaves a port that
  // refuses connections.
  const int port = (*closed)->Port();
  (void)(*closed)->Close();
  auto options = testing::OfflineOptions(&clock_);
  // With options.probe null, each probe is a real request to the device's ip on that port.
  options.probe = nullptr;
  options.http.port = port;
  d_ = NewLocalDiscovery(testing::TestID(1), 0, std::move(options));
  d_->SetDeviceLostCallback([this](const DevicePtr& dev) { lost_.push_back(dev); });
  // A has an ip but no UDP address, and it is still probed and lost after the failures at 3 s and
  // 4 s.
  d_->processDiscoveredMessage(SenderAnnouncement(kPeerA, "Desk", "111111", 23000), "127.0.0.1",
                               std::nullopt, nullptr, "HTTP-register");
  clock_.Advance(3s);
  d_->cleanupExpiredDevices();
  clock_.Advance(1s);
  d_->cleanupExpiredDevices();
  EXPECT_EQ(lost_.size(), 1u);
}

// Runs the loop on a thread of its own; the stop signal ends it.
class LoopRunner {
 public:
  // The thread starts on construction and runs the cleanup loop until Stop signals it.
  explicit LoopRunner(LocalDiscovery& d) : d_(d), thread_([&d] { Peer::CleanupLoop(d); }) {}
  ~LoopRunner() { Stop(); }
  // The joinable check makes the destructor's call return at once after an explicit Stop. The
  // signal must come before join, or join would wait on a loop that does not end.
  void Stop() {
    if (!thread_.joinable()) return;
    Peer::StopSignal(d_);
    thread_.join();
  }

 private:
  LocalDiscovery& d_;
  std::thread thread_;
};

TEST_F(CleanupTest, TheLoopProbesEachTickLogsAHeartbeatEveryTenthAndRaisesARescan) {
  // Nothing advances clock_ while the loop runs, so every tick sees A and B at 10 s old.
  Make(2ms);
  AdmitA();
  ImportB();
  clock_.Advance(10s);
  log_.Clear();
  {
    LoopRunner loop(*d_);
    // Waiting for the tick-20 heartbeat ensures at least two heartbeats are in the log.
    ASSERT_TRUE(log_.WaitFor("[清理] 心跳 tick=20 "));
    EXPECT_TRUE(Peer::CleanupLoopAlive(*d_));
    loop.Stop();
  }
  EXPECT_FALSE(Peer::CleanupLoopAlive(*d_));
  const auto lines = log_.Lines();
  EXPECT_EQ(lines.front(), "  [清理] cleanupLoop 启动 (interval=2ms, lostTimeout=2.5s)");
  EXPECT_EQ(lines.back(), "  [清理] cleanupLoop 退出");
  // A was lost on the second tick; B stays, unprobed, in every heartbeat.
  EXPECT_EQ(lost_.size(), 1u);
  // Ticks 1 and 2 each probe A and fail, so A is gone before the tick-10 heartbeat, which lists
  // only B.
  EXPECT_EQ(probe_.Calls().size(), 2u);
  EXPECT_TRUE(Peer::TakeRescan(*d_));
  std::vector<std::string> heartbeats;
  for (const auto& l : lines) {
    if (l.find("心跳") != std::string::npos) heartbeats.push_back(l);
  }
  ASSERT_GE(heartbeats.size(), 2u);
  EXPECT_EQ(heartbeats[0],
            "  [清理] 心跳 tick=10 devices=1 BBBBBBBB(age=10000ms,fail=0,lost=false)");
  EXPECT_THAT(heartbeats[1], ::testing::StartsWith("  [清理] 心跳 tick=20 devices=1 "));
}

TEST_F(CleanupTest, AnExceptionInThePassIsLoggedAndTheLoopStartsAfresh) {
  auto options = testing::OfflineOptions(&clock_);
  options.timing.cleanupInterval = 2ms;
  std::atomic<int> probes{0};
  options.probe = [&](LocalDiscovery&, const std::string&) -> bool {
    // Post-increment: only the first call throws, and later calls answer false.
    if (probes++ == 0) throw std::runtime_error("probe exploded");
    return false;
  };
  d_ = NewLocalDiscovery(testing::TestID(1), 0, std::move(options));
  d_->SetLogCallback([this](const std::string& line) { log_.Add(line); });
  d_->SetDeviceLostCallback([this](const DevicePtr& dev) { lost_.push_back(dev); });
  AdmitA();
  clock_.Advance(10s);
  {
    LoopRunner loop(*d_);
    ASSERT_TRUE(log_.WaitFor("REMOVE"));
  }
  EXPECT_EQ(log_.Count("  [清理] cleanupLoop 异常, 重新启动: probe exploded"), 1u);
  // One start line comes from the first run and one from the restart.
  EXPECT_EQ(log_.Count("cleanupLoop 启动"), 2u);
  EXPECT_EQ(probes.load(), 3);  // the thrown one did not count as a failure
  EXPECT_EQ(lost_.size(), 1u);
}

// Admissions from several threads while snapshots, reads and cleanup passes
// run; run under TSan for the data races.
TEST_F(CleanupTest, TheTableStaysConsistentUnderConcurrentTraffic) {
  std::atomic<int> found{0}, lostCalls{0};
  // The callback reads the table back, so this exercises a call into the table from inside the
  // found callback.
  d_->SetDeviceFoundCallback([&](const DevicePtr& dev) {
    ++found;
    (void)d_->GetDevice(dev->Fingerprint);
  });
  d_->SetDeviceLostCallback([&](const DevicePtr&) { ++lostCalls; });
  d_->SetLogCallback(nullptr);

  constexpr int kPeers = 12;
  // Each peer index has one fingerprint and one code, so a given peer always announces the same
  // code.
  auto fp = [](int i) { return "PEER" + std::to_string(100 + i) + "-xxxxxxx"; };
  auto code = [](int i) { return std::to_string(500000 + i); };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int n = 0; n < 1500; ++n) {
        const int i = int(rng() % kPeers);
        MulticastMessage m =
            SenderAnnouncement(fp(i), "peer" + std::to_string(n % 3), code(i), 23000 + i);
        m.Busy = rng() % 10 == 0;
        const bool udp = rng() % 2 == 0;
        d_->processDiscoveredMessage(
            m, "10.0.0." + std::to_string(i + 1),
            udp ? std::optional(net::UdpAddress{"10.0.0.1", 23317}) : std::nullopt, nullptr,
            udp ? "UDP" : "HTTP-register");
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      for (const auto& dev : d_->GetDevices()) {
        ASSERT_FALSE(dev->Fingerprint.empty());
        (void)dev->Alias.size();
        (void)dev->LastSeen;
      }
      (void)d_->GetDevice(fp(1));
      (void)d_->GetDeviceCached(fp(2));
      (void)d_->BuildMulticastMessage(false);
    }
  });
  // Each pass moves the clock 700 ms, which turns records that were not re-announced stale, and it
  // re-imports a saved device with code(99).
  threads.emplace_back([&] {
    while (!done) {
      clock_.Advance(700ms);
      d_->cleanupExpiredDevices();
      d_->ImportDevices({testing::SavedDevice(fp(99), code(99))});
    }
  });
  for (int w = 0; w < 4; ++w) threads[w].join();
  // done is set only after the writers finish, so the reader and cleanup threads overlap the whole
  // write phase.
  done = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();

  EXPECT_GT(found.load(), 0);
  // Every device left in the table is reachable by its own code.
  for (const auto& dev : d_->GetDevices()) {
    SCOPED_TRACE(dev->Fingerprint);
    DevicePtr byCode = Peer::ByCode(*d_, dev->LocalCode);
    ASSERT_NE(byCode, nullptr);
    EXPECT_EQ(byCode->Fingerprint, dev->Fingerprint);
    // No record left in the table may be flagged as lost.
    EXPECT_FALSE(dev->lostNotified);
  }
}

}  // namespace
}  // namespace quorvale::discovery
