// SimpleSender around its listener: start, wait for a receiver and run the
// transfer, and a Close from another thread while it waits. The discovery
// service is an offline stand-in, so nothing leaves loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/test_temp_dir.h"
#include "discovery/test_support.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/unified_listener_test_util.h"

namespace quorvale::transfer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The tree holds two files, "alpha" (5 bytes) and "bravo!" (6 bytes), so a sender offers 2 files
// and 11 bytes. An external discovery service on a fake clock is injected before any listener
// starts, so StartUnifiedListener adopts it rather than starting its own.
class SenderListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(src_.path() + "/tree/sub");
    std::ofstream(src_.path() + "/tree/a.txt") << "alpha";
    std::ofstream(src_.path() + "/tree/sub/b.txt") << "bravo!";
    SenderOptions o;
    // Port 0 lets the system pick a free direct port. The tests read the chosen port back from the
    // start result.
    o.listener.directPort = 0;
    o.listener.relayDelay = 200ms;
    o.listener.relayTimings = ShortRelayTimings();
    o.peer_close.drain = 100ms;
    auto s = NewSimpleSender({src_.path() + "/tree"}, nullptr, MakeCert("sender"), o);
    ASSERT_TRUE(s) << s.error().message();
    sender_ = std::move(*s);
    sender_->SetLogCallback(rec_.LogSink());
    sender_->SetConnectionStatusCallback(rec_.StatusSink());
    external_ = std::make_shared<discovery::LocalDiscovery>(
        discovery::testing::TestID(7), 0, discovery::testing::OfflineOptions(&clock_));
    sender_->SetExternalDiscovery(external_);
  }

  base::TempDir src_, out_;
  discovery::testing::FakeClock clock_;
  std::shared_ptr<discovery::LocalDiscovery> external_;
  std::unique_ptr<SimpleSender> sender_;
  Recorder rec_;
};

TEST_F(SenderListenerTest, NothingWorksBeforeTheListenerIsStarted) {
  EXPECT_EQ(sender_->LocalCode(), "");
  EXPECT_EQ(sender_->UnifiedListener(), nullptr);
  auto st = sender_->WaitForReceiver(base::Background());
  ASSERT_FALSE(st);
  // Each listener-dependent call fails with its own message until a listener exists.
  EXPECT_EQ(st.error().message(), "unified listener not started, call StartUnifiedListener first");
  st = sender_->RetryRelay("127.0.0.1:1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unified listener not started");
}

TEST_F(SenderListenerTest, WaitForReceiverTransfersOverTheFirstConnection) {
  sender_->SetAlias("Sender Box");
  auto port = sender_->StartUnifiedListener({}, "024680");
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, sender_->UnifiedListener()->Port());
  EXPECT_EQ(sender_->LocalCode(), "024680");
  // The adopted service announces what this sender offers.
  EXPECT_EQ(external_->LocalCode(), "024680");
  EXPECT_EQ(external_->Port(), *port);
  EXPECT_EQ(external_->GetAlias(), "Sender Box");
  auto msg = external_->buildMulticastMessage(true);
  // 2 files and 11 bytes, the sum 5 + 6 of the two files written in SetUp.
  EXPECT_EQ(msg.TotalFiles, 2);
  EXPECT_EQ(msg.TotalSize, 11);
  // The adoption is logged exactly once.
  EXPECT_EQ(rec_.LineCount(
                "  [局域网] 复用已有 discovery (code=024680, port=" + std::to_string(*port) + ")"),
            1);

  // WaitForReceiver blocks in Accept, so it runs on another thread while this thread plays the
  // receiver.
  auto sent =
      std::async(std::launch::async, [&] { return sender_->WaitForReceiver(base::Background()); });
  ReceiverOptions ro;
  ro.final_linger = 0ms;
  ro.peer_close.drain = 100ms;
  auto receiver = NewSimpleReceiver(out_.path(), MakeCert("receiver"), ro);
  ASSERT_TRUE(receiver) << receiver.error().message();
  (*receiver)->SetDiscoveryLogCallback([](const std::string&) {});
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  // The receiver dials the direct port on loopback, bypassing discovery, and hands the connection
  // to Receive as a LAN connection.
  auto dialed = DirectConnect(base::Background(), addr, (*receiver)->Certificate(), 2s);
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto received = (*receiver)->Receive(
      std::make_shared<UnifiedConn>(std::move(dialed->conn), kConnTypeLAN, dialed->peer_id, addr));
  ASSERT_TRUE(received) << received.error().message();
  auto result = sent.get();
  // On failure the recorder's log is dumped to show where the sender stopped.
  ASSERT_TRUE(result) << result.error().message() << "\n" << rec_.Dump();

  std::ifstream b(out_.path() + "/tree/sub/b.txt");
  std::string text((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(text, "bravo!");
  // The connection has a peer address, so the log line takes the form that includes it.
  EXPECT_EQ(rec_.LineCount("\n  Connected via LAN (127.0.0.1:"), 1) << rec_.Dump();
  auto statuses = rec_.Statuses();
  // The "done" status is produced from the accepted connection, and both of its IPs are loopback.
  auto done = std::find_if(statuses.begin(), statuses.end(),
                           [](const ConnectionStatus& st) { return st.Phase == "done"; });
  ASSERT_NE(done, statuses.end());
  EXPECT_TRUE(done->Success);
  EXPECT_EQ(done->FinalMode, "LAN");
  EXPECT_TRUE(done->Address.starts_with("127.0.0.1:")) << done->Address;
  EXPECT_EQ(done->LocalIP, "127.0.0.1");
  EXPECT_EQ(done->RemoteIP, "127.0.0.1");
}

TEST_F(SenderListenerTest, CloseFromAnotherThreadEndsTheWaitAndKeepsTheListener) {
  auto port = sender_->StartUnifiedListener({}, "135790");
  ASSERT_TRUE(port) << port.error().message();
  auto waiting =
      std::async(std::launch::async, [&] { return sender_->WaitForReceiver(base::Background()); });
  // The pause gives the waiting thread time to reach Accept before Close is called.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sender_->Close());
  // Close sets listenerClosed and closes the listener, so Accept fails and the wait returns
  // ErrCanceled instead of an accept error.
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
  // Still there (closed), so a late reader does not touch freed memory.
  ASSERT_NE(sender_->UnifiedListener(), nullptr);
  EXPECT_EQ(sender_->LocalCode(), "135790");
  auto dialed = DirectConnect(base::Background(), "127.0.0.1:" + std::to_string(*port),
                              MakeCert("receiver"), 1s);
  // The listener was really closed, so nothing accepts on its port any more.
  EXPECT_FALSE(dialed) << "the direct port is closed";
  // Waiting again ends at once.
  st = sender_->WaitForReceiver(base::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
}

TEST_F(SenderListenerTest, CancelledContextEndsTheWaitWithItsError) {
  ASSERT_TRUE(sender_->StartUnifiedListener({}, "975310"));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  // The context expires after 50 ms with no receiver. Its own error is checked first, so the
  // result is ErrDeadlineExceeded and not ErrCanceled or a wrapped accept error.
  auto st = sender_->WaitForReceiver(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded)) << st.error().message();
}

}  // namespace
}  // namespace quorvale::transfer
