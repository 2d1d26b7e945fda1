/*
 * Turns host and port into socket addresses with getaddrinfo, IPv4 entries first. Name lookups are
 * bounded by a context and a deadline by running them on a detached thread that hands its single
 * result back through a shared queue.
 */
#include "net/resolve.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/queue.h"
#include "base/wait.h"

namespace quorvale::net {

using base::Duration;
using base::Fail;
using base::TimePoint;

base::Result<AddrList> LookupAddrs(const std::string& host, const std::string& port, bool numeric,
                                   bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = (numeric ? AI_NUMERICHOST : 0) | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  // An empty host passes nullptr, which with AI_PASSIVE gives the wildcard address and without it
  // loopback.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Fail(base::ErrnoError("lookup " + host, errno));
    std::string text = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return Fail("lookup " + host + ": " + text);
  }
  AddrList out;
  // IPv4 first: the rest of the system speaks IPv4.
  for (int pass = 0; pass < 2; ++pass) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // Pass 0 keeps only AF_INET entries and pass 1 everything else, so the order within each
      // family is kept.
      if ((pass == 0) != (ai->ai_family == AF_INET)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      out.push_back(ss);
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail("lookup " + host + ": no such host");
  return out;
}

base::Result<AddrList> ResolveAddrs(const base::ContextPtr& ctx, const std::string& host,
                                    const std::string& port, std::optional<TimePoint> deadline) {
  // Literals resolve at once without a thread; any failure here, not only a name, falls through to
  // a full lookup.
  if (auto numeric = LookupAddrs(host, port, true, false)) return numeric;
  // Capacity 1 and shared ownership let the thread push its answer even after this caller has
  // returned; that late answer then goes away with the queue.
  auto q = std::make_shared<base::BoundedQueue<base::Result<AddrList>>>(1);
  if (auto st = q->status(); !st) return Fail(st.error());
  try {
    std::thread([q, host, port] { q->TryPush(LookupAddrs(host, port, false, false)); }).detach();
  } catch (const std::system_error& e) {
    return Fail(base::ErrnoError("lookup " + host, e.code().value()));
  }
  int ctx_fd = ctx ? ctx->fd() : -1;
  for (;;) {
    if (auto r = q->TryPop()) return std::move(*r);
    if (ctx && ctx->Done()) return Fail(*ctx->Err());
    std::optional<Duration> left;
    if (deadline) {
      left = *deadline - base::Clock::now();
      if (*left <= Duration::zero()) return Fail(base::ErrTimeout);
    }
    // Sleeps until the answer or the context fd is readable or the time left runs out; the loop
    // then re-checks all three.
    base::WaitFirst({q->fd(), ctx_fd}, left);
  }
}

}  // namespace quorvale::net
