// A side that fails tells the other why, over a real TLS connection on
// 127.0.0.1: the receiver's disk fills while a large file arrives, and the
// sender reports the receiver's own reason instead of a reset connection.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/test_temp_dir.h"
#include "net/test_certs.h"
#include "transfer/direct.h"
#include "transfer/friendly_error.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/sender_test_fixture.h"

namespace quorvale::transfer {
namespace {

namespace fs = std::filesystem;

// A small tmpfs mounted for the test's life; empty when that is not allowed.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) {
    fs::create_directories(dir);
    if (geteuid() != 0) {
      why_not_ = "mounting a tmpfs needs root";
      return;
    }
    const std::string opts = std::string("size=") + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why_not_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    dir_ = dir;
  }
  ~SmallDisk() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return !dir_.empty(); }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string dir_;
  std::string why_not_;
};

crypto::Certificate MakeCert() {
  auto c = net::testing::MakeTestCert();
  return crypto::Certificate{c.cert, c.key, c.der};
}

TEST(PeerErrorE2E, ReceiverDiskFullReachesTheSenderWithItsReason) {
  base::TempDir tmp;
  const std::string src = tmp.path() + "/src/big.bin";
  fs::create_directories(tmp.path() + "/src");
  std::ofstream(src, std::ios::binary) << testing::RandomBytes(24 << 20, 9);
  const std::string out = tmp.path() + "/out";
  SmallDisk disk(out, "4m");  // unmounted before tmp is removed
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();

  const crypto::Certificate cert = MakeCert();
  auto sender = NewSimpleSender({src}, nullptr, cert);
  ASSERT_TRUE(sender) << sender.error().message();
  (*sender)->SetLogCallback([](const std::string&) {});
  ReceiverOptions ro;
  ro.final_linger = std::chrono::milliseconds(0);
  auto receiver = NewSimpleReceiver(out, cert, ro);
  ASSERT_TRUE(receiver) << receiver.error().message();
  (*receiver)->SetDiscoveryLogCallback([](const std::string&) {});

  auto listener = NewDirectListener(cert, {.port = 0});
  ASSERT_TRUE(listener) << listener.error().message();
  base::Status sent;
  std::thread sending([&] {
    auto c = (*listener)->Accept(base::Background());
    if (!c) {
      sent = base::Fail(c.error());
      return;
    }
    sent = (*sender)->Transfer(
        std::make_shared<UnifiedConn>(std::move(c->conn), kConnTypeLAN, c->peer_id, "127.0.0.1"));
  });
  const std::string addr = "127.0.0.1:" + std::to_string((*listener)->Port());
  auto d = DirectConnect(base::Background(), addr, cert);
  ASSERT_TRUE(d) << d.error().message();
  base::Status received = (*receiver)->Receive(
      std::make_shared<UnifiedConn>(std::move(d->conn), kConnTypeLAN, d->peer_id, addr));
  sending.join();

  ASSERT_FALSE(received);
  EXPECT_NE(received.error().message().find("no space left on device"), std::string::npos)
      << received.error().message();
  ASSERT_FALSE(sent);
  const std::string reason = "peer error: receiver error: " + FriendlyError(received.error());
  EXPECT_NE(sent.error().message().find(reason), std::string::npos)
      << sent.error().message() << "\nwanted: " << reason;

  // Nothing was put in place: at most the partial file is left.
  for (const auto& e : fs::directory_iterator(out)) {
    EXPECT_EQ(e.path().filename(), "big.bin.partial");
  }
}

}  // namespace
}  // namespace quorvale::transfer
