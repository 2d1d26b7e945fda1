// Pieces of the UnifiedListener tests: a recorder of status reports and log
// lines, a relay server on loopback, and the receiver's two ways in.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "crypto/tls_config.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "relay/client.h"
#include "relay/room.h"
#include "server.h"
#include "transfer/direct.h"
#include "transfer/unified_listener.h"

namespace quorvale::transfer {

// Reaches the listener's direct port from a test.
struct UnifiedListenerTestPeer {
  static void CloseDirectListener(UnifiedListener& l) { (void)l.directListener_->Close(); }
};

namespace testing {

using namespace std::chrono_literals;

inline crypto::Certificate MakeCert(const std::string& cn) {
  net::testing::TestCert t = net::testing::MakeTestCert(cn);
  return crypto::Certificate{t.cert, t.key, t.der};
}

// Status reports and log lines, from any thread.
class Recorder {
 public:
  ConnectionStatusCallback StatusSink() {
    return [this](ConnectionStatus st) {
      std::lock_guard lock(mu_);
      statuses_.push_back(std::move(st));
      cv_.notify_all();
    };
  }
  ListenerLogCallback LogSink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  std::vector<ConnectionStatus> Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> Phases() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& st : statuses_) out.push_back(st.Phase);
    return out;
  }
  int PhaseCount(const std::string& phase) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& st : statuses_) n += st.Phase == phase;
    return n;
  }
  bool WaitForPhase(const std::string& phase, int times = 1, base::Duration limit = 2s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      int n = 0;
      for (const auto& st : statuses_) n += st.Phase == phase;
      return n >= times;
    });
  }
  int LineCount(const std::string& part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool WaitForLine(const std::string& part, base::Duration limit = 2s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::string Dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    for (const auto& st : statuses_) out += "status " + st.Phase + " " + st.Error + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnectionStatus> statuses_;
  std::vector<std::string> lines_;
};

// Short relay timings for tests: a pair wait of `pairWait`.
inline relay::ClientTimings ShortRelayTimings(base::Duration pairWait = 5s) {
  relay::ClientTimings t;
  t.dial_timeout = 1s;
  t.frame_timeout = 1s;
  t.pair_wait = pairWait;
  t.read_window = 200ms;
  return t;
}

// A relay server on 127.0.0.1 with a free port.
inline std::unique_ptr<relayserver::Server> StartRelay(relayserver::ServerOptions o = {}) {
  o.listen = "127.0.0.1:0";
  o.workers = 1;
  auto server = relayserver::Server::Start(std::move(o));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// Waits until `pred` holds (at most `limit`).
template <class Pred>
bool Eventually(Pred pred, base::Duration limit = 2s) {
  auto end = base::Clock::now() + limit;
  while (!pred()) {
    if (base::Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The receiver's side of a relay: joins the room of `code` and runs the TLS
// client over the pair.
inline base::Result<std::unique_ptr<net::TLSConn>> ReceiveViaRelay(
    const std::string& relayAddr, const std::string& code, const crypto::Certificate& cert) {
  auto tcp = relay::Client(ShortRelayTimings())
                 .Connect(base::Background(), relayAddr, relay::RoomName(code), "");
  if (!tcp) return base::Fail(tcp.error());
  auto tls = crypto::NewTLSConfig(cert);
  if (!tls) return base::Fail(tls.error());
  (*tcp)->SetDeadline(base::Clock::now() + 2s);
  return net::TLSClient(*tls, std::move(*tcp));
}

// Open descriptors of this process.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Writes `text` on one side and reads it on the other.
inline void ExpectBytesFlow(net::Conn& from, net::Conn& to, const std::string& text) {
  from.SetWriteDeadline(base::Clock::now() + 2s);
  ASSERT_TRUE(base::WriteAll(
      from, base::ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  std::string got(text.size(), '\0');
  to.SetReadDeadline(base::Clock::now() + 2s);
  ASSERT_TRUE(base::ReadFull(to, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, text);
}

}  // namespace testing
}  // namespace quorvale::transfer
