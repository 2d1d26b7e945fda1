// A small relay pool: answers GET /relays with the relays it knows, so that
// self-hosters and tests have a pool next to their relay.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "server.h"

namespace quorvale::relayserver {

struct PoolOptions {
  // "host:port"; port 0 picks a free port.
  std::string listen;
  // Addresses under which the local relay is reachable, listed with its live
  // figures.
  std::vector<std::string> advertise;
  // Further relays to list, without figures.
  std::vector<std::string> others;
};

// The body of GET /relays: {"relays":[{"address":..., "lastSeen":...,
// "firstSeen":..., "sessions":..., "bytesRelayed":...}, ...]}.
// Times are Unix seconds.
std::string RelayListJson(const PoolOptions& options, const ServerStats& stats,
                          int64_t started_unix, int64_t now_unix);

class PoolService {
 public:
  // `stats` is read on every request; none lists zero figures.
  static base::Result<std::unique_ptr<PoolService>> Start(PoolOptions options,
                                                          std::function<ServerStats()> stats);
  ~PoolService();
  PoolService(const PoolService&) = delete;
  PoolService& operator=(const PoolService&) = delete;

  void Stop();
  int Port() const { return port_; }
  // "http://host:port": the base URL clients query.
  std::string BaseURL() const;

 private:
  PoolService() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 0;
};

}  // namespace quorvale::relayserver
