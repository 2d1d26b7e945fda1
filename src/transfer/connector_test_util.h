// Tests only: what the connector's tests share. A sender's direct endpoint
// on loopback, recorders for statuses and log lines, a discovery service
// that never touches the network, and short timings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/test_support.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "transfer/connect_options.h"
#include "transfer/connection_status.h"
#include "transfer/direct.h"
#include "transfer/unified_connector.h"

namespace quorvale::transfer::testutil {

using namespace std::chrono_literals;

inline crypto::Certificate MakeCert(const std::string& cn) {
  net::testing::TestCert t = net::testing::MakeTestCert(cn);
  return crypto::Certificate{t.cert, t.key, t.der};
}

// Every status reported, in order; safe from several threads.
class StatusLog {
 public:
  ConnectionStatusCallback Sink() {
    return [this](ConnectionStatus st) {
      std::lock_guard lock(mu_);
      all_.push_back(std::move(st));
      cv_.notify_all();
    };
  }
  std::vector<ConnectionStatus> All() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  std::vector<ConnectionStatus> Phase(const std::string& phase) const {
    std::vector<ConnectionStatus> out;
    for (auto& st : All())
      if (st.Phase == phase) out.push_back(st);
    return out;
  }
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (auto& st : All()) out.push_back(st.Phase);
    return out;
  }
  // Waits (at most `limit`) for a status of `phase`.
  bool WaitFor(const std::string& phase, std::chrono::milliseconds limit = 2000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(all_.begin(), all_.end(),
                         [&](const ConnectionStatus& st) { return st.Phase == phase; });
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnectionStatus> all_;
};

// Short timings: the local network gives up after half a second, relays
// join at once, a relay attempt ends within two seconds.
inline ConnectorOptions FastConnector() {
  ConnectorOptions o;
  o.directAddrLimit = 300ms;
  o.localLimit = 500ms;
  o.relayDelay = 100ms;
  o.searchLimit = 1s;
  o.dialLimit = 2s;
  o.handshakeGrace = 300ms;
  o.relayAttemptLimit = 2s;
  o.relayHandshakeTimeout = 2s;
  o.relayTimings.frame_timeout = 2s;
  o.relayTimings.pair_wait = 2s;
  o.relayTimings.read_window = 50ms;
  return o;
}

// A discovery service that is never started and never reaches the network:
// searching with it finds nothing until its context ends.
struct OfflineDiscovery {
  discovery::testing::FakeClock clock;
  std::shared_ptr<discovery::LocalDiscovery> service = discovery::NewLocalDiscovery(
      discovery::testing::TestID(9), 0, discovery::testing::OfflineOptions(&clock));
};

// The sender's direct endpoint on loopback.
struct DirectSender {
  crypto::Certificate cert = MakeCert("sender");
  std::unique_ptr<DirectListener> listener;
  DirectSender() {
    DirectListener::Options options;
    options.port = 0;
    auto l = NewDirectListener(cert, options);
    EXPECT_TRUE(l) << l.error().message();
    if (l) listener = std::move(*l);
  }
  int Port() const { return listener ? listener->Port() : 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  protocol::DeviceID ID() const { return protocol::DeviceID::FromDER(cert.der); }
};

// Connectors for `code` with the fast timings (changed by `tune`), the
// offline discovery service, and the statuses and log lines they report.
class ConnectorFixture : public testing::Test {
 protected:
  explicit ConnectorFixture(std::string code) : code_(std::move(code)) {}

  std::shared_ptr<UnifiedConnector> Make(const std::string& directAddr,
                                         std::vector<std::string> relays,
                                         const std::function<void(ConnectorOptions&)>& tune = {}) {
    UnifiedConnectorConfig config;
    config.Cert = cert_;
    config.RelayAddrs = std::move(relays);
    config.Code = code_;
    config.DirectAddr = directAddr;
    config.OnStatus = statuses_.Sink();
    config.OnDiscoveryLog = [this](const std::string& line) { log_.Add(line); };
    config.Options = FastConnector();
    if (tune) tune(config.Options);
    auto c = NewUnifiedConnector(std::move(config));
    EXPECT_TRUE(c) << c.error().message();
    (*c)->SetExternalDiscovery(offline_.service);
    return *c;
  }

  const std::string code_;
  crypto::Certificate cert_ = MakeCert("receiver");
  StatusLog statuses_;
  discovery::testing::LogSink log_;
  OfflineDiscovery offline_;
};

// A loopback port where nothing listens.
inline int DeadPort() {
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l) return 1;
  int port = (*l)->Port();
  (void)(*l)->Close();
  return port;
}

}  // namespace quorvale::transfer::testutil
