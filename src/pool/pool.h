// The relay pool service lists public relays; this is its client and the
// process-wide cache of its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace quorvale::pool {

using namespace std::chrono_literals;

inline constexpr base::Duration kQueryTimeout = 5s;
inline constexpr base::Duration kCacheTTL = 300s;
inline constexpr const char* kRelaysPath = "/relays";

// One relay as the pool lists it. Only Address is used; the rest is kept
// as the pool sent it.
struct RelayEntry {
  std::string Address;  // "address": host:port
  std::string Country;  // "country", may be absent
  int64_t LastSeen = 0;
  int64_t FirstSeen = 0;
  int64_t Sessions = 0;
  int64_t BytesRelayed = 0;
};

// The pool's answer: {"relays": [...]}. Unknown keys are ignored.
struct RelayListResponse {
  std::vector<RelayEntry> Relays;
};

base::Result<RelayListResponse> ParseRelayList(const std::string& body);

// GET base_url + "/relays" with one time limit over the whole exchange. An
// empty base_url means the built-in pool endpoint.
base::Result<std::vector<RelayEntry>> QueryRelays(const std::string& base_url,
                                                  base::Duration timeout = kQueryTimeout);

// The addresses of the pool's relays, remembered for a while; failures give
// an empty list (and a line on the standard log) and are not remembered.
class RelayCache {
 public:
  using QueryFunc = std::function<base::Result<std::vector<RelayEntry>>(const std::string&)>;
  using NowFunc = std::function<base::TimePoint()>;

  explicit RelayCache(base::Duration ttl = kCacheTTL, QueryFunc query = nullptr,
                      NowFunc now = nullptr);

  // Holds the lock for the whole call, query included, so that concurrent
  // callers wait for the first one and then share its answer.
  std::vector<std::string> QueryRelayAddrs(const std::string& base_url);

 private:
  const base::Duration ttl_;
  const QueryFunc query_;
  const NowFunc now_;
  std::mutex mu_;
  std::vector<std::string> addrs_;  // guarded by mu_
  base::TimePoint fetched_{};       // guarded by mu_
};

// The process-wide cache.
RelayCache& DefaultRelayCache();

// DefaultRelayCache().QueryRelayAddrs(base_url). With no pool endpoint at all
// (an empty base_url and an empty built-in one) no request is made and the
// list is empty.
std::vector<std::string> QueryRelayAddrs(const std::string& base_url);

}  // namespace quorvale::pool
