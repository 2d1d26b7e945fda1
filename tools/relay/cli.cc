/*
 * Parses the relay's command line into ServerOptions, starts the relay server and, when
 * --pool-listen is given, a pool HTTP service that reports the server's live stats. SIGINT and
 * SIGTERM are blocked before any worker thread exists, so the main thread can wait for them with
 * sigwait. On either signal it stops the pool first, then the server. It returns 1 if either
 * service fails to start, and 0 after a signal.
 */
#include "cli.h"

#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/stdlog.h"
#include "pool_service.h"
#include "server.h"

namespace quorvale::relayserver {

namespace {

// duration_cast truncates toward zero, so any fraction finer than base::Duration's tick is dropped
// rather than rounded.
base::Duration Seconds(double s) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
}

bool IsWildcard(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::";
}

}  // namespace

void RaiseFileLimit() {
  rlimit lim{};
  // The limit is changed only when it could be read and the soft limit is below the hard one; a
  // failing setrlimit leaves the old limit in place.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int RunRelayCommand(int argc, char** argv) {
  CLI::App app{
      "quorvale-relay: pairs two quorvale clients that name the same room and forwards their "
      "bytes both ways"};
  app.set_version_flag("--version", "quorvale-relay 1");
  ServerOptions opts;
  // These are doubles so that fractional seconds are accepted; they become base::Duration only
  // after parsing succeeds.
  double pair_timeout = 300, handshake_timeout = 10, keepalive = 10;
  std::string pool_listen;
  std::vector<std::string> advertise, others;
  bool quiet = false;
  app.add_option("--listen", opts.listen, "Address to listen on, HOST:PORT (HOST may be empty)")
      ->required();
  app.add_option("--password", opts.password,
                 "Password clients must give after \"auth-required\" (empty: none)")
      ->envname("QUORVALE_RELAY_PASSWORD");
  app.add_option("--pair-timeout", pair_timeout,
                 "Seconds a client may wait for its peer before it is dropped")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--handshake-timeout", handshake_timeout,
                 "Seconds a new connection has to name its room")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--keepalive", keepalive, "Seconds between keep-alive bytes to waiting clients")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-rooms", opts.max_rooms, "Most rooms open at once (waiting or paired)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-rooms-per-addr", opts.max_rooms_per_addr,
                 "Most rooms one client address (IPv6: one /64) may hold: rooms it waits in "
                 "and pairs of its own clients")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-conns", opts.max_conns, "Most client connections open at once")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--workers", opts.workers, "Forwarding threads (0: one per processor)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // Accepts 4096 bytes up to 64 MiB inclusive; --socket-buffer below allows 0 up to the same
  // bound.
  app.add_option("--pipe-size", opts.pipe_size, "Pipe bytes per direction of a pair")
      ->capture_default_str()
      ->check(CLI::Range(4096, 64 << 20));
  app.add_option("--socket-buffer", opts.socket_buffer,
                 "Send and receive buffer bytes of each paired socket (0: automatic sizing)")
      ->capture_default_str()
      ->check(CLI::Range(0, 64 << 20));
  app.add_option("--pool-listen", pool_listen,
                 "Also serve GET /relays (a relay pool) on HOST:PORT");
  app.add_option("--advertise", advertise,
                 "Address of this relay to list in the pool (repeatable; default: --listen "
                 "unless it is a wildcard)");
  app.add_option("--pool-relay", others, "Another relay to list in the pool (repeatable)");
  app.add_flag("--quiet,-q", quiet, "Log only start-up and errors, not each connection");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 delivers --help and --version as ParseError too; app.exit prints the text and returns
    // 0 for them, and a nonzero status for real errors.
    return app.exit(e);
  }
  opts.pair_timeout = Seconds(pair_timeout);
  opts.handshake_timeout = Seconds(handshake_timeout);
  opts.keepalive_interval = Seconds(keepalive);

  // Signals are taken by sigwait below; no thread may receive them first.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // This must happen before Server::Start and PoolService::Start, because threads inherit the mask
  // of the thread that creates them.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // With SIGPIPE ignored, writing to a socket whose peer has gone returns EPIPE instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  if (!quiet) opts.log = [](const std::string& line) { base::StdLog(line); };
  auto server = Server::Start(opts);
  if (!server) {
    std::fprintf(stderr, "quorvale-relay: %s\n", server.error().message().c_str());
    return 1;
  }
  // Quiet mode leaves opts.log empty, so the server logs nothing; the bound address is therefore
  // printed once here.
  if (quiet) base::StdLogf("relay listening on %s", (*server)->Addr());

  std::unique_ptr<PoolService> pool;
  if (!pool_listen.empty()) {
    PoolOptions popts{pool_listen, advertise, others};
    // The bound address, so that a listen port of 0 shows as the real one.
    if (popts.advertise.empty() && !IsWildcard(opts.listen)) {
      popts.advertise = {(*server)->Addr()};
    }
    Server* srv = server->get();
    // The stats callback holds a raw Server pointer, so the pool must be stopped before the
    // server; see the shutdown order below.
    auto started = PoolService::Start(popts, [srv] { return srv->Stats(); });
    if (!started) {
      std::fprintf(stderr, "quorvale-relay: %s\n", started.error().message().c_str());
      return 1;
    }
    pool = std::move(*started);
    base::StdLogf("pool listening on %s (%d relays listed)", pool->BaseURL() + "/relays",
                  popts.advertise.size() + popts.others.size());
    // Advertise can still be empty here only when --advertise was not given and --listen is a
    // wildcard.
    if (popts.advertise.empty()) {
      base::StdLog("pool: the relay listens on a wildcard address; give --advertise to list it");
    }
  }

  int sig = 0;
  // This blocks the main thread until SIGINT or SIGTERM arrives; `sig` receives its number.
  sigwait(&sigs, &sig);
  base::StdLogf("stopping on signal %d", sig);
  // The pool stops first, because a request still being served could call srv->Stats().
  if (pool) pool->Stop();
  (*server)->Stop();
  return 0;
}

}  // namespace quorvale::relayserver
