// Subnet scans and lookups by pairing code between discovery_peer processes
// in the network lab: with multicast, without it (a firewall rule in every
// namespace), against hidden senders and against small fake info servers.
// Every scan stays inside the lab's own /24s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lab/lab.h"

namespace quorvale::testlab {
namespace {

using namespace std::chrono_literals;

constexpr int kHTTPPort = 23317;

// The value of "key=" in a line, up to the next space.
std::string Value(const std::string& line, const std::string& key) {
  const std::string tag = " " + key + "=";
  const size_t at = (" " + line).find(tag);
  if (at == std::string::npos) return "";
  const size_t start = at + tag.size() - 1;
  return line.substr(start, line.find(' ', start) - start);
}

// A discovery_peer in a lab namespace, driven through its standard input.
class ScanPeer {
 public:
  ScanPeer(Lab& lab, int k, std::vector<std::string> args) {
    args.insert(args.begin(), DISCOVERY_PEER_BINARY);
    auto p = lab.Spawn(k, args);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    process_.emplace(std::move(*p));
    started_ = Wait("started ", 5s).has_value();
    EXPECT_TRUE(started_) << Dump();
  }
  bool ok() const { return started_; }

  std::optional<std::string> Wait(const std::string& prefix, std::chrono::milliseconds limit) {
    if (!process_) return std::nullopt;
    auto line =
        process_->WaitForLine([&](const std::string& l) { return l.starts_with(prefix); }, limit);
    if (!line) return std::nullopt;
    return *line;
  }
  // The first line ever printed that contains `part`, waiting when it has not come.
  std::optional<std::string> Seen(const std::string& part, std::chrono::milliseconds limit) {
    if (!process_) return std::nullopt;
    for (const auto& l : process_->Lines())
      if (l.find(part) != std::string::npos) return l;
    auto line = process_->WaitForLine(
        [&](const std::string& l) { return l.find(part) != std::string::npos; }, limit);
    if (!line) return std::nullopt;
    return *line;
  }
  std::optional<std::string> Ask(const std::string& command, const std::string& answer,
                                 std::chrono::milliseconds limit) {
    if (!process_ || !process_->Write(command + "\n")) return std::nullopt;
    return Wait(answer, limit);
  }
  std::string Dump() const {
    if (!process_) return "";
    std::string out;
    const auto& lines = process_->Lines();
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
      out += "  | " + lines[i] + "\n";
    return out;
  }

 private:
  std::optional<LabProcess> process_;
  bool started_ = false;
};

// An info endpoint that answers every request with one fixed body, on
// port 23317 of a lab namespace; it counts the requests it answered.
class FakeInfoServer {
 public:
  FakeInfoServer(Lab& lab, int k, std::string body) : body_(std::move(body)) {
    auto fd = lab.ListenTCP(k, kHTTPPort, 64);
    EXPECT_TRUE(fd) << fd.error().message();
    if (!fd) return;
    fd_ = *fd;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeInfoServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int answered() const { return answered_.load(); }

 private:
  void Serve() {
    while (!done_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[2048];
      (void)::recv(c, buf, sizeof buf, 0);  // one small GET
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
      ++answered_;
    }
  }
  std::string body_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class ScanLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  Lab& Make(int namespaces) {
    auto lab = Lab::Create(namespaces);
    EXPECT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    return *lab_;
  }
  std::unique_ptr<Lab> lab_;
};

TEST_F(ScanLabTest, ReceiverFindsTheSenderByCodeOverMulticastWithinASecond) {
  Lab& lab = Make(2);
  ScanPeer sender(lab, 0, {"--sender", "--code", "123456", "--port", "23000", "--seed", "1"});
  ScanPeer receiver(lab, 1, {"--seed", "2"});
  ASSERT_TRUE(sender.ok() && receiver.ok());
  auto result = receiver.Ask("find 123456", "find-result ", 12s);
  ASSERT_TRUE(result) << receiver.Dump();
  EXPECT_TRUE(result->starts_with("find-result ok ")) << *result;
  EXPECT_NE(Value(*result, "addrs").find("tcp://10.77.0.1:23000"), std::string::npos) << *result;
  EXPECT_LT(std::stol(Value(*result, "ms")), 1000) << *result;
  // The table poll and the pairing-code scan race; both are answers. A slow
  // start may have heard the sender before the lookup began: the cache then.
  EXPECT_TRUE(receiver.Seen("通过组播找到设备", 0s) || receiver.Seen("通过HTTP扫描找到设备", 0s) ||
              receiver.Seen("在缓存中找到设备", 0s))
      << receiver.Dump();
}

TEST_F(ScanLabTest, WithoutMulticastThePairingCodeScanFindsTheSender) {
  Lab& lab = Make(2);
  ASSERT_TRUE(lab.DropMulticast(0));
  ASSERT_TRUE(lab.DropMulticast(1));
  ScanPeer sender(lab, 0, {"--sender", "--code", "234567", "--port", "23000", "--seed", "1"});
  ScanPeer receiver(lab, 1, {"--seed", "2"});
  ASSERT_TRUE(sender.ok() && receiver.ok());
  auto result = receiver.Ask("find 234567", "find-result ", 12s);
  ASSERT_TRUE(result) << receiver.Dump();
  ASSERT_TRUE(result->starts_with("find-result ok ")) << *result << "\n" << receiver.Dump();
  EXPECT_EQ(Value(*result, "addrs"), "tcp://10.77.0.1:23000");
  EXPECT_LT(std::stol(Value(*result, "ms")), 10000);
  // Failed announcements start forced register scans on both sides too; on
  // a slow machine one of them may introduce the two before the pairing-code
  // scan answers (then the table or its cache returns the sender). Whichever
  // won, it was HTTP: nothing came in by multicast.
  EXPECT_FALSE(receiver.Seen("设备上线 [UDP]", 0s)) << receiver.Dump();
  EXPECT_TRUE(receiver.Seen("通过HTTP扫描找到设备", 0s) || receiver.Seen("[HTTP-", 0s))
      << receiver.Dump();
}

TEST_F(ScanLabTest, AHiddenSenderIsNotFound) {
  Lab& lab = Make(2);
  ASSERT_TRUE(lab.DropMulticast(0));
  ASSERT_TRUE(lab.DropMulticast(1));
  ScanPeer sender(lab, 0,
                  {"--sender", "--code", "345678", "--port", "23000", "--seed", "1", "--hidden"});
  ScanPeer receiver(lab, 1, {"--seed", "2", "--find-limit", "5000"});
  ASSERT_TRUE(sender.ok() && receiver.ok());
  auto result = receiver.Ask("find 345678", "find-result ", 10s);
  ASSERT_TRUE(result) << receiver.Dump();
  EXPECT_TRUE(result->starts_with("find-result error=device with code 345678 not found"))
      << *result;
  // The scan asked the hidden sender and was turned away.
  EXPECT_TRUE(receiver.Seen("HTTP扫描未找到，继续组播...", 0s)) << receiver.Dump();
  EXPECT_TRUE(sender.Seen("[HTTP] handleInfo 收到请求 (来自: 10.77.0.2", 3s)) << sender.Dump();
}

TEST_F(ScanLabTest, TwoSendersOnOneSubnetTheRightOneAndTheDefaultPort) {
  Lab& lab = Make(3);
  FakeInfoServer withPort(lab, 1, R"({"alias":"one","localCode":"111111","port":24001})");
  FakeInfoServer withoutPort(lab, 2, R"({"alias":"two","localCode":"222222"})");
  ScanPeer receiver(lab, 0, {"--seed", "3", "--find-limit", "5000"});
  ASSERT_TRUE(receiver.ok());
  struct Case {
    const char* code;
    const char* addrs;
  };
  for (const Case& c :
       {Case{"222222", "tcp://10.77.0.3:23000"}, Case{"111111", "tcp://10.77.0.2:24001"}}) {
    SCOPED_TRACE(c.code);
    auto result = receiver.Ask(std::string("find ") + c.code, "find-result ", 10s);
    ASSERT_TRUE(result) << receiver.Dump();
    ASSERT_TRUE(result->starts_with("find-result ok ")) << *result;
    EXPECT_EQ(Value(*result, "addrs"), c.addrs);
    EXPECT_EQ(Value(*result, "code"), c.code);
  }
  EXPECT_GE(withPort.answered(), 1);
  EXPECT_GE(withoutPort.answered(), 1);
}

TEST_F(ScanLabTest, WithoutMulticastAForcedRegisterScanMakesBothSidesAdmitEachOther) {
  Lab& lab = Make(2);
  ASSERT_TRUE(lab.DropMulticast(0));
  ASSERT_TRUE(lab.DropMulticast(1));
  ScanPeer a(lab, 0, {"--sender", "--code", "456789", "--port", "23000", "--seed", "1"});
  ScanPeer b(lab, 1, {"--seed", "2"});
  ASSERT_TRUE(a.ok() && b.ok());
  auto done = b.Ask("scan force", "scan-triggered ", 20s);
  ASSERT_TRUE(done) << b.Dump();
  EXPECT_TRUE(b.Seen("found fp=", 0s)) << b.Dump();
  EXPECT_TRUE(b.Seen("code=456789", 0s)) << b.Dump();
  EXPECT_TRUE(a.Seen("found fp=", 2s)) << a.Dump();
  EXPECT_TRUE(b.Seen("[HTTP扫描] (进程内) 1个子网 254个IP, 发现 1 台设备", 0s)) << b.Dump();
}

TEST_F(ScanLabTest, OnlyTheLabPrefixesAreScanned) {
  Lab& lab = Make(1);
  ASSERT_TRUE(lab.AddInterface(0, 1));
  ScanPeer peer(lab, 0, {"--seed", "4"});
  ASSERT_TRUE(peer.ok());
  auto done = peer.Ask("scan force", "scan-triggered ", 20s);
  ASSERT_TRUE(done) << peer.Dump();
  auto line = peer.Seen("[HTTP扫描] 开始扫描子网 (进程内, 可能卡 UI): ", 0s);
  ASSERT_TRUE(line) << peer.Dump();
  EXPECT_NE(line->find(": [10.77.0 10.77.1] (hidden=false, concurrency=50)"), std::string::npos)
      << *line;
  EXPECT_TRUE(peer.Seen("[HTTP扫描] (进程内) 2个子网 508个IP, 发现 0 台设备", 0s)) << peer.Dump();
}

}  // namespace
}  // namespace quorvale::testlab
