/*
 * Client for the relay pool service and a cache of its answer. ParseRelayList accepts null or
 * absent values as empty or zero but rejects values of the wrong type. QueryRelays runs one GET
 * and prefixes each kind of failure differently. RelayCache keeps the addresses for a TTL under
 * one mutex that is held across the query. The free QueryRelayAddrs does nothing when no endpoint
 * exists and otherwise goes through a process-wide cache that is never destroyed.
 */
#include "pool/pool.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/stdlog.h"
#include "config/build_settings.h"
#include "net/http_client.h"

namespace quorvale::pool {

namespace {

using nlohmann::json;

std::string BaseOrBuiltIn(const std::string& base_url) {
  // The result can still be empty when the built-in endpoint is empty too.
  return base_url.empty() ? std::string(config::kRelayPoolEndpoint) : base_url;
}

// A field of the wrong type fails the whole answer; an absent or null one
// keeps its zero value.
template <class T>
base::Status Take(const json& obj, const char* key, T& out) {
  // On an absent or null key, out is left untouched. A string field needs a JSON string; every
  // other T needs a JSON integer, so 1.5 or "12" fails.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else {
    ok = it->is_number_integer();
  }
  if (!ok) {
    return base::Fail(base::Errorf("cannot read %q of type %s", key, std::string(it->type_name())));
  }
  out = it->get<T>();
  return base::Ok();
}

}  // namespace

base::Result<RelayListResponse> ParseRelayList(const std::string& body) {
  // With exceptions off, bad input yields a discarded value instead of a throw.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail(base::Error("invalid JSON"));
  RelayListResponse out;
  // A body of "null" is a successful, empty list.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return base::Fail(
        base::Errorf("cannot read an answer of type %s", std::string(doc.type_name())));
  }
  auto relays = doc.find("relays");
  if (relays == doc.end() || relays->is_null()) return out;
  if (!relays->is_array()) {
    return base::Fail(
        base::Errorf("cannot read \"relays\" of type %s", std::string(relays->type_name())));
  }
  for (const auto& item : *relays) {
    RelayEntry e;
    // A null item still pushes an entry whose fields are all empty or zero.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return base::Fail(
            base::Errorf("cannot read a relay of type %s", std::string(item.type_name())));
      }
      // All six Take calls run left to right while the list is built. The first failure in that
      // order is the one reported.
      for (auto st :
           {Take(item, "address", e.Address), Take(item, "country", e.Country),
            Take(item, "lastSeen", e.LastSeen), Take(item, "firstSeen", e.FirstSeen),
            Take(item, "sessions", e.Sessions), Take(item, "bytesRelayed", e.BytesRelayed)}) {
        if (!st) return base::Fail(st.error());
      }
    }
    out.Relays.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<RelayEntry>> QueryRelays(const std::string& base_url,
                                                  base::Duration timeout) {
  std::string base = BaseOrBuiltIn(base_url);
  if (base.empty()) return base::Fail(base::Error("no relay pool endpoint configured"));
  auto resp = net::HttpClient(timeout).Get(base + kRelaysPath);
  if (!resp) return base::Fail(base::Errorf("pool query failed: %w", resp.error()));
  // Any status other than 200 fails, other 2xx statuses included.
  if (resp->status != 200) return base::Fail(base::Errorf("pool returned %d", resp->status));
  auto list = ParseRelayList(resp->body);
  if (!list) return base::Fail(base::Errorf("pool json decode: %w", list.error()));
  return std::move(list->Relays);
}

RelayCache::RelayCache(base::Duration ttl, QueryFunc query, NowFunc now)
    : ttl_(ttl),
      query_(query ? std::move(query)
                   : QueryFunc([](const std::string& base) { return QueryRelays(base); })),
      now_(now ? std::move(now) : NowFunc([] { return base::Clock::now(); })) {}

std::vector<std::string> RelayCache::QueryRelayAddrs(const std::string& base_url) {
  std::lock_guard lock(mu_);
  // An empty list counts as nothing cached, so an empty answer is asked for again. With a 300 s
  // TTL, a fetch at T is served at T+299 s and asked again at T+300 s.
  if (!addrs_.empty() && now_() - fetched_ < ttl_) return addrs_;
  auto relays = query_(base_url);
  if (!relays) {
    base::StdLogf("[pool] query failed: %v", relays.error());
    // Clearing means the next call queries even inside the TTL.
    addrs_.clear();
    return {};
  }
  std::vector<std::string> addrs;
  addrs.reserve(relays->size());
  for (const auto& r : *relays) addrs.push_back(r.Address);
  base::StdLogf("[pool] discovered %d relays: %v", addrs.size(), addrs);
  addrs_ = addrs;
  // The clock is read after the query returns, so the TTL counts from the end of the fetch.
  fetched_ = now_();
  return addrs;
}

RelayCache& DefaultRelayCache() {
  // The cache is never deleted, so it stays valid for the life of the process.
  static RelayCache* cache = new RelayCache();  // lives until the process ends
  return *cache;
}

std::vector<std::string> QueryRelayAddrs(const std::string& base_url) {
  // Without any endpoint there is nobody to ask, and nothing worth logging.
  if (BaseOrBuiltIn(base_url).empty()) return {};
  return DefaultRelayCache().QueryRelayAddrs(base_url);
}

}  // namespace quorvale::pool
