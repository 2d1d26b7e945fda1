// The register scan's triggers and their rules, the delegated scan, the
// answers handed back by the embedding application, and the lookups by
// pairing code and identity. Every host request goes to a stand-in: nothing
// here reaches the network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "discovery/local_discovery.h"
#include "discovery/test_interfaces.h"
#include "discovery/test_support.h"

namespace quorvale::discovery {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogSink;

// Reads the thread count from the "Threads:" line of /proc/self/status; -1 when the line is not
// found.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Every scan probe in these tests goes through scanProbe. It counts the probes in flight and their
// peak, records each address, and answers through onProbe_, which gives false when unset.
class ScanTest : public ::testing::Test {
 protected:
  // One private interface (subnet 10.77.0) unless a test says otherwise.
  DiscoveryOptions Options(std::vector<net::Interface> ifaces = {
                               testing::Iface("eth0", {"10.77.0.5/24"})}) {
    auto o = testing::OfflineOptions(&clock_);
    o.interfaces = [ifaces] { return base::Result<std::vector<net::Interface>>(ifaces); };
    // The in-flight count rises before onProbe_ runs and falls after it, so a probe that blocks
    // keeps its slot counted.
    o.scanProbe = [this](LocalDiscovery& d, const std::string& ip) {
      // The peak only grows: the compare-exchange loop retries until it stores a larger value or
      // sees one at least as large.
      const int now = ++inFlight_;
      int seen = maxInFlight_.load();
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mu_);
        probed_.push_back(ip);
      }
      bool ok = false;
      if (onProbe_) ok = onProbe_(d, ip);
      --inFlight_;
      return ok;
    };
    // Short rescan delays, burst steps and code spacing keep each test within milliseconds instead
    // of the configured waits.
    for (auto& delay : o.scanTiming.rescanDelays) delay = 30ms;
    for (auto& step : o.timing.burstSteps) step = 1ms;
    o.scanTiming.codeInitialSpacing = 5ms;
    return o;
  }

  // Reassigning d_ destroys any earlier object, which stops its scans before the next case starts.
  LocalDiscovery& Make(DiscoveryOptions o) {
    d_ = NewLocalDiscovery(testing::TestID(1), 0, std::move(o));
    d_->SetLogCallback([this](const std::string& l) { log_.Add(l); });
    return *d_;
  }

  size_t Probes() {
    std::lock_guard lock(mu_);
    return probed_.size();
  }

  FakeClock clock_;
  LogSink log_;
  std::mutex mu_;
  std::vector<std::string> probed_;
  std::function<bool(LocalDiscovery&, const std::string&)> onProbe_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
  std::unique_ptr<LocalDiscovery> d_;
};

// Logged only when an in-process scan of one subnet runs to its end, so its count equals the
// number of completed scans.
constexpr const char* kSummary = "(进程内) 1个子网 254个IP";

// A soft trigger scans all 254 hosts of 10.77.0 with concurrency 20. Later soft triggers are
// retried until the once-scanned flag is set, and then skipped.
TEST_F(ScanTest, SoftTriggerAfterACompletedScanIsSkipped) {
  auto& d = Make(Options());
  d.TriggerHTTPScan(false);
  ASSERT_TRUE(log_.WaitFor(kSummary));
  EXPECT_TRUE(log_.Has("TriggerHTTPScan 触发 (force=false)"));
  EXPECT_TRUE(
      log_.Has("开始扫描子网 (进程内, 可能卡 UI): [10.77.0] (hidden=false, concurrency=20)"));
  EXPECT_EQ(Probes(), 254u);
  EXPECT_LE(maxInFlight_.load(), 20);
  // The trigger's task ends right after its scan: wait for the flag.
  for (int i = 0; i < 200 && !log_.Has("软触发跳过"); ++i) {
    d.TriggerHTTPScan(false);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(log_.Has("  [HTTP扫描] 软触发跳过 (本会话已扫过一次)"));
  // A single summary proves that no soft trigger started a second scan.
  EXPECT_EQ(log_.Count(kSummary), 1u);
}

// Probes block until release, so the first forced scan stays running. Timeline: forced at 0 s is
// accepted and a soft one is refused as running. Forced at 10 s is spaced. Forced at 21 s passes
// the spacing but meets the running scan. Forced at 26 s is spaced by 5 s counted from 21 s.
TEST_F(ScanTest, ForcedTriggersAreSpacedAndOneScanRunsAtATime) {
  std::atomic<bool> release{false};
  onProbe_ = [&](LocalDiscovery&, const std::string&) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return false;
  };
  auto o = Options();
  // An hour-long delay keeps long-tail rescans out of this test.
  for (auto& delay : o.scanTiming.rescanDelays) delay = 1h;  // no rescans here
  auto& d = Make(std::move(o));
  d.TriggerHTTPScan(true);
  ASSERT_TRUE(log_.WaitFor("concurrency=50"));
  d.TriggerHTTPScan(false);
  EXPECT_TRUE(log_.Has("  [HTTP扫描] TriggerHTTPScan 跳过(已在运行)"));

  clock_.Advance(10s);
  d.TriggerHTTPScan(true);
  EXPECT_TRUE(log_.Has("  [HTTP扫描] force 触发节流跳过 (距上次 10000ms, 阈值 20s)"));

  clock_.Advance(11s);  // 21 s after the accepted one: accepted, but a scan runs
  log_.Clear();
  d.TriggerHTTPScan(true);
  EXPECT_FALSE(log_.Has("节流跳过"));
  EXPECT_TRUE(log_.Has("TriggerHTTPScan 跳过(已在运行)"));
  // That accepted trigger counts: 5 s later a forced one is spaced again.
  clock_.Advance(5s);
  d.TriggerHTTPScan(true);
  EXPECT_TRUE(log_.Has("force 触发节流跳过 (距上次 5000ms, 阈值 20s)"));
  // The forced scan's whole width is busy, and never more.
  for (int i = 0; i < 400 && inFlight_.load() < 50; ++i) std::this_thread::sleep_for(5ms);
  // The extra 20 ms gives any worker beyond the width time to show up in the in-flight count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inFlight_.load(), 50);
  release = true;
  ASSERT_TRUE(log_.WaitFor(kSummary));
  // The peak equals the forced concurrency: the workers never exceed it.
  EXPECT_EQ(maxInFlight_.load(), 50);
}

TEST_F(ScanTest, WithoutSubnetsNothingIsProbed) {
  // A public address and a loopback interface yield no subnet, so a forced trigger ends before any
  // probe.
  auto& d = Make(Options({testing::Iface("eth0", {"8.8.4.4/24"}), testing::Loopback()}));
  d.TriggerHTTPScan(true);
  ASSERT_TRUE(log_.WaitFor("  [HTTP扫描] 无可用子网, 跳过"));
  EXPECT_EQ(Probes(), 0u);
}

TEST_F(ScanTest, DelegatedScanGetsTheMessageAndPortAndMakesNoRequest) {
  auto o = Options();
  for (auto& delay : o.scanTiming.rescanDelays) delay = 1h;
  auto& d = Make(std::move(o));
  std::mutex m;
  std::vector<std::string> gotSubnets;
  std::string gotBody;
  int gotPort = 0;
  std::atomic<int> calls{0};
  // The callback stores what it got under its own mutex, since it runs on the scan thread.
  d.SetScanRequestCallback(
      [&](const std::vector<std::string>& subnets, const std::string& body, int port) {
        std::lock_guard lock(m);
        gotSubnets = subnets;
        gotBody = body;
        gotPort = port;
        ++calls;
      });
  d.TriggerHTTPScan(true);
  ASSERT_TRUE(log_.WaitFor("委托 Dart Isolate 扫描 subnets=[10.77.0] port=23317 (force=true)"));
  for (int i = 0; i < 100 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  d_.reset();  // the callback refers to this test's locals
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(gotSubnets, std::vector<std::string>{"10.77.0"});
  EXPECT_EQ(gotPort, 23317);
  // The body is this device's message as JSON: it carries its fingerprint and no announce field.
  auto j = nlohmann::json::parse(gotBody);
  EXPECT_FALSE(j.contains("announce")) << gotBody;
  EXPECT_EQ(j.value("fingerprint", ""), testing::TestID(1).String());
  EXPECT_EQ(Probes(), 0u);
}

// Each case builds a fresh object and replays a forced trigger, counting how many long-tail
// rescans follow before a peer appears.
TEST_F(ScanTest, LongTailRescansRunOnlyWhileTheTableHasNoLiveDevice) {
  struct Case {
    const char* name;
    int admitOnScan;  // the scan (0 = first) whose probe admits a peer; -1 never
    size_t rescans;
  };
  for (const Case& c :
       {Case{"empty table: three rescans", -1, 3}, Case{"peer found by the first rescan", 1, 1},
        Case{"peer found at once", 0, 0}}) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    {
      std::lock_guard lock(mu_);
      probed_.clear();
    }
    onProbe_ = [&](LocalDiscovery& d, const std::string& ip) {
      if (c.admitOnScan < 0 || ip != "10.77.0.9" || Probes() <= size_t(c.admitOnScan) * 254) {
        return false;
      }
      return d.processDiscoveredMessage(testing::ReceiverAnnouncement(testing::kPeerA, "Peer"), ip,
                                        std::nullopt, nullptr, "HTTP-probe") ||
             true;
    };
    auto& d = Make(Options());
    d.TriggerHTTPScan(true);
    // Waits for the first scan's summary plus one per expected rescan.
    ASSERT_TRUE(log_.WaitFor(kSummary, 1 + c.rescans));
    std::this_thread::sleep_for(150ms);  // room for a rescan that should not come
    // The rescan log count must match exactly: a rescan after the peer was admitted would show up
    // as an extra entry.
    EXPECT_EQ(log_.Count("P3-α 长尾重扫"), c.rescans);
    EXPECT_EQ(log_.Count(kSummary), 1 + c.rescans);
    if (c.rescans > 0) {
      EXPECT_TRUE(log_.Has("  [HTTP扫描] P3-α 长尾重扫 #1 (距首扫 30ms, devices=0)"));
    }
    d_.reset();
  }
}

// Two subnets give 508 hosts. At 50 workers and 20 ms per probe, a full scan would take about 11
// rounds, roughly 220 ms. Destroying the object 60 ms in must return within 200 ms, with fewer
// than 508 probes and no summary.
TEST_F(ScanTest, GoingAwayEndsARunningScanAtOnceWithBoundedThreads) {
  const int before = ThreadCount();
  std::atomic<int> peak{0};
  // Each probe samples the process thread count, so the peak covers the moment the scan is widest.
  onProbe_ = [&](LocalDiscovery&, const std::string&) {
    int n = ThreadCount();
    int seen = peak.load();
    while (n > seen && !peak.compare_exchange_weak(seen, n)) {
    }
    std::this_thread::sleep_for(20ms);
    return false;
  };
  auto& d = Make(Options(
      {testing::Iface("eth0", {"10.77.0.5/24"}), testing::Iface("eth1", {"192.168.9.5/24"})}));
  d.TriggerHTTPScan(true);
  ASSERT_TRUE(log_.WaitFor("concurrency=50"));
  std::this_thread::sleep_for(60ms);
  const auto started = std::chrono::steady_clock::now();
  d_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  // Fewer than 508 probes shows that the workers stopped taking hosts after the stop, rather than
  // draining the list.
  EXPECT_LT(Probes(), 508u);
  EXPECT_FALSE(log_.Has("(进程内) 2个子网"));
  // 50 workers and the trigger's task on top of what the object had.
  EXPECT_LE(peak.load() - before, 50 + 1 + 8);
}

// Cases run in order on one object: "known peer" repeats the answer that "new peer" just admitted
// and must give false. The log shows the first eight characters of the fingerprint.
TEST_F(ScanTest, AnswersFromTheEmbeddingApplication) {
  auto& d = Make(Options());
  const std::string peer =
      EncodeMulticastMessage(testing::ReceiverAnnouncement(testing::kPeerA, "Peer"));
  auto own = testing::ReceiverAnnouncement(testing::TestID(1).String(), "Me");
  struct Case {
    const char* name;
    std::string answer;
    bool isNew;
    const char* logPart;
  };
  const Case cases[] = {
      {"not JSON", "busy\n", false, "ProcessDiscoveredFromDart 解析 MulticastMessage 失败: "},
      {"no fingerprint", R"({"alias":"x"})", false, nullptr},
      {"own message", EncodeMulticastMessage(own), false, nullptr},
      {"new peer", peer, true,
       "  [HTTP扫描] Dart Isolate 扫到设备: AAAAAAAA (10.77.0.9) alias=Peer"},
      {"known peer", peer, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    EXPECT_EQ(d.ProcessDiscoveredFromDart(c.answer, "10.77.0.9"), c.isNew);
    if (c.logPart) {
      EXPECT_TRUE(log_.Has(c.logPart));
    }
  }
  // After all cases, the table holds exactly the one peer, at the address passed in.
  auto dev = d.GetDeviceCached(testing::kPeerA);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->RemoteIP, "10.77.0.9");
  EXPECT_EQ(d.GetDevices().size(), 1u);
}

// --- lookups ---

class LookupTest : public ScanTest {
 protected:
  // infoRequest answers from answers_ by IP and counts calls; hosts without an answer fail with a
  // connection error. Short code and identity limits keep lookups fast.
  DiscoveryOptions LookupOptions() {
    auto o = Options();
    o.infoRequest = [this](const base::ContextPtr&,
                           const std::string& ip) -> base::Result<std::string> {
      ++infoRequests_;
      std::lock_guard lock(mu_);
      auto it = answers_.find(ip);
      if (it == answers_.end()) return base::Fail("connection refused");
      return it->second;
    };
    o.scanTiming.codeLimit = 600ms;
    o.scanTiming.idLimit = 300ms;
    return o;
  }
  void Answer(const std::string& ip, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[ip] = body;
  }
  std::map<std::string, std::string> answers_;
  std::atomic<int> infoRequests_{0};
};

TEST_F(LookupTest, CachedCodeWithinAMinuteReturnsWithoutTraffic) {
  auto& d = Make(LookupOptions());
  // A sender announcement with code 111111 enters the table; 30 s later a lookup by that code is
  // served from the cache with no request and no announcement.
  d.processDiscoveredMessage(testing::SenderAnnouncement(testing::kPeerA, "S", "111111", 23001),
                             "10.77.0.7", std::nullopt, nullptr, "UDP");
  clock_.Advance(30s);
  auto found = d.FindDeviceByCode(base::Background(), "111111");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->Fingerprint, testing::kPeerA);
  EXPECT_TRUE(log_.Has("  [局域网] 在缓存中找到设备"));
  EXPECT_FALSE(log_.Has("发送组播探测"));
  EXPECT_EQ(infoRequests_.load(), 0);

  // 90 s old: it announces, and the 50 ms poll then takes the record of any age.
  clock_.Advance(60s);
  log_.Clear();
  found = d.FindDeviceByCode(base::Background(), "111111");
  ASSERT_TRUE(found);
  EXPECT_TRUE(log_.Has("  [局域网] 发送组播探测..."));
  EXPECT_TRUE(log_.Has("通过组播找到设备! ("));
}

TEST_F(LookupTest, PairingCodeScanReadsTheMatchingAnswer) {
  struct Case {
    const char* name;
    std::string body;  // the answer of 10.77.0.7 (10.77.0.3 holds another code)
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"port given", R"({"alias":"S","localCode":"222222","port":24001})", "tcp://10.77.0.7:24001"},
      {"port missing", R"({"alias":"S","localCode":"222222"})", "tcp://10.77.0.7:23000"},
      {"port zero", R"({"LocalCode":"222222","port":0})", "tcp://10.77.0.7:23000"},
      {"hidden sender", "busy\n", std::nullopt},
      {"port of the wrong kind", R"({"localCode":"222222","port":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    answers_.clear();
    Answer("10.77.0.3", R"({"alias":"Other","localCode":"999999","port":23005})");
    Answer("10.77.0.7", c.body);
    // Each case gets a fresh object, so no earlier find can be cached.
    auto& d = Make(LookupOptions());
    auto found = d.FindDeviceByCode(base::Background(), "222222");
    ASSERT_TRUE(log_.Has("  [局域网] HTTP扫描子网: [10.77.0] (每子网254个IP, 超时300ms)"));
    // In this offline setup the timeout diagnosis reports no local IPs and no interface binding.
    if (!c.address) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), "device with code 222222 not found");
      EXPECT_TRUE(log_.Has("  [局域网] HTTP扫描未找到，继续组播..."));
      EXPECT_TRUE(log_.Has("  [局域网] 超时，未找到配对码 222222 的设备"));
      EXPECT_TRUE(log_.Has("  [局域网] 诊断: 未发现任何设备 (本机IP: [])"));
      EXPECT_TRUE(
          log_.Has("  [局域网] 可能原因: (1) WiFi路由器开启了AP隔离/客户端隔离 (2) 防火墙阻止了UDP "
                   "23317端口 "
                   "(3) 发送端未启动"));
      EXPECT_TRUE(log_.Has("  [局域网] 诊断: 没有可用的网络接口绑定"));
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ((*found)->Addresses, std::vector<std::string>{*c.address});
    EXPECT_EQ((*found)->LocalCode, "222222");
    EXPECT_TRUE((*found)->Fingerprint.empty());
    EXPECT_TRUE(d.GetDevices().empty());  // not stored in the table
    EXPECT_TRUE(log_.Has("通过HTTP扫描找到设备! ("));
  }
}

// A device seen with a different code makes the diagnosis report a count of one and point to a
// wrong or expired code.
TEST_F(LookupTest, TimeoutDiagnosisNamesTheDevicesSeen) {
  auto& d = Make(LookupOptions());
  d.processDiscoveredMessage(testing::ReceiverAnnouncement(testing::kPeerA, "R"), "10.77.0.8",
                             std::nullopt, nullptr, "UDP");
  auto found = d.FindDeviceByCode(base::Background(), "333333");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "device with code 333333 not found");
  EXPECT_TRUE(log_.Has("  [局域网] 诊断: 发现了 1 个设备，但没有匹配配对码 333333 的"));
  EXPECT_TRUE(log_.Has("  [局域网] 可能原因: (1) 配对码输入错误 (2) 发送端已关闭或配对码已过期"));
}

TEST_F(LookupTest, EndOfTheContextEndsTheLookupAndItsScan) {
  auto o = LookupOptions();
  o.scanTiming.codeLimit = 10s;
  // Each host request waits on the lookup's context for up to 1 s, so only the context's 200 ms
  // deadline can end the lookup before its 10 s limit.
  o.infoRequest = [](const base::ContextPtr& ctx, const std::string&) -> base::Result<std::string> {
    ctx->WaitFor(1s);  // a host that never answers within the lookup
    return base::Fail(ctx->Err().value_or(base::ErrDeadlineExceeded));
  };
  auto& d = Make(std::move(o));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  const auto started = std::chrono::steady_clock::now();
  auto found = d.FindDeviceByCode(ctx, "444444");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Is(base::ErrDeadlineExceeded)) << found.error().message();
  EXPECT_TRUE(log_.Has("  [局域网] 搜索被取消"));
  // Under 400 ms shows the lookup ended on the context, not after a host request's full second.
  EXPECT_LT(took, 400ms);
}

// Over a 500 ms limit, progress is logged every 200 ms: two entries, at 200 and 400 ms, with a
// third allowed for timing slack.
TEST_F(LookupTest, AnnouncesEveryPeriodAndLogsProgress) {
  auto o = LookupOptions();
  o.scanTiming.codeLimit = 500ms;
  o.scanTiming.codeAnnounce = 30ms;
  o.scanTiming.codeProgress = 200ms;
  auto& d = Make(std::move(o));
  ASSERT_FALSE(d.FindDeviceByCode(base::Background(), "555555"));
  EXPECT_GE(log_.Count("  [局域网] 搜索中... ("), 2u);
  EXPECT_LE(log_.Count("  [局域网] 搜索中... ("), 3u);
  EXPECT_TRUE(log_.Has("次广播, 0设备)"));
}

// An unknown identity fails, a known one aged 90 s is still found by a fresh look, and a context
// canceled beforehand gives ErrCanceled.
TEST_F(LookupTest, FindDeviceByIdentity) {
  auto& d = Make(LookupOptions());
  const auto id = testing::TestID(7);
  auto err = d.FindDevice(base::Background(), id);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "device not found on local network");

  d.processDiscoveredMessage(testing::ReceiverAnnouncement(id.String(), "P"), "10.77.0.8",
                             std::nullopt, nullptr, "UDP");
  clock_.Advance(90s);  // too old for the cache, found by the next look
  auto found = d.FindDevice(base::Background(), id);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->Alias, "P");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto canceled = d.FindDevice(ctx, testing::TestID(8));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace quorvale::discovery
