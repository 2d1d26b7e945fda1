/*
 * Serves GET /relays, a JSON pool list, from an httplib server on its own thread. Start checks the
 * listen address and binds synchronously, so bad addresses and busy ports are reported before it
 * returns. Only then does a thread run the accept loop. Stop waits until that loop is running, or
 * has already ended, before stopping and joining it.
 */
#include "pool_service.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace quorvale::relayserver {

// Advertised addresses carry this relay's live counters and lastSeen set to now. Listed other
// relays get firstSeen and lastSeen both equal to start time and zero counters. ordered_json keeps
// each entry's keys in insertion order.
std::string RelayListJson(const PoolOptions& options, const ServerStats& stats,
                          int64_t started_unix, int64_t now_unix) {
  nlohmann::ordered_json relays = nlohmann::ordered_json::array();
  for (const auto& addr : options.advertise) {
    relays.push_back({{"address", addr},
                      {"lastSeen", now_unix},
                      {"firstSeen", started_unix},
                      {"sessions", stats.sessions},
                      {"bytesRelayed", stats.bytes}});
  }
  for (const auto& addr : options.others) {
    relays.push_back({{"address", addr},
                      {"lastSeen", started_unix},
                      {"firstSeen", started_unix},
                      {"sessions", 0},
                      {"bytesRelayed", 0}});
  }
  nlohmann::ordered_json body = {{"relays", relays}};
  return body.dump();
}

struct PoolService::Impl {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> done{false};
};

base::Result<std::unique_ptr<PoolService>> PoolService::Start(PoolOptions options,
                                                              std::function<ServerStats()> stats) {
  std::unique_ptr<PoolService> svc(new PoolService());
  svc->impl_ = std::make_unique<Impl>();
  // Splitting at the last colon lets IPv6 work: "[::1]:8080" gives host "[::1]", whose brackets
  // the next line strips to "::1".
  size_t colon = options.listen.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(base::Errorf("pool listen %s: missing port in address", options.listen));
  }
  std::string host = options.listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // An empty host binds IPv4 all interfaces only.
  if (host.empty()) host = "0.0.0.0";
  int port = 0;
  try {
    port = std::stoi(options.listen.substr(colon + 1));
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("pool listen %s: invalid port", options.listen));
  }
  // Computed once, so firstSeen stays the same for every request.
  int64_t started = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  svc->impl_->http.Get(
      "/relays", [options, stats, started](const httplib::Request&, httplib::Response& res) {
        int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        // An empty stats function reports zero sessions and bytes.
        res.set_content(RelayListJson(options, stats ? stats() : ServerStats{}, started, now),
                        "application/json");
      });
  bool bound = false;
  if (port == 0) {
    port = svc->impl_->http.bind_to_any_port(host);
    // A port of 0 lets the system choose; the bind counts as successful only if a positive port
    // comes back.
    bound = port > 0;
  } else {
    bound = svc->impl_->http.bind_to_port(host, port);
  }
  if (!bound) return base::Fail(base::Errorf("pool listen %s: cannot bind", options.listen));
  svc->host_ = host;
  // The actual port is stored so that BaseURL shows the real one, even when 0 was asked for.
  svc->port_ = port;
  Impl* impl = svc->impl_.get();
  impl->thread = std::thread([impl] {
    impl->http.listen_after_bind();
    // `done` also becomes true when the loop exits on its own, so Stop does not spin forever
    // waiting for is_running.
    impl->done = true;
  });
  return svc;
}

PoolService::~PoolService() { Stop(); }

void PoolService::Stop() {
  // After the first join the thread is no longer joinable, so repeated calls, including the
  // destructor's, return here.
  if (!impl_ || !impl_->thread.joinable()) return;
  // stop() only acts on a running server: wait until it runs or has ended.
  while (!impl_->done && !impl_->http.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http.stop();
  impl_->thread.join();
}

std::string PoolService::BaseURL() const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return base::Format("http://%s:%d", host, port_);
}

}  // namespace quorvale::relayserver
