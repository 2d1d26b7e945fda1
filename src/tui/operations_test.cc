/*
 * Drives BackgroundOperations the way the loop does: each test builds a model over a fresh
 * sharedState, asks the operations for a command, runs it inline or on a Running thread, then
 * checks the returned Msg and the shared state under its mutex. Certificates come from directories
 * of the test's own through OperationOptions::loadCertificate, and the tests that touch the
 * network run inside RUN_IN_FRESH_NETNS. A transfer needs a fixed order: start the send, poll
 * until its sender is waiting, read its code and port under the lock, and only then start the
 * receive against them.
 */
#include "tui/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/test_temp_dir.h"
#include "crypto/cert.h"
#include "discovery/test_netns.h"

namespace quorvale::tui {
namespace {

using namespace std::chrono_literals;

// Relays are always "none" here: a test never reaches a relay.
config::AppSettings noRelays() {
  config::AppSettings s;
  s.relayServer = "none";
  return s;
}

// The lambda captures dir by value, so the options outlive the caller's string; giving the two
// ends of a transfer different directories (certA, certB) gives each its own certificate.
OperationOptions withCertificateIn(const std::string& dir) {
  OperationOptions o;
  o.loadCertificate = [dir] { return crypto::LoadOrCreateCertificateIn(dir); };
  return o;
}

// The operations write into m.shared, so each model gets a sharedState of its own; workDir is
// where a receive writes, as the dst checks below show.
model modelWith(const std::string& workDir) {
  model m;
  m.shared = std::make_shared<sharedState>();
  m.workDir = workDir;
  return m;
}

// Polls the state until `ready` holds (under its lock) or 5 s passed.
bool waitUntil(sharedState& s, const std::function<bool(const sharedState&)>& ready) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(s.mu);
      if (ready(s)) return true;
    }
    // The lock is released before sleeping so the command thread can update the state being waited
    // on; at 10 ms a turn the 5 s budget allows about 500 checks.
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool waiting(const sharedState& s) {
  // Both must hold: the sender object is published and its status text is set; only then are the
  // code and the listener's port there to read.
  return s.sender != nullptr && s.status == "Waiting for receiver...";
}

std::string errorText(const Msg& msg) {
  // A placeholder instead of an empty string keeps a failed expectation readable when the message
  // is, for instance, a doneMsg.
  const errorMsg* e = As<errorMsg>(msg);
  return e ? e->text : "<not an errorMsg>";
}

bool succeeded(const Msg& msg) {
  const doneMsg* d = As<doneMsg>(msg);
  return d != nullptr && d->success;
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before anything reads or sends it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A command running on a thread of its own, as the loop runs it. A test
// that stops early cancels it and waits for it.
class Running {
 public:
  // Members start in declaration order (cancel_, result_, thread_), so cancel_ and result_ exist
  // before the thread starts and writes result_.
  Running(Cmd cmd, base::CancelFunc cancel)
      : cancel_(std::move(cancel)), thread_([this, cmd = std::move(cmd)] { result_ = cmd(); }) {}
  // After Finish the thread is no longer joinable and nothing happens; otherwise the command is
  // cancelled first, so an ASSERT that leaves early does not block forever on a command waiting
  // for a peer.
  ~Running() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }
  // Waits for the command's message.
  Msg Finish() {
    // Joining makes result_ visible to this thread; Finish is meant to be called once, after which
    // the destructor does nothing.
    thread_.join();
    return result_;
  }

 private:
  base::CancelFunc cancel_;
  Msg result_;
  std::thread thread_;
};

// Failures before any connection is tried: no network is touched.
TEST(Operations, FailuresBeforeTheNetworkGiveTheirMessage) {
  base::TempDir dir;
  const config::AppSettings settings = noRelays();
  OperationOptions noCert;
  // The load fails outright, so both directions stop before anything else with "Certificate: " and
  // the load's text.
  noCert.loadCertificate = [] { return base::Result<crypto::Certificate>(base::Fail("no cert")); };
  OperationOptions emptyCert;
  // A default Certificate loads without error but cannot be used, so the failure comes later, from
  // the receiver, as the "Receiver: " case expects.
  emptyCert.loadCertificate = [] {
    return base::Result<crypto::Certificate>(crypto::Certificate{});
  };

  struct Case {
    const char* name;
    OperationOptions options;
    bool send;
    std::string path;
    std::string textStart;
  };
  // Each case names the stage it fails at by the start of the error text; the missing path case
  // has a real certificate so that the scan of the path is what fails.
  const std::vector<Case> cases = {
      {"send, certificate", noCert, true, dir.path(), "Certificate: no cert"},
      {"receive, certificate", noCert, false, "", "Certificate: no cert"},
      {"send, missing path", withCertificateIn(dir.path() + "/cert"), true, dir.path() + "/missing",
       "Scan: "},
      {"receive, unusable certificate", emptyCert, false, "", "Receiver: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundOperations ops(settings, c.options);
    model m = modelWith(dir.path());
    m.filePath = c.path;
    m.code = "123456";
    // The command is only built here; it runs inline two lines below, on the test's thread.
    Cmd cmd = c.send ? ops.startSend(m) : ops.startReceive(m);
    // The context is the model's before the command runs.
    ASSERT_TRUE(m.ctx && m.cancel);
    ASSERT_TRUE(cmd);
    const std::string text = errorText(cmd());
    // rfind with position 0 is a starts-with check: "Scan: no such file" gives 0, any other start
    // gives npos and fails.
    EXPECT_EQ(text.rfind(c.textStart, 0), 0u) << text;
  }
}

TEST(Operations, InvitationBecomesInviteMessage) {
  discovery::MulticastMessage none;
  none.LocalCode = "482913";
  none.Alias = "desk";
  // With no Addresses the direct address stays empty, so a receive started from it has only the
  // code to search by.
  const inviteMsg a = InviteFromMessage(none);
  EXPECT_EQ(a.code, "482913");
  EXPECT_EQ(a.directAddr, "");
  EXPECT_EQ(a.alias, "desk");

  discovery::MulticastMessage two = none;
  two.Addresses = {"tcp://10.0.0.5:23000", "tcp://10.0.1.5:23000"};
  // Of two addresses only the first becomes directAddr.
  EXPECT_EQ(InviteFromMessage(two).directAddr, "tcp://10.0.0.5:23000");

  // Without a loop the invitation is dropped.
  const config::AppSettings settings = noRelays();
  BackgroundOperations ops(settings);
  // No loop was set with setProgram, so the call must simply return; passing means it neither
  // crashed nor blocked.
  ops.inviteReceived(two);
}

TEST(Operations, InviteWithoutSenderOrOutOfRangeDoesNothing) {
  const config::AppSettings settings = noRelays();
  BackgroundOperations ops(settings);
  model m = modelWith(".");
  m.shared->discoveredDevices = {{"desk", "F1"}};
  // -1 and 1 lie outside the one-device list, and 0 is in range but no send is running; each case
  // must yield an empty Msg and leave the list and logs untouched.
  for (int index : {-1, 1, 0}) {
    SCOPED_TRACE(index);
    Cmd cmd = ops.sendInviteToDevice(m, index);
    ASSERT_TRUE(cmd);
    EXPECT_FALSE(cmd().has_value());
    EXPECT_EQ(m.shared->discoveredDevices.size(), 1u);
    EXPECT_TRUE(m.shared->logs.empty());
  }
}

// A whole send and receive through the commands, over loopback in a
// namespace of its own (the sender's discovery runs there).
TEST(Operations, SendAndReceiveThroughTheCommands) {
  RUN_IN_FRESH_NETNS([&] {
    base::TempDir dir;
    const std::string src = dir.path() + "/src";
    const std::string dst = dir.path() + "/dst";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dst);
    std::string content;
    // 50000 bytes cycling through a to z, the size the totals below expect.
    for (int i = 0; i < 50000; ++i) content += static_cast<char>('a' + i % 26);
    writeFile(src + "/notes.txt", content);

    const config::AppSettings settings = noRelays();
    BackgroundOperations senderOps(settings, withCertificateIn(dir.path() + "/certA"));
    BackgroundOperations receiverOps(settings, withCertificateIn(dir.path() + "/certB"));

    model sm = modelWith(dir.path());
    sm.filePath = src + "/notes.txt";
    Cmd send = senderOps.startSend(sm);
    // The send blocks until a receiver connects, so it runs on its own thread and is cancelled by
    // Running if an assertion leaves early.
    Running sending(send, sm.cancel);
    ASSERT_TRUE(waitUntil(*sm.shared, waiting)) << sm.shared->status;

    std::string code;
    int port = 0;
    {
      std::lock_guard lock(sm.shared->mu);
      code = sm.shared->code;
      EXPECT_EQ(code.size(), 6u);
      EXPECT_TRUE(sm.shared->isSending);
      EXPECT_EQ(sm.shared->totalFiles, 1);
      EXPECT_EQ(sm.shared->totalSize, 50000);
      // The sender's unified listener port gives the receiver a direct address, so the receive
      // needs no discovery.
      port = sm.shared->sender->UnifiedListener()->Port();
      // A receiver that vanished from the acceptor's table meanwhile.
      sm.shared->discoveredDevices.push_back({"", "ABCDEFGHIJKL"});
    }
    // The device is unknown to the acceptor, so the invite drops it from the list and logs "Device
    // offline: " with the first 8 characters of its id: "ABCDEFGHIJKL" becomes "ABCDEFGH".
    EXPECT_FALSE(senderOps.sendInviteToDevice(sm, 0)().has_value());
    {
      std::lock_guard lock(sm.shared->mu);
      EXPECT_TRUE(sm.shared->discoveredDevices.empty());
      ASSERT_FALSE(sm.shared->logs.empty());
      EXPECT_EQ(sm.shared->logs.back(), "Device offline: ABCDEFGH");
    }

    model rm = modelWith(dst);
    rm.code = code;
    rm.directAddr = base::Format("tcp://127.0.0.1:%d", port);
    // The receive runs inline and returns once the transfer ends; the sender's own result is
    // collected after it.
    const Msg received = receiverOps.startReceive(rm)();
    const Msg sent = sending.Finish();

    EXPECT_TRUE(succeeded(received)) << errorText(received);
    EXPECT_TRUE(succeeded(sent)) << errorText(sent);
    EXPECT_EQ(readFile(dst + "/notes.txt"), content);
    // Both ends must end in the same closed state: done, an end time set, a connection mode
    // recorded and no sender kept.
    for (model* m : {&sm, &rm}) {
      std::lock_guard lock(m->shared->mu);
      EXPECT_TRUE(m->shared->done);
      EXPECT_NE(m->shared->transferEnd, Clock::time_point{});
      EXPECT_FALSE(m->shared->connMode.empty());
      EXPECT_EQ(m->shared->sender, nullptr);  // forgotten once closed
    }
    std::lock_guard lock(rm.shared->mu);
    EXPECT_FALSE(rm.shared->isSending);
    EXPECT_EQ(rm.shared->totalFiles, 1);
    EXPECT_EQ(rm.shared->totalSize, 50000);
    // Progress ends at 1.0, so it is held as a fraction rather than as a percentage.
    EXPECT_DOUBLE_EQ(rm.shared->progressPct, 1.0);
    EXPECT_EQ(rm.shared->totalSent, 50000);
  });
}

TEST(Operations, CancelWhileWaitingGivesCancelled) {
  RUN_IN_FRESH_NETNS([&] {
    base::TempDir dir;
    writeFile(dir.path() + "/a.txt", "abc");
    const config::AppSettings settings = noRelays();
    BackgroundOperations ops(settings, withCertificateIn(dir.path() + "/cert"));

    model sm = modelWith(dir.path());
    sm.filePath = dir.path() + "/a.txt";
    Cmd send = ops.startSend(sm);
    Running sending(send, sm.cancel);
    ASSERT_TRUE(waitUntil(*sm.shared, waiting));
    // Cancelling while the sender waits must make its command return the error "Cancelled" and
    // drop the sender from the shared state.
    sm.cancel();
    const Msg sent = sending.Finish();
    EXPECT_EQ(errorText(sent), "Cancelled");
    EXPECT_EQ(sm.shared->sender, nullptr);

    model rm = modelWith(dir.path());
    rm.code = "000000";  // nobody offers it
    Cmd receive = ops.startReceive(rm);
    Running receiving(receive, rm.cancel);
    // Gives the receive time to start its search by code before it is cancelled.
    std::this_thread::sleep_for(200ms);
    const auto cancelledAt = std::chrono::steady_clock::now();
    rm.cancel();
    const Msg received = receiving.Finish();
    EXPECT_EQ(errorText(received), "Cancelled");
    // Cancelling must end the search promptly, within 2 s here, not only after a search timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s);
  });
}

TEST(Operations, ReceiverBroadcastRunsOnceAndStops) {
  RUN_IN_FRESH_NETNS([&] {
    base::TempDir dir;
    const config::AppSettings settings = noRelays();
    BackgroundOperations ops(settings, withCertificateIn(dir.path() + "/cert"));
    model m = modelWith(dir.path());

    ops.startReceiverBroadcast(m);
    ASSERT_NE(m.receiverDiscovery, nullptr);
    // The broadcast carries no code: it only makes the idle interface visible and invitable.
    EXPECT_EQ(m.receiverDiscovery->LocalCode(), "");
    // A weak_ptr keeps no ownership, so it expires exactly when the replaced broadcast is
    // destroyed.
    std::weak_ptr<discovery::LocalDiscovery> first = m.receiverDiscovery;

    // Starting again replaces (and stops) the running one.
    ops.startReceiverBroadcast(m);
    ASSERT_NE(m.receiverDiscovery, nullptr);
    EXPECT_TRUE(first.expired());

    const auto before = std::chrono::steady_clock::now();
    ops.stopReceiverBroadcast(m);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(m.receiverDiscovery, nullptr);
    // The stop time is only printed, not asserted.
    std::printf("stopReceiverBroadcast took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ops.stopReceiverBroadcast(m);  // nothing running: nothing happens

    // Without a certificate there is no broadcast, and no message.
    OperationOptions noCert;
    noCert.loadCertificate = [] { return base::Result<crypto::Certificate>(base::Fail("no")); };
    BackgroundOperations broken(settings, noCert);
    // m.receiverDiscovery is still null from the stop above, so it staying null shows that no
    // broadcast was created.
    broken.startReceiverBroadcast(m);
    EXPECT_EQ(m.receiverDiscovery, nullptr);
  });
}

// An idle interface's broadcast is listed on the sending side; the
// invitation reaches it and its message starts a receive without typing a
// code.
TEST(Operations, BroadcastIsListedInvitedAndReceives) {
  RUN_IN_FRESH_NETNS([&] {
    namespace dt = discovery::testing;
    base::TempDir dir;
    writeFile(dir.path() + "/photo.jpg", std::string(20000, 'x'));
    const std::string dst = dir.path() + "/dst";
    std::filesystem::create_directories(dst);
    const config::AppSettings settings = noRelays();

    OperationOptions senderOptions = withCertificateIn(dir.path() + "/certA");
    senderOptions.sender.listener.discovery =
        dt::OnlyOnLabInterface(dt::LabInterface("va", "10.77.0.1"));
    BackgroundOperations senderOps(settings, senderOptions);
    OperationOptions idleOptions = withCertificateIn(dir.path() + "/certB");
    idleOptions.broadcast = dt::OnlyOnLabInterface(dt::LabInterface("vb", "10.77.0.2"));
    // In one namespace a TCP connection between two local addresses leaves
    // from the destination's own address: the idle end answers by UDP only.
    idleOptions.broadcast.httpReply = [](discovery::LocalDiscovery&, const std::string&) {
      return false;
    };
    // The idle end's scan is replaced by one that does nothing.
    idleOptions.broadcast.scan = [](discovery::LocalDiscovery&, bool) {};
    BackgroundOperations idleOps(settings, idleOptions);

    std::mutex mu;
    std::condition_variable cv;
    std::optional<inviteMsg> invite;
    model idle = modelWith(dst);
    idleOps.startReceiverBroadcast(idle);
    ASSERT_NE(idle.receiverDiscovery, nullptr);
    // What the handler would post into the loop.
    idle.receiverDiscovery->SetInviteReceivedCallback(
        [&](const discovery::MulticastMessage& message) {
          std::lock_guard lock(mu);
          // Only the first invitation is kept, in case the callback fires more than once.
          if (!invite) invite = InviteFromMessage(message);
          cv.notify_all();
        });

    model sm = modelWith(dir.path());
    sm.filePath = dir.path() + "/photo.jpg";
    Cmd send = senderOps.startSend(sm);
    Running sending(send, sm.cancel);
    // Waits for the sender to be waiting and for exactly one device, the idle broadcast, to be
    // listed.
    ASSERT_TRUE(waitUntil(*sm.shared, [](const sharedState& s) {
      return waiting(s) && s.discoveredDevices.size() == 1;
    }));
    std::string code;
    {
      std::lock_guard lock(sm.shared->mu);
      code = sm.shared->code;
      EXPECT_EQ(sm.shared->discoveredDevices[0].alias, idle.receiverDiscovery->GetAlias());
    }
    // A live device answers the invite: the log shows "Invite sent to " and its alias instead of
    // the offline message.
    EXPECT_FALSE(senderOps.sendInviteToDevice(sm, 0)().has_value());
    {
      std::lock_guard lock(sm.shared->mu);
      ASSERT_FALSE(sm.shared->logs.empty());
      EXPECT_EQ(sm.shared->logs.back(), "Invite sent to " + sm.shared->discoveredDevices[0].alias);
    }
    {
      std::unique_lock lock(mu);
      // The invitation travels to the idle end asynchronously, so it is awaited for at most 2 s.
      ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return invite.has_value(); }));
    }
    EXPECT_EQ(invite->code, code);
    // The invite must carry a tcp address, so the receive connects directly and needs no code
    // search.
    EXPECT_EQ(invite->directAddr.rfind("tcp://", 0), 0u) << invite->directAddr;

    // What Update does with the invitation.
    idleOps.stopReceiverBroadcast(idle);
    idle.code = invite->code;
    idle.directAddr = invite->directAddr;
    const Msg received = idleOps.startReceive(idle)();
    const Msg sent = sending.Finish();
    EXPECT_TRUE(succeeded(received)) << errorText(received);
    EXPECT_TRUE(succeeded(sent)) << errorText(sent);
    EXPECT_EQ(readFile(dst + "/photo.jpg"), std::string(20000, 'x'));
  });
}

}  // namespace
}  // namespace quorvale::tui
