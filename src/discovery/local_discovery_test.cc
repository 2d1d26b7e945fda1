/*
 * Unit tests for LocalDiscovery that run with no network, on offline options tied to a fake clock.
 * Each test gets a fresh object from the fixture and feeds it messages through
 * processDiscoveredMessage, using Admit. It then checks the device table, the code index (read
 * through the test peer), the callbacks and the exact log lines. clock_.Advance moves device ages
 * across the freshness and loss thresholds, and Make swaps in options with fakes for interfaces,
 * the platform marker or the HTTP goodbye. Resetting d_ waits for the object's background jobs, so
 * counts read after the reset are final.
 */
#include "discovery/local_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "discovery/local_discovery_test_peer.h"
#include "discovery/test_support.h"

namespace quorvale::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::IsEmpty;
using testing::LogSink;
using testing::ReceiverAnnouncement;
using testing::SenderAnnouncement;
using ::testing::UnorderedElementsAre;
using Peer = LocalDiscoveryTestPeer;

using testing::kPeerA;
using testing::kPeerB;
const net::UdpAddress kUdpA{"192.168.1.20", 23317};

class DiscoveryTest : public ::testing::Test {
 protected:
  // The default options read time from clock_, so LastSeen and every age in the log follow
  // clock_.Advance, not wall time.
  DiscoveryTest() { Make(testing::OfflineOptions(&clock_)); }

  void Make(DiscoveryOptions options) {
    // The old object is destroyed before log_ is cleared, so any lines it logs while shutting down
    // are wiped and the new object's log starts empty.
    d_.reset();  // its last words are not this object's
    log_.Clear();
    d_ = NewLocalDiscovery(testing::TestID(1), 23000, std::move(options));
    // The callback is installed after construction, so only lines logged after this point reach
    // log_.
    d_->SetLogCallback([this](const std::string& line) { log_.Add(line); });
  }

  // Only the "UDP" label gets a source UDP address (ip:23317). HTTP labels pass none, which is why
  // a device known only through HTTP has no RemoteAddr. No socket is passed.
  bool Admit(const MulticastMessage& m, const std::string& ip = "192.168.1.20",
             const std::string& label = "UDP") {
    std::optional<net::UdpAddress> from;
    if (label == "UDP") from = net::UdpAddress{ip, 23317};
    return d_->processDiscoveredMessage(m, ip, from, nullptr, label);
  }

  // Keeps the order GetDevices returns, so tests use ElementsAre with it only when at most one
  // device is expected.
  std::vector<std::string> Fingerprints() {
    std::vector<std::string> out;
    for (const auto& dev : d_->GetDevices()) out.push_back(dev->Fingerprint);
    return out;
  }

  FakeClock clock_;
  LogSink log_;
  std::unique_ptr<LocalDiscovery> d_;
};

// --- construction, settings and the message ---

TEST_F(DiscoveryTest, ANewObjectIsStoppedWithAGeneratedCodeAndAnEmptyTable) {
  EXPECT_EQ(d_->Port(), 23000);
  // The generated code is six decimal digits. On a mismatch the streamed value shows the actual
  // code.
  EXPECT_TRUE(std::regex_match(d_->LocalCode(), std::regex("[0-9]{6}"))) << d_->LocalCode();
  EXPECT_EQ(d_->GetAlias(), "");
  EXPECT_FALSE(d_->IsHidden());
  EXPECT_FALSE(Peer::SenderMode(*d_));
  EXPECT_FALSE(d_->IsHealthy());
  EXPECT_THAT(d_->GetDevices(), IsEmpty());
  EXPECT_EQ(d_->GetInviteReceivedCallback(), nullptr);
  // The message fingerprint is the string form of the id given to the constructor.
  EXPECT_EQ(d_->BuildMulticastMessage(false).Fingerprint, testing::TestID(1).String());
}

TEST_F(DiscoveryTest, SettersAreReadBackAndResetSenderStateClearsTheRole) {
  d_->SetSenderMode(true);
  d_->SetPort(24000);
  d_->SetLocalCode("654321");
  d_->SetAlias("Desk");
  d_->SetFileInfo(7, 4096);
  EXPECT_TRUE(Peer::SenderMode(*d_));
  EXPECT_EQ(d_->Port(), 24000);
  EXPECT_EQ(d_->LocalCode(), "654321");
  EXPECT_EQ(d_->GetAlias(), "Desk");
  MulticastMessage m = d_->BuildMulticastMessage(false);
  EXPECT_EQ(m.Port, 24000);
  EXPECT_EQ(m.TotalFiles, 7);
  EXPECT_EQ(m.TotalSize, 4096);

  int invites = 0;
  d_->SetInviteReceivedCallback([&](const MulticastMessage&) { ++invites; });
  auto cb = d_->GetInviteReceivedCallback();
  ASSERT_NE(cb, nullptr);
  cb(MulticastMessage{});
  EXPECT_EQ(invites, 1);

  // The role is the sender flag, the code and the port. Afterwards the encoding shows no code,
  // port or totals, only alias, version, model, type, fingerprint and protocol.
  d_->ResetSenderState();
  EXPECT_FALSE(Peer::SenderMode(*d_));
  EXPECT_EQ(d_->LocalCode(), "");
  EXPECT_EQ(d_->Port(), 0);
  EXPECT_EQ(d_->GetAlias(), "Desk");  // not part of the role
  EXPECT_EQ(EncodeMulticastMessage(d_->BuildMulticastMessage(false)),
            R"({"alias":"Desk","version":"1.0","deviceModel":"QV","deviceType":"desktop",)"
            R"("fingerprint":")" +
                testing::TestID(1).String() + R"(","protocol":"https"})");
}

// Table of cases: IsHealthy is true only when all four parts are set, and taking away any single
// part makes it false.
TEST_F(DiscoveryTest, IsHealthyNeedsASocketTheHTTPServerAndBothLoops) {
  struct Case {
    bool socket, http, announce, cleanup, want;
  };
  const Case cases[] = {
      {true, true, true, true, true},   {false, true, true, true, false},
      {true, false, true, true, false}, {true, true, false, true, false},
      {true, true, true, false, false}, {false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.socket << c.http << c.announce << c.cleanup);
    Peer::SetHealthParts(*d_, c.socket, c.http, c.announce, c.cleanup);
    EXPECT_EQ(d_->IsHealthy(), c.want);
  }
  Peer::SetHealthParts(*d_, false, false, false, false);
}

// Receiver messages with no code: the platform marker picks the device type, an empty alias
// encodes as "Quorvale", announcing adds "announce":true and hidden adds "busy":true.
TEST_F(DiscoveryTest, AReceiverAnnouncesOnlyItsAliasAndType) {
  d_->SetLocalCode("");
  d_->SetFileInfo(3, 300);  // ignored without a code
  struct Case {
    const char* name;
    bool mobile, announce, hidden;
    std::string alias;
    std::string want;
  };
  const std::string fp = testing::TestID(1).String();
  const Case cases[] = {
      {"plain reply", false, false, false, "",
       R"({"alias":"Quorvale","version":"1.0","deviceModel":"QV","deviceType":"desktop",)"
       R"("fingerprint":")" +
           fp + R"(","protocol":"https"})"},
      {"announcement from a phone", true, true, false, "Phone",
       R"({"alias":"Phone","version":"1.0","deviceModel":"QV","deviceType":"mobile",)"
       R"("fingerprint":")" +
           fp + R"(","protocol":"https","announce":true})"},
      {"hidden", false, true, true, "Desk",
       R"({"alias":"Desk","version":"1.0","deviceModel":"QV","deviceType":"desktop",)"
       R"("fingerprint":")" +
           fp + R"(","protocol":"https","announce":true,"busy":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = testing::OfflineOptions(&clock_);
    std::vector<std::string> asked;
    // Records each path asked for. The check at the end shows the object asks for the marker
    // exactly once between construction and one BuildMulticastMessage.
    options.fileExists = [&](const std::string& path) {
      asked.push_back(path);
      return c.mobile;
    };
    Make(std::move(options));
    d_->SetLocalCode("");
    d_->SetAlias(c.alias);
    // The quiet setter turns on hiding without a goodbye, so this case tests only the busy flag in
    // the message.
    d_->SetHiddenQuiet(c.hidden);
    EXPECT_EQ(EncodeMulticastMessage(d_->BuildMulticastMessage(c.announce)), c.want);
    EXPECT_THAT(asked, ElementsAre("/system/build.prop"));
  }
}

TEST_F(DiscoveryTest, ASenderPutsItsCodePortTotalsAndAddressesWithTheOverrideFirst) {
  auto options = testing::OfflineOptions(&clock_);
  // One up, multicast-capable interface whose address is also the default route address, so the
  // list gets a single entry built from that address and the port, 23000.
  options.interfaces = [] {
    using net::kFlagBroadcast, net::kFlagMulticast, net::kFlagUp;
    return base::Result<std::vector<net::Interface>>(std::vector<net::Interface>{
        testing::Iface(2, "eth0", "192.168.1.10", kFlagUp | kFlagBroadcast | kFlagMulticast)});
  };
  options.defaultRouteIP = [] { return std::optional<std::string>("192.168.1.10"); };
  Make(std::move(options));
  d_->SetLocalCode("123456");
  d_->SetFileInfo(2, 5000);

  MulticastMessage m = d_->BuildMulticastMessage(true);
  EXPECT_EQ(m.LocalCode, "123456");
  EXPECT_EQ(m.Port, 23000);
  EXPECT_EQ(m.TotalFiles, 2);
  EXPECT_EQ(m.TotalSize, 5000);
  EXPECT_TRUE(m.Announce);
  EXPECT_FALSE(m.Busy);
  EXPECT_EQ(m.Type, "");
  EXPECT_THAT(m.Addresses, ElementsAre("tcp://192.168.1.10:23000"));

  // An override that is already in the list moves to the front, once.
  d_->SetLocalOverrideIP("192.168.1.10");
  EXPECT_THAT(d_->BuildMulticastMessage(false).Addresses, ElementsAre("tcp://192.168.1.10:23000"));
  // An override that is not among the interface addresses is added, and put first.
  d_->SetLocalOverrideIP("192.168.137.1");
  EXPECT_THAT(d_->BuildMulticastMessage(false).Addresses,
              ElementsAre("tcp://192.168.137.1:23000", "tcp://192.168.1.10:23000"));
}

// --- admission ---

TEST_F(DiscoveryTest, OwnFingerprintNeverEntersTheTableByAnyChannel) {
  const std::string own = testing::TestID(1).String();
  // Every admission channel must reject the object's own fingerprint, whether the message is a
  // receiver's or a sender's. Import must skip it too, and none of this may log.
  for (const char* label : {"UDP", "HTTP-register", "HTTP-reply", "HTTP-probe", "HTTP-dart"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(Admit(ReceiverAnnouncement(own, "me"), "192.168.1.20", label));
    EXPECT_FALSE(Admit(SenderAnnouncement(own, "me", "111111", 23000), "10.0.0.1", label));
  }
  d_->ImportDevices({testing::SavedDevice(own)});
  EXPECT_THAT(d_->GetDevices(), IsEmpty());
  EXPECT_EQ(d_->GetDeviceCached(own), nullptr);
  EXPECT_EQ(Peer::CodeCount(*d_), 0u);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DiscoveryTest, AMessageWithoutFingerprintIsDropped) {
  EXPECT_FALSE(Admit(ReceiverAnnouncement("", "anonymous")));
  EXPECT_THAT(d_->GetDevices(), IsEmpty());
}

TEST_F(DiscoveryTest, AddressesDefaultToTheSourceIPAndTheMessagePort) {
  struct Case {
    const char* name;
    int port;
    std::vector<std::string> addresses;
    std::vector<std::string> want;
  };
  // The port comes from the message, or from the UDP source (23317) when the message has none.
  // Addresses the message gives are kept as they are, in order.
  const Case cases[] = {
      {"receiver: no port, no addresses", 0, {}, {"tcp://192.168.1.20:23317"}},
      {"port but no addresses", 23000, {}, {"tcp://192.168.1.20:23000"}},
      {"addresses given",
       23000,
       {"tcp://10.0.0.5:23000", "tcp://192.168.1.20:23000"},
       {"tcp://10.0.0.5:23000", "tcp://192.168.1.20:23000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied before each case, so each Admit is a first sighting and returns true.
    d_->ClearDevices();
    MulticastMessage m = ReceiverAnnouncement(kPeerA, "Desk");
    m.Port = c.port;
    m.Addresses = c.addresses;
    EXPECT_TRUE(Admit(m));
    DevicePtr dev = d_->GetDevice(kPeerA);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Addresses, c.want);
    EXPECT_EQ(dev->RemoteIP, "192.168.1.20");
    EXPECT_EQ(dev->RemoteAddr, kUdpA);
    EXPECT_EQ(dev->LastSeen, clock_.Now());
    EXPECT_EQ(dev->DeviceID, DeviceIDFromFingerprint(kPeerA));
    EXPECT_EQ(dev->Alias, "Desk");
    EXPECT_EQ(dev->DeviceType, "desktop");
  }
}

// Admit returns true only for a device not in the table. The repeat 700ms later returns false and
// does not call found again; oldAge=-1ms in the line marks that there was no earlier entry.
TEST_F(DiscoveryTest, FoundIsCalledOnceUntilAliasFilesOrSizeChange) {
  std::vector<DevicePtr> found;
  d_->SetDeviceFoundCallback([&](const DevicePtr& dev) { found.push_back(dev); });

  MulticastMessage m = SenderAnnouncement(kPeerA, "Desk", "111111", 23000);
  EXPECT_TRUE(Admit(m));
  clock_.Advance(700ms);
  EXPECT_FALSE(Admit(m));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("  [局域网] 设备上线 [UDP] AAAAAAAA (Desk) ip=192.168.1.20 oldAge=-1ms "
                          "oldFail=0 → NEW (首次发现)"));
  // The unchanged repeat still refreshed the entry with a new record.
  EXPECT_EQ(d_->GetDeviceCached(kPeerA)->LastSeen, clock_.Now());
  // Each admission stores a new record, so a DevicePtr handed to a callback does not change with
  // later messages.
  EXPECT_NE(d_->GetDeviceCached(kPeerA), found[0]);

  struct Change {
    const char* name;
    void (*apply)(MulticastMessage&);
    const char* aliasLine;
  };
  const Change changes[] = {
      {"alias", [](MulticastMessage& x) { x.Alias = "Desk 2"; }, "(alias: Desk→Desk 2)"},
      {"file count", [](MulticastMessage& x) { x.TotalFiles = 9; }, "(alias: Desk 2→Desk 2)"},
      {"total size", [](MulticastMessage& x) { x.TotalSize = 1; }, "(alias: Desk 2→Desk 2)"},
  };
  // Counts found calls; each change of alias, file count or total size adds one. The age is 300ms
  // because the clock moved 300ms since the previous admission.
  size_t calls = 1;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    c.apply(m);
    clock_.Advance(300ms);
    // Returns false because the device is known, yet the change still calls found under the
    // HTTP-reply label.
    EXPECT_FALSE(Admit(m, "192.168.1.20", "HTTP-reply"));
    ASSERT_EQ(found.size(), ++calls);
    EXPECT_EQ(found.back()->Alias, m.Alias);
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("  [局域网] 设备信息变更: AAAAAAAA ") + c.aliasLine);
    EXPECT_EQ(lines[1],
              "  [局域网] 设备上线 [HTTP-reply] AAAAAAAA (" + m.Alias +
                  ") ip=192.168.1.20 oldAge=300ms oldFail=0 → INFO_CHANGED (别名/文件数变更)");
  }
  // Other fields are not "information": a new code or type refreshes silently.
  log_.Clear();
  m.LocalCode = "222222";
  m.DeviceType = "mobile";
  EXPECT_FALSE(Admit(m));
  EXPECT_EQ(found.size(), calls);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DiscoveryTest, ADeviceMarkedLostComesBackWithAResurrectLine) {
  // Lose the device through two failed probes.
  Admit(ReceiverAnnouncement(kPeerA, "Desk"));
  DevicePtr lostRecord;
  d_->SetDeviceLostCallback([&](const DevicePtr& dev) { lostRecord = dev; });
  // The first cleanup runs 3s after the sighting and the second 1s later. The lost record carries
  // a fail count of 2, which shows up as oldFail=2 after import.
  clock_.Advance(3s);
  d_->cleanupExpiredDevices();
  clock_.Advance(1s);
  d_->cleanupExpiredDevices();
  ASSERT_NE(lostRecord, nullptr);
  EXPECT_EQ(d_->GetDeviceCached(kPeerA), nullptr);

  // An application that saved the lost record imports it again; the next
  // message from the device resurrects it.
  d_->ImportDevices({lostRecord});
  clock_.Advance(2s);
  std::vector<DevicePtr> found;
  // Setting the callback calls it at once for the imported record, as the late-callback test
  // shows. The next line clears that, so found counts only the resurrection.
  d_->SetDeviceFoundCallback([&](const DevicePtr& dev) { found.push_back(dev); });
  found.clear();  // the replay
  log_.Clear();
  // Returns false because import put the record back in the table, but found still fires and
  // lostNotified is cleared. The age is 2000ms because import sets LastSeen to the time of import.
  EXPECT_FALSE(Admit(ReceiverAnnouncement(kPeerA, "Desk"), "192.168.1.20", "HTTP-register"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0]->lostNotified);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("  [局域网] 设备上线 [HTTP-register] AAAAAAAA (Desk) ip=192.168.1.20 "
                          "oldAge=2000ms oldFail=2 → RESURRECT (之前 lost, 现在重新上线)"));
}

// An HTTP sighting updates RemoteIP but keeps the UDP address learnt earlier; only a later
// datagram replaces RemoteAddr.
TEST_F(DiscoveryTest, AnHTTPRefreshKeepsTheUDPAddressAndANewDatagramReplacesIt) {
  Admit(ReceiverAnnouncement(kPeerA, "Desk"), "192.168.1.20", "UDP");
  Admit(ReceiverAnnouncement(kPeerA, "Desk"), "192.168.1.21", "HTTP-probe");
  DevicePtr dev = d_->GetDevice(kPeerA);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->RemoteIP, "192.168.1.21");
  EXPECT_EQ(dev->RemoteAddr, kUdpA);

  Admit(ReceiverAnnouncement(kPeerA, "Desk"), "192.168.1.22", "UDP");
  EXPECT_EQ(d_->GetDevice(kPeerA)->RemoteAddr, (net::UdpAddress{"192.168.1.22", 23317}));

  // Known only by HTTP: nothing to keep.
  Admit(ReceiverAnnouncement(kPeerB, "Laptop"), "192.168.1.40", "HTTP-register");
  Admit(ReceiverAnnouncement(kPeerB, "Laptop"), "192.168.1.40", "HTTP-reply");
  EXPECT_FALSE(d_->GetDevice(kPeerB)->RemoteAddr);
}

// A busy flag from a known device removes it and its code entry, and passes the stored record to
// the lost callback without logging. A busy flag from a device not in the table does nothing.
TEST_F(DiscoveryTest, BusyRemovesAKnownSenderAndDoesNothingForAnUnknownOne) {
  std::vector<DevicePtr> lost;
  d_->SetDeviceLostCallback([&](const DevicePtr& dev) { lost.push_back(dev); });
  MulticastMessage m = SenderAnnouncement(kPeerA, "Desk", "111111", 23000);
  Admit(m);
  Admit(SenderAnnouncement(kPeerB, "Laptop", "222222", 23001));
  DevicePtr before = d_->GetDevice(kPeerA);
  log_.Clear();

  m.Busy = true;
  EXPECT_FALSE(Admit(m, "192.168.1.20", "HTTP-register"));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], before);  // the removed record, not the busy message
  EXPECT_THAT(Fingerprints(), ElementsAre(kPeerB));
  EXPECT_EQ(Peer::ByCode(*d_, "111111"), nullptr);
  EXPECT_NE(Peer::ByCode(*d_, "222222"), nullptr);
  EXPECT_THAT(log_.Lines(), IsEmpty());

  // Busy again (now unknown), and busy from a stranger: nothing happens.
  EXPECT_FALSE(Admit(m));
  MulticastMessage stranger = ReceiverAnnouncement("CCCCCCCC-5555555", "Stranger");
  stranger.Busy = true;
  EXPECT_FALSE(Admit(stranger));
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_THAT(Fingerprints(), ElementsAre(kPeerB));
}

// When a device changes its code, the old code entry still points at the old record. A busy
// removes only the entry for the device's current code, so 111111, now B's, survives A's busy.
TEST_F(DiscoveryTest, TheCodeIndexFollowsEachDeviceAndKeepsOtherDevicesEntries) {
  Admit(SenderAnnouncement(kPeerA, "Desk", "111111", 23000));
  EXPECT_EQ(Peer::ByCode(*d_, "111111"), d_->GetDevice(kPeerA));

  // A new code: the old entry stays behind (it pointed at the old record).
  Admit(SenderAnnouncement(kPeerA, "Desk", "222222", 23000));
  EXPECT_EQ(Peer::ByCode(*d_, "222222"), d_->GetDevice(kPeerA));
  EXPECT_NE(Peer::ByCode(*d_, "111111"), nullptr);

  // Another device takes code 111111; A's busy removes A's current code only.
  Admit(SenderAnnouncement(kPeerB, "Laptop", "111111", 23001));
  MulticastMessage busy = SenderAnnouncement(kPeerA, "Desk", "111111", 23000);
  busy.Busy = true;
  Admit(busy);
  EXPECT_EQ(Peer::ByCode(*d_, "222222"), nullptr);
  ASSERT_NE(Peer::ByCode(*d_, "111111"), nullptr);
  EXPECT_EQ(Peer::ByCode(*d_, "111111")->Fingerprint, kPeerB);

  // A receiver's empty code is never indexed.
  Admit(ReceiverAnnouncement("CCCCCCCC-5555555", "Phone"));
  EXPECT_EQ(Peer::ByCode(*d_, ""), nullptr);
}

// --- reads, import, clear, callbacks ---

TEST_F(DiscoveryTest, GetDeviceForgetsAnEntryAfter2500msWhileGetDeviceCachedKeepsIt) {
  Admit(ReceiverAnnouncement(kPeerA, "Desk"));
  clock_.Advance(2500ms);
  EXPECT_NE(d_->GetDevice(kPeerA), nullptr);
  clock_.Advance(1ms);
  EXPECT_EQ(d_->GetDevice(kPeerA), nullptr);
  EXPECT_NE(d_->GetDeviceCached(kPeerA), nullptr);
  EXPECT_EQ(d_->GetDeviceCached(kPeerB), nullptr);
  EXPECT_EQ(d_->GetDevice(kPeerB), nullptr);
}

// Import leaves the live entry as it was: its alias stays and the imported code 999999 is not
// indexed. A new device is stored as the same pointer, with LastSeen set to now and its code
// indexed. The own fingerprint and a null entry are skipped, and no callback or log line results.
TEST_F(DiscoveryTest, ImportKeepsExistingEntriesSkipsSelfAndCallsNobody) {
  int callbacks = 0;
  d_->SetDeviceFoundCallback([&](const DevicePtr&) { ++callbacks; });
  d_->SetDeviceLostCallback([&](const DevicePtr&) { ++callbacks; });
  Admit(SenderAnnouncement(kPeerA, "Live", "111111", 23000));
  callbacks = 0;
  log_.Clear();
  clock_.Advance(10s);

  auto saved = DecodeDevices(
      R"([{"Fingerprint":"AAAAAAAA-1111111-2222222","Alias":"Saved","LocalCode":"999999",)"
      R"("LastSeen":"2020-01-01T00:00:00Z"},)"
      R"({"Fingerprint":"BBBBBBBB-3333333-4444444","Alias":"Old","LocalCode":"222222",)"
      R"("LastSeen":"2020-01-01T00:00:00Z"},)"
      R"({"Fingerprint":")" +
      testing::TestID(1).String() + R"(","Alias":"Me"}])");
  ASSERT_TRUE(saved) << saved.error().message();
  d_->ImportDevices(*saved);
  d_->ImportDevices({nullptr});

  EXPECT_THAT(Fingerprints(), UnorderedElementsAre(kPeerA, kPeerB));
  EXPECT_EQ(d_->GetDeviceCached(kPeerA)->Alias, "Live");
  EXPECT_EQ(Peer::ByCode(*d_, "999999"), nullptr);
  DevicePtr b = d_->GetDevice(kPeerB);  // LastSeen set to now: fresh
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, (*saved)[1]);
  EXPECT_EQ(b->LastSeen, clock_.Now());
  EXPECT_EQ(Peer::ByCode(*d_, "222222"), b);
  EXPECT_EQ(callbacks, 0);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// Clearing empties the table and the code index without lost calls and logs one line. A device
// seen afterwards counts as new.
TEST_F(DiscoveryTest, ClearDevicesEmptiesBothMapsWithoutCallbacks) {
  int callbacks = 0;
  d_->SetDeviceLostCallback([&](const DevicePtr&) { ++callbacks; });
  Admit(SenderAnnouncement(kPeerA, "Desk", "111111", 23000));
  log_.Clear();
  d_->ClearDevices();
  EXPECT_THAT(d_->GetDevices(), IsEmpty());
  EXPECT_EQ(Peer::CodeCount(*d_), 0u);
  EXPECT_EQ(callbacks, 0);
  EXPECT_THAT(log_.Lines(), ElementsAre("  [局域网] 设备缓存已清空"));
  // The same device is new again.
  EXPECT_TRUE(Admit(SenderAnnouncement(kPeerA, "Desk", "111111", 23000)));
}

// Setting a found callback replays it for each device already known. Setting null replays nothing,
// and later admissions then call nothing.
TEST_F(DiscoveryTest, ALateFoundCallbackIsToldOfEveryKnownDevice) {
  Admit(ReceiverAnnouncement(kPeerA, "Desk"));
  Admit(ReceiverAnnouncement(kPeerB, "Laptop"));
  std::vector<std::string> seen;
  d_->SetDeviceFoundCallback([&](const DevicePtr& dev) { seen.push_back(dev->Alias); });
  EXPECT_THAT(seen, UnorderedElementsAre("Desk", "Laptop"));
  d_->SetDeviceFoundCallback(nullptr);  // clearing replays nothing
  EXPECT_EQ(seen.size(), 2u);
  Admit(ReceiverAnnouncement("CCCCCCCC-5555555", "Phone"));
  EXPECT_EQ(seen.size(), 2u);
}

// Callbacks and the log callback call back into the object and must not deadlock. The sizes show
// that found runs after the record is stored (1) and lost after it is removed (0). The lost
// callback itself is installed from inside found.
TEST_F(DiscoveryTest, CallbacksMayCallBackIntoTheObject) {
  std::vector<std::string> trace;
  d_->SetLogCallback([&](const std::string&) {
    (void)d_->GetAlias();
    (void)d_->GetDevices();
  });
  d_->SetDeviceFoundCallback([&](const DevicePtr& dev) {
    trace.push_back("found " + dev->Alias + " " + std::to_string(d_->GetDevices().size()));
    EXPECT_EQ(d_->GetDevice(dev->Fingerprint), dev);
    d_->SetFileInfo(1, 1);
    d_->SetDeviceLostCallback([&](const DevicePtr& lost) {
      trace.push_back("lost " + lost->Alias + " " + std::to_string(d_->GetDevices().size()));
      d_->ImportDevices({});
    });
  });
  Admit(ReceiverAnnouncement(kPeerA, "Desk"));
  MulticastMessage busy = ReceiverAnnouncement(kPeerA, "Desk");
  busy.Busy = true;
  Admit(busy);
  // The replay runs the callback while the caller sets it.
  Admit(ReceiverAnnouncement(kPeerB, "Laptop"));
  // The replay runs this callback for Laptop, the only device left, and it clears itself during
  // that call. ClearDevices then calls nothing.
  d_->SetDeviceFoundCallback([&](const DevicePtr& dev) {
    d_->SetDeviceFoundCallback(nullptr);
    trace.push_back("replay " + dev->Alias);
  });
  d_->ClearDevices();
  EXPECT_THAT(trace, ElementsAre("found Desk 1", "lost Desk 0", "found Laptop 1", "replay Laptop"));
}

// --- hidden mode and alias ---

TEST_F(DiscoveryTest, SetHiddenLogsItsCallerAndSaysGoodbyeInTheBackgroundOnce) {
  auto options = testing::OfflineOptions(&clock_);
  std::promise<std::string> goodbye;
  std::atomic<int> goodbyes{0};
  // set_value on a promise that is already satisfied throws std::future_error, so only the first
  // goodbye fills the promise while the counter still counts every call.
  options.httpGoodbye = [&](LocalDiscovery&, const std::string& body) {
    if (goodbyes++ == 0) goodbye.set_value(body);
  };
  Make(std::move(options));
  auto sent = goodbye.get_future();

  // SetHidden called without an explicit position logs this file and the line of the call, and the
  // call is on the next line.
  const int line = __LINE__ + 1;
  d_->SetHidden(true);
  EXPECT_TRUE(d_->IsHidden());
  ASSERT_EQ(sent.wait_for(2s), std::future_status::ready);
  auto body = DecodeMulticastMessage(sent.get());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Type, "goodbye");
  EXPECT_TRUE(body->Busy);
  const auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  [局域网] SetHidden(true) 旧值=false 调用链: local_discovery_test.cc:" +
                          std::to_string(line));
  EXPECT_EQ(lines[1], "  [局域网] 设备已隐藏 (传输中不被发现)");

  log_.Clear();
  // A second SetHidden(true) sends no second goodbye and logs no second hidden line. The count
  // checked after the reset confirms exactly one goodbye.
  d_->SetHidden(true);  // already hidden: no second goodbye
  EXPECT_EQ(log_.Count("设备已隐藏"), 0u);
  d_->SetHidden(false);
  EXPECT_FALSE(d_->IsHidden());
  EXPECT_EQ(log_.Count("SetHidden(false) 旧值=true 调用链: local_discovery_test.cc:"), 1u);
  EXPECT_EQ(log_.Count("  [局域网] 设备已恢复可见"), 1u);
  d_.reset();  // waits for the background jobs
  EXPECT_EQ(goodbyes.load(), 1);
}

TEST_F(DiscoveryTest, SetHiddenWithoutACallerPositionSaysSo) {
  // A null or empty file name logs "<no callers>", even when a nonzero line is given.
  d_->SetHidden(false, nullptr, 0);
  d_->SetHidden(false, "", 12);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("  [局域网] SetHidden(false) 旧值=false 调用链: <no callers>",
                          "  [局域网] SetHidden(false) 旧值=false 调用链: <no callers>"));
}

// The quiet setter never sends a goodbye, not even by the time the object is destroyed. It logs
// only when the value changes, yet the busy flag still follows the hidden state.
TEST_F(DiscoveryTest, SetHiddenQuietSwapsWithoutGoodbyeAndLogsOnlyChanges) {
  auto options = testing::OfflineOptions(&clock_);
  std::atomic<int> goodbyes{0};
  options.httpGoodbye = [&](LocalDiscovery&, const std::string&) { ++goodbyes; };
  Make(std::move(options));
  d_->SetHiddenQuiet(true);
  d_->SetHiddenQuiet(true);
  EXPECT_TRUE(d_->IsHidden());
  EXPECT_TRUE(d_->BuildMulticastMessage(true).Busy);
  d_->SetHiddenQuiet(false);
  EXPECT_FALSE(d_->IsHidden());
  EXPECT_THAT(log_.Lines(), ElementsAre("  [局域网] SetHiddenQuiet(true) 旧值=false",
                                        "  [局域网] SetHiddenQuiet(false) 旧值=true"));
  d_.reset();
  EXPECT_EQ(goodbyes.load(), 0);
}

TEST_F(DiscoveryTest, AnAliasChangeWhileRunningIsAnnouncedAtOnce) {
  // While not running, an alias change is stored without logging or announcing.
  d_->SetAlias("Before");  // not running: stored quietly
  EXPECT_THAT(log_.Lines(), IsEmpty());

  Peer::SetRunning(*d_, true);
  d_->SetAlias("Before");  // unchanged
  EXPECT_THAT(log_.Lines(), IsEmpty());
  // The new alias is logged quoted, with its inner quotes escaped, followed by an immediate
  // announcement. In a unit test that announcement fails for lack of a socket, which the log line
  // further down checks.
  d_->SetAlias("After \"1\"");
  EXPECT_EQ(d_->GetAlias(), "After \"1\"");
  const auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(  [局域网] 昵称变更: "Before" → "After \"1\"", 立即广播)");
  // The announcement ran (there is no socket in a unit test, and no
  // address to rebind to).
  EXPECT_EQ(log_.Count("  [局域网] Announce 失败: 无可用 socket (恢复失败)"), 1u);
  Peer::SetRunning(*d_, false);
}

}  // namespace
}  // namespace quorvale::discovery
