// Test fixture for the sender: a temporary tree, a sender over it with short
// timings and captured log lines, and a transfer running on its own thread
// while the test plays the receiver.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/test_temp_dir.h"
#include "protocol/crc32.h"
#include "transfer/sender.h"
#include "transfer/sender_test_util.h"

namespace quorvale::transfer::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

inline crypto::Certificate FakeCert() {
  crypto::Certificate c;
  c.der = {1, 2, 3};
  return c;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

inline uint32_t Crc(const std::string& s) {
  return protocol::Crc32(0, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
  }

  static SenderOptions Fast() {
    SenderOptions o;
    o.write_timeout = std::chrono::seconds(10);
    o.manifest_ack_timeout = std::chrono::seconds(10);
    o.ack_silence = std::chrono::seconds(10);
    o.progress_period = milliseconds(5);
    // The test's receiver rarely ends its side: a failing sender would wait
    // for that the full time.
    o.peer_close.drain = milliseconds(100);
    return o;
  }

  // The fixture owns the sender so that it outlives a running transfer.
  SimpleSender* MakeSender(std::vector<std::string> paths, SenderOptions options = Fast()) {
    auto s = NewSimpleSender(paths, nullptr, FakeCert(), std::move(options));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->SetLogCallback([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    });
    (*s)->SetFileCompleteCallback([this](const std::string& path, int64_t, int, int) {
      std::lock_guard lock(mu_);
      completed_.push_back(path);
    });
    sender_ = std::move(*s);
    return sender_.get();
  }

  // Starts the transfer over one end of a socketpair; the test plays the
  // receiver on the returned other end.
  std::unique_ptr<PipeConn> Start(SimpleSender& sender, ConnType type = kConnTypeLAN) {
    auto [ours, peer] = PipeConn::Pair();
    sender_end_ = ours.get();
    StartOn(sender, std::move(ours), type);
    return std::move(peer);
  }

  // The same over any connection; the test holds the other end.
  void StartOn(SimpleSender& sender, std::unique_ptr<net::Conn> ours,
               ConnType type = kConnTypeLAN) {
    auto conn =
        std::make_shared<UnifiedConn>(std::move(ours), type, protocol::DeviceID(), "127.0.0.1:2");
    conn_ = conn;  // keeps sender_end_ alive after the transfer lets go
    result_ = std::async(std::launch::async, [&sender, conn] { return sender.Transfer(conn); });
  }

  base::Status Result() {
    EXPECT_EQ(result_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return result_.get();
  }

  // Paths passed to the file-complete callback, unless a test set its own.
  std::vector<std::string> Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }

  bool HasLog(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  bool WaitForLog(const std::string& line) {
    for (int i = 0; i < 10000 && !HasLog(line); ++i) std::this_thread::sleep_for(milliseconds(1));
    return HasLog(line);
  }

  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> completed_;
  base::TempDir tmp_;
  std::string root_;
  std::unique_ptr<SimpleSender> sender_;
  std::shared_ptr<UnifiedConn> conn_;
  PipeConn* sender_end_ = nullptr;
  // Last: a transfer still running at the end is waited for first.
  std::future<base::Status> result_;
};

inline protocol::ManifestAckV2 Ack(int files) {
  protocol::ManifestAckV2 ack;
  ack.TotalFiles = files;
  ack.SkipBitmap.assign((files + 7) / 8, 0);
  ack.Hostname = "peer-host";
  return ack;
}

}  // namespace quorvale::transfer::testing
