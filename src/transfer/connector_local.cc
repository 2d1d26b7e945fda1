// UnifiedConnector, the local network: search the sender by its pairing
// code and, at the same time, wait for its invitation; dial every address
// the first answer names.
#include <optional>

#include "base/queue.h"
#include "transfer/unified_connector.h"

namespace quorvale::transfer {
namespace {

// What one of the two searches learned.
struct SearchResult {
  std::vector<std::string> addresses;
  const char* source = "";  // "search" or "invite"
  std::optional<base::Error> err;
};

struct InviteResult {
  std::string code;
  std::vector<std::string> addresses;
};

}  // namespace

base::Result<std::shared_ptr<discovery::LocalDiscovery>> UnifiedConnector::discoveryForSearch(
    bool* own) {
  {
    std::lock_guard lock(discoveryMu);
    *own = !externalDiscovery;
    if (externalDiscovery) return localDiscovery;
  }
  // A receiver offers no direct port.
  std::shared_ptr<discovery::LocalDiscovery> service =
      discovery::NewLocalDiscovery(deviceID, 0, options.discovery);
  {
    std::lock_guard lock(discoveryMu);
    localDiscovery = service;
  }
  if (!extraSubnets.empty()) service->SetExtraSubnets(extraSubnets);
  if (onDiscoveryLog) service->SetLogCallback(onDiscoveryLog);
  if (!alias.empty()) {
    service->SetLocalCode("");
    service->SetAlias(alias);
  }
  if (auto st = service->Start(); !st) {
    StopOwnDiscovery();
    return base::Fail(base::Errorf("start local discovery: %w", st.error()));
  }
  return service;
}

base::Result<std::shared_ptr<UnifiedConn>> UnifiedConnector::ConnectByLocalDiscovery(
    const base::ContextPtr& ctx) {
  bool own = false;
  auto found = discoveryForSearch(&own);
  if (!found) return base::Fail(found.error());
  std::shared_ptr<discovery::LocalDiscovery> service = *found;

  // The invitation hook: only an invitation with our code counts, and one
  // that finds the slot taken is dropped (the callback never waits).
  auto invites = std::make_shared<base::BoundedQueue<InviteResult>>(1);
  discovery::LocalDiscovery::InviteCallback saved = service->GetInviteReceivedCallback();
  service->SetInviteReceivedCallback(
      [invites, expected = code, sink = onDiscoveryLog](const discovery::MulticastMessage& m) {
        if (m.LocalCode != expected) {
          logTo(sink, base::Format("  [invite] 配对码不匹配, 忽略 (期望=%s, 收到=%s)", expected,
                                   m.LocalCode));
          return;
        }
        logTo(sink, base::Format("  [invite] 收到发送端邀请: %s (地址: %v)", m.Alias, m.Addresses));
        invites->TryPush({m.LocalCode, m.Addresses});
      });

  log("开始搜索发送方 (主动搜索 + 等待邀请)...");
  base::BoundedQueue<SearchResult> results(2);
  auto [searchCtx, endSearch] = base::WithTimeout(ctx, options.searchLimit);
  TaskGroup searches;
  // On every way out: end both searches and wait for them, then put the
  // saved hook back and start stopping a service of our own.
  struct Finish {
    UnifiedConnector& self;
    base::CancelFunc& endSearch;
    TaskGroup& searches;
    discovery::LocalDiscovery& service;
    discovery::LocalDiscovery::InviteCallback& saved;
    bool own;
    ~Finish() {
      endSearch();
      searches.Wait();
      service.SetInviteReceivedCallback(std::move(saved));
      // Stopping says goodbye on the network: a connection just won need
      // not wait for that.
      if (own) self.StopOwnDiscoveryInBackground();
    }
  } finish{*this, endSearch, searches, *service, saved, own};

  auto search = [&results, service, searchCtx = searchCtx, code = code] {
    auto device = service->FindDeviceByCode(searchCtx, code);
    if (device) {
      results.TryPush({(*device)->Addresses, "search", std::nullopt});
    } else {
      results.TryPush({{}, "search", device.error()});
    }
  };
  auto invitation = [&results, invites, searchCtx = searchCtx] {
    if (auto invite = invites->Pop(searchCtx)) {
      results.TryPush({std::move(invite->addresses), "invite", std::nullopt});
    } else {
      results.TryPush({{}, "invite", searchCtx->Err().value_or(base::ErrCanceled)});
    }
  };
  if (auto st = searches.Start(search); !st) results.TryPush({{}, "search", st.error()});
  if (auto st = searches.Start(invitation); !st) results.TryPush({{}, "invite", st.error()});

  std::optional<SearchResult> last;
  for (int taken = 0; taken < 2; ++taken) {
    std::optional<SearchResult> r = results.Pop(ctx);
    if (!r) return base::Fail(ctx->Err().value_or(base::ErrCanceled));
    if (!r->err && !r->addresses.empty()) {
      endSearch();
      logf("通过%s发现发送方, 尝试连接 %d 个地址...", r->source, r->addresses.size());
      return tryDirectConnect(ctx, r->addresses);
    }
    last = std::move(r);
  }
  if (last && last->err) return base::Fail(base::Errorf("search sender: %w", *last->err));
  return base::Fail("search sender: no addresses found");
}

}  // namespace quorvale::transfer
