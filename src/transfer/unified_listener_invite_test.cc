// Invitations and the discovery service of the sender's listener. The cases
// without a network use an offline stand-in; the ones that start discovery
// run in a fresh network namespace of their own.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <optional>

#include "discovery/message.h"
#include "discovery/test_netns.h"
#include "discovery/test_support.h"
#include "transfer/unified_listener.h"
#include "transfer/unified_listener_test_util.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace dt = discovery::testing;

// Builds a sender listener with the given code and recorder sinks. The direct port is left at 0,
// so tests read the real port from Port(). Returns nullptr, after a recorded test failure, when
// creation fails.
std::unique_ptr<UnifiedListener> MakeListener(Recorder& rec, const std::string& code,
                                              discovery::DiscoveryOptions discovery = {}) {
  UnifiedListenerConfig c;
  c.Cert = MakeCert("sender");
  c.Code = code;
  c.OnStatus = rec.StatusSink();
  c.OnLog = rec.LogSink();
  c.Options.directPort = 0;
  c.Options.discovery = std::move(discovery);
  auto l = NewUnifiedListener(std::move(c));
  EXPECT_TRUE(l) << l.error().message();
  return l ? std::move(*l) : nullptr;
}

// First checks the refusal when no discovery service is attached, then attaches an offline service
// and walks the device table cases.
TEST(UnifiedListenerInviteTest, RefusalsWithoutAWayToTheDevice) {
  Recorder rec;
  auto l = MakeListener(rec, "111222");
  ASSERT_TRUE(l);
  discovery::DiscoveredDevice wanted;
  wanted.Fingerprint = dt::kPeerA;
  wanted.Alias = "Peer A";
  auto st = l->SendInvite(wanted);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local discovery not started");
  EXPECT_EQ(l->GetDevice(dt::kPeerA), nullptr);

  dt::FakeClock clock;
  auto options = dt::OfflineOptions(&clock);
  // Nothing answers there: the probe of a device with an address fails.
  options.http.port = 1;
  auto service = std::make_shared<discovery::LocalDiscovery>(dt::TestID(9), 0, options);
  l->UseExistingDiscovery(service);
  EXPECT_EQ(l->LocalDiscovery(), service);

  struct Case {
    const char* name;
    std::optional<std::string> remoteIP;  // nullopt: not in the table
    std::string want;
  };
  const Case cases[] = {
      {"unknown", std::nullopt, "device not found: Peer A"},
      {"no address at all", "", "device has no address info"},
      {"address that does not answer", "127.0.0.1", "device offline: Peer A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case keeps a device imported by an earlier case from changing the
    // result.
    service->ClearDevices();
    if (c.remoteIP) {
      auto d = dt::SavedDevice(dt::kPeerA);
      d->Alias = "Peer A";
      d->RemoteIP = *c.remoteIP;
      service->ImportDevices({d});
    }
    // The "no address at all" case shows that a saved device has neither a UDP endpoint nor an IP,
    // so both send paths are skipped.
    st = l->SendInvite(wanted);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The listener now sees the device the last case imported into the attached service, which it
  // did not see at the start.
  EXPECT_NE(l->GetDevice(dt::kPeerA), nullptr);
}

TEST(UnifiedListenerInviteTest, LocalAddressFacingARemote) {
  auto table = [](unsigned vaFlags) {
    return [vaFlags]() -> base::Result<std::vector<net::Interface>> {
      return std::vector<net::Interface>{
          dt::Iface(1, "lo", "127.0.0.1", net::kFlagUp | net::kFlagLoopback),
          dt::Iface(2, "va", "192.168.7.20", vaFlags),
          dt::Iface(3, "vb", "10.9.8.7", net::kFlagUp),
      };
    };
  };
  const auto up = table(net::kFlagUp);
  struct Case {
    const char* remote;
    net::InterfaceLister list;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.7.99", up, "192.168.7.20"},
      {"::ffff:10.9.8.1", up, "10.9.8.7"},
      {"192.168.8.1", up, ""},
      {"127.0.0.5", up, ""},           // loopback interfaces are not asked
      {"192.168.7.99", table(0), ""},  // down
      {"fe80::1", up, ""},
      {"not an address", up, ""},
      {"192.168.7.99", [] { return base::Result<std::vector<net::Interface>>(base::Fail("no")); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(findLocalIPForRemote(c.remote, c.list), c.want);
  }
}

// The sender's discovery runs on va and a receiver-mode service runs on vb. The sender must find
// the receiver through discovery, and its invitation must arrive over UDP with the sender's code,
// fingerprint and direct address.
TEST(UnifiedListenerInviteTest, InvitationReachesAReceiverModeService) {
  RUN_IN_FRESH_NETNS([&] {
    Recorder rec;
    auto l =
        MakeListener(rec, "357911", dt::OnlyOnLabInterface(dt::LabInterface("va", "10.77.0.1")));
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->StartLocalDiscovery()) << rec.Dump();

    // Both ends share one namespace, where a TCP connection between two
    // local addresses leaves from the destination's own address; the
    // receiver therefore answers and scans only by UDP, whose source is its
    // socket's address.
    auto receiverOptions = dt::OnlyOnLabInterface(dt::LabInterface("vb", "10.77.0.2"));
    receiverOptions.httpReply = [](discovery::LocalDiscovery&, const std::string&) {
      return false;
    };
    receiverOptions.scan = [](discovery::LocalDiscovery&, bool) {};
    // Declared before the service, whose threads call into them until it goes.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<discovery::MulticastMessage> invite;
    discovery::LocalDiscovery receiver(dt::TestID(3), 0, receiverOptions);
    receiver.SetLocalCode("");
    receiver.SetLogCallback([](const std::string&) {});
    receiver.SetAlias("Receiver Box");
    receiver.SetInviteReceivedCallback([&](const discovery::MulticastMessage& m) {
      std::lock_guard lock(mu);
      // Only the first invitation is kept; later copies are ignored.
      if (!invite) invite = m;
      cv.notify_all();
    });
    ASSERT_TRUE(receiver.Start());

    const std::string fp = dt::TestID(3).String();
    // Waits until the sender's discovery has listed the receiver under its fingerprint.
    ASSERT_TRUE(Eventually([&] { return l->GetDevice(fp) != nullptr; })) << rec.Dump();
    auto seen = l->GetDevice(fp);
    EXPECT_EQ(seen->RemoteIP, "10.77.0.2");
    ASSERT_TRUE(l->SendInvite(*seen)) << rec.Dump();

    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return invite.has_value(); })) << rec.Dump();
    lock.unlock();  // the second copy of the invitation may still come
    EXPECT_EQ(invite->Type, "invite");
    EXPECT_EQ(invite->LocalCode, "357911");
    EXPECT_EQ(invite->Fingerprint, l->DeviceID().String());
    const std::string local = findLocalIPForRemote("10.77.0.2");
    // Both lab interfaces can hold the receiver's subnet, so interface order decides which one is
    // found first; either is accepted.
    EXPECT_TRUE(local == "10.77.0.1" || local == "10.77.0.2") << local;
    const std::string addr = "tcp://" + local + ":" + std::to_string(l->Port());
    EXPECT_EQ(invite->Addresses, std::vector<std::string>{addr});
    // Exactly one log line carries the direct address that went into the invitation.
    EXPECT_EQ(
        rec.LineCount("[SendInvite] dev=Receiver Box remoteIP=10.77.0.2 directAddr=[" + addr + "]"),
        1)
        << rec.Dump();
    // The UDP send succeeded, so SendInvite returned before the HTTP path.
    EXPECT_EQ(rec.LineCount("[SendInvite] UDP result: <nil>"), 1) << rec.Dump();
    // Stopped here, while mu, cv and invite still exist for the callback threads.
    receiver.Stop();
  });
}

// The announcements of the group heard on `ifindex`, decoded.
std::optional<discovery::MulticastMessage> ReadAnnouncement(net::UdpSocket& sock,
                                                            base::Duration within) {
  // Polls in 50 ms slices until the deadline and skips unreadable datagrams and non-announcements.
  // Returns nullopt when time runs out.
  auto until = base::Clock::now() + within;
  while (base::Clock::now() < until) {
    pollfd p{sock.NativeFd(), POLLIN, 0};
    // A poll timeout or error just loops; the deadline check ends the wait.
    if (::poll(&p, 1, 50) != 1) continue;
    // 64 KiB covers the largest possible UDP datagram.
    char buf[65536];
    auto got = sock.ReadFrom(buf, sizeof buf);
    if (!got) continue;
    auto m = discovery::DecodeMulticastMessage(std::string_view(buf, got->size));
    if (m && m->Announce) return *m;
  }
  return std::nullopt;
}

// A listener that started its own discovery must announce its code, port, fingerprint and va's
// direct address on the group. Close must then stop that service.
TEST(UnifiedListenerInviteTest, OwnServiceAnnouncesTheSenderAndCloseStopsIt) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = dt::LabInterface("va", "10.77.0.1");
    // Address reuse lets this socket share the port with the discovery service under test.
    auto group = net::UdpSocket::ListenReuseAddr(discovery::kMulticastGroup, 23317);
    ASSERT_TRUE(group);
    // With multicast-all off, the socket receives only the groups it joined itself, here the group
    // on va.
    ASSERT_TRUE((*group)->SetMulticastAll(false));
    ASSERT_TRUE((*group)->JoinGroup(discovery::kMulticastGroup, va.index));

    Recorder rec;
    auto l = MakeListener(rec, "", dt::OnlyOnLabInterface(va));
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->StartLocalDiscovery()) << rec.Dump();
    auto service = l->LocalDiscovery();
    ASSERT_TRUE(service);
    // Without a code of its own the listener takes the service's.
    EXPECT_EQ(l->Code().size(), 6u);
    EXPECT_EQ(l->Code(), service->LocalCode());

    auto heard = ReadAnnouncement(**group, 2s);
    ASSERT_TRUE(heard) << rec.Dump();
    EXPECT_EQ(heard->LocalCode, l->Code());
    EXPECT_EQ(heard->Port, l->Port());
    EXPECT_EQ(heard->Fingerprint, l->DeviceID().String());
    EXPECT_EQ(heard->Addresses,
              std::vector<std::string>{"tcp://10.77.0.1:" + std::to_string(l->Port())});
    EXPECT_EQ(rec.LineCount("模式: 发送端"), 1) << rec.Dump();

    ASSERT_TRUE(l->Close());
    // No sockets remain, so Close stopped the service the listener started.
    EXPECT_TRUE(service->Sockets().empty()) << "own service stopped";
  });
}

// An attached service takes the listener's code and port, and it keeps running after the listener
// has closed.
TEST(UnifiedListenerInviteTest, ExternalServiceOutlivesTheListener) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = dt::LabInterface("va", "10.77.0.1");
    auto service =
        std::make_shared<discovery::LocalDiscovery>(dt::TestID(5), 0, dt::OnlyOnLabInterface(va));
    service->SetLocalCode("");
    service->SetLogCallback([](const std::string&) {});
    ASSERT_TRUE(service->Start());
    Recorder rec;
    {
      auto l = MakeListener(rec, "246802");
      ASSERT_TRUE(l);
      l->UseExistingDiscovery(service);
      EXPECT_EQ(service->LocalCode(), "246802");
      EXPECT_EQ(service->Port(), l->Port());
      ASSERT_TRUE(l->Close());
      // After Close this call leaves the attached service alone; only an own service would be
      // stopped.
      l->StopOwnDiscoveryInBackground();
    }
    EXPECT_FALSE(service->Sockets().empty()) << "an external service is never stopped";
    service->Stop();
  });
}

}  // namespace
}  // namespace quorvale::transfer
