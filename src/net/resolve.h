// Name resolution for the socket layers: numeric addresses at once, names in
// a thread of their own so that a slow resolver cannot hold up a caller with
// a deadline.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace quorvale::net {

// IPv4 addresses first: the rest of the system speaks IPv4.
using AddrList = std::vector<sockaddr_storage>;

// getaddrinfo of host and port; `numeric` accepts only address literals,
// `passive` gives the wildcard for an empty host.
base::Result<AddrList> LookupAddrs(const std::string& host, const std::string& port, bool numeric,
                                   bool passive);

// LookupAddrs for dialling, ended by `ctx` or by `deadline` (ErrTimeout); a
// late answer is dropped.
base::Result<AddrList> ResolveAddrs(const base::ContextPtr& ctx, const std::string& host,
                                    const std::string& port,
                                    std::optional<base::TimePoint> deadline);

}  // namespace quorvale::net
