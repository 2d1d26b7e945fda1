#include "config/relay_addrs.h"

#include "config/build.h"
#include "config/config.h"
#include "debug/broadcast.h"
#include "pool/pool.h"

namespace quorvale::config {

std::vector<std::string> Config::RelayAddrs(const std::string& cliRelay,
                                            const std::string& code) const {
  if (!cliRelay.empty()) {
    debug::Logf("[recv-trace] RelayAddrs: cliRelay=%q 生效, 绕过 pool", cliRelay);
    return {cliRelay};
  }
  if (!Relays.empty()) {
    debug::Logf("[recv-trace] RelayAddrs: 用户配置 %d 个: %v", Relays.size(), Relays);
    return Relays;
  }
  return LookupPublicRelays(code);
}

std::vector<std::string> LookupPublicRelays(const std::string& code) {
  return lookupPublicRelaysAt(RelayPoolEndpoint(), code);
}

std::vector<std::string> lookupPublicRelaysAt(const std::string& endpoint,
                                              const std::string& code) {
  // The code only shows in the log: every code gets the same relays.
  debug::Logf("[recv-trace] RelayAddrs: 未配置, 查询 pool %s (code=%q)...", endpoint, code);
  std::vector<std::string> relays = pool::QueryRelayAddrs(endpoint);
  debug::Logf("[recv-trace] RelayAddrs: pool 返回 %d 个: %v", relays.size(), relays);
  return relays;
}

}  // namespace quorvale::config
