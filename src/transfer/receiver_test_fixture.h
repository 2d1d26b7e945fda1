// Tests only: a receiver on one end of a loopback TCP connection, with the
// test playing the sender on the other end through a FakeSender.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "transfer/friendly_error.h"
#include "transfer/receiver.h"
#include "transfer/receiver_fake_sender.h"
#include "transfer/receiver_test_util.h"

namespace quorvale::transfer::testutil {

inline ReceiverOptions FastOptions() {
  ReceiverOptions o;
  o.heartbeat_interval = std::chrono::hours(1);
  o.final_linger = std::chrono::milliseconds(0);
  o.peer_close.drain = std::chrono::milliseconds(100);
  o.rename_retry_delay = std::chrono::milliseconds(1);
  o.file_message_timeout = std::chrono::seconds(10);
  o.message_timeout = std::chrono::seconds(10);
  o.manifest_timeout = std::chrono::seconds(10);
  // Every file through the writer thread; the end-to-end tests cover the
  // small-file path.
  o.sink.threaded_write_bytes = 0;
  // Records on the small files of the tests too.
  o.resume_record_min_bytes = 0;
  return o;
}

inline crypto::Certificate FakeCert() { return crypto::Certificate{nullptr, nullptr, {1, 2, 3}}; }

// Hands out at most `max_read` bytes per Read, so that every message of a
// stream arrives split over many reads.
class PiecewiseConn : public net::Conn {
 public:
  PiecewiseConn(std::unique_ptr<net::Conn> inner, size_t max_read)
      : inner_(std::move(inner)), max_read_(max_read) {}
  base::Result<size_t> Read(base::Bytes buf) override {
    return inner_->Read(buf.first(std::min(buf.size(), max_read_)));
  }
  base::Result<size_t> Write(base::ConstBytes buf) override { return inner_->Write(buf); }
  base::Status Close() override { return inner_->Close(); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(std::optional<base::TimePoint> d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<base::TimePoint> d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  int NativeFd() const override { return inner_->NativeFd(); }

 private:
  std::unique_ptr<net::Conn> inner_;
  const size_t max_read_;
};

// A receiver on one end of a loopback TCP connection; the test plays the
// sender on the other end. With `max_read` the receiver reads at most that
// many bytes at a time.
class ReceiverFixture : public testing::Test {
 protected:
  void Start(ReceiverOptions options = FastOptions(), ConnType type = kConnTypeLAN,
             size_t max_read = 0) {
    out_ = dir_.path() + "/out";
    auto listener = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    auto dialed = net::DialTCP(base::Background(), (*listener)->Addr());
    ASSERT_TRUE(dialed) << dialed.error().message();
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted);
    sender_conn_ = std::move(*dialed);
    sender_conn_->SetDeadline(base::Clock::now() + std::chrono::seconds(20));
    sender_ = std::make_unique<FakeSender>(*sender_conn_);
    auto r = NewSimpleReceiver(out_, FakeCert(), std::move(options));
    ASSERT_TRUE(r) << r.error().message();
    receiver_ = std::move(*r);
    receiver_->setConnType(type);
    receiver_->SetDiscoveryLogCallback([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    });
    receiver_->SetConnectionStatusCallback([this](ConnectionStatus st) {
      std::lock_guard lock(mu_);
      phases_.push_back(st.Phase);
    });
    std::shared_ptr<net::Conn> conn;
    if (max_read > 0) {
      conn = std::make_shared<PiecewiseConn>(std::move(*accepted), max_read);
    } else {
      conn = std::move(*accepted);
    }
    receiver_->setActiveConn(conn);
    thread_ = std::thread([this, conn] { result_ = receiver_->receive(conn); });
  }

  base::Status Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  void TearDown() override {
    if (sender_conn_) (void)sender_conn_->Close();
    Wait();
  }

  // Ends the sender's side and waits for the receive, which must fail with
  // `want` and tell the sender why.
  void ExpectFailure(const std::string& want) {
    ASSERT_TRUE(sender_conn_->CloseWrite());
    auto replies = sender_->ReadReplies();
    auto st = Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(replies.error, "receiver error: " + FriendlyError(st.error()));
  }

  bool Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

  TempDir dir_;
  std::string out_;
  std::unique_ptr<net::Conn> sender_conn_;
  std::unique_ptr<FakeSender> sender_;
  std::unique_ptr<SimpleReceiver> receiver_;
  std::thread thread_;
  base::Status result_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> phases_;
};

}  // namespace quorvale::transfer::testutil
