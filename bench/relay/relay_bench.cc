// A TLS stream through quorvale-relay on loopback against the same stream
// sent directly, in the same run, and the relay's CPU seconds per GiB
// forwarded (from the relay process's own rusage). Prints figures; never
// fails on a timing.
// Run: build/bench/relay/relay_bench [MiB per round] [rounds] [pairs for the wide run]
//        [relay pipe size]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bench_util.h"
#include "crypto/tls_config.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "relay/client.h"
#include "relay_process.h"

namespace quorvale {
namespace {

using Clock = std::chrono::steady_clock;
// Size of each write and of the read buffer in Stream; the last write is cut to what remains, so
// 600 KiB goes out as 256, 256 and 88 KiB.
constexpr size_t kChunk = 256 << 10;

// The two TLS ends of one stream, whether the TCP path under them is direct or through the relay;
// data always flows from sender to receiver.
struct Link {
  std::unique_ptr<net::TLSConn> sender;    // TLS server
  std::unique_ptr<net::TLSConn> receiver;  // TLS client
};

// What the sessions do to a socket before the transfer: large buffers,
// small writes coalesced.
void Tune(net::TCPConn& c) {
  (void)c.SetNoDelay(false);
  (void)c.SetReadBuffer(16 << 20);
  (void)c.SetWriteBuffer(16 << 20);
}

// Each name gets a freshly made test certificate; a failure ends the process, since no stream can
// run without a config.
crypto::TLSConfig Config(const std::string& name) {
  auto cert = net::testing::MakeTestCert(name);
  auto cfg = crypto::NewTLSConfig(crypto::Certificate{cert.cert, cert.key, cert.der});
  if (!cfg) {
    std::fprintf(stderr, "tls config: %s\n", cfg.error().message().c_str());
    std::exit(1);
  }
  return *cfg;
}

// Both TCP ends belong to this process, so the two TLS handshakes must run at the same time, each
// waiting on the other's messages.
Link Handshake(std::unique_ptr<net::TCPConn> s, std::unique_ptr<net::TCPConn> r,
               const crypto::TLSConfig& s_cfg, const crypto::TLSConfig& r_cfg) {
  Tune(*s);
  Tune(*r);
  // The server side runs on its own thread; s_cfg is captured by reference, which holds because
  // server.get() is reached before this function returns.
  auto server = std::async(std::launch::async, [&, s = std::move(s)]() mutable {
    return net::TLSServer(s_cfg, std::move(s));
  });
  auto client = net::TLSClient(r_cfg, std::move(r));
  // Both results are checked only after the server thread is joined, so a failed client still
  // waits for it.
  auto srv = server.get();
  if (!client || !srv) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  return Link{std::move(*srv), std::move(*client)};
}

// Port 0 lets the kernel pick a free loopback port; Accept runs on another thread so that the dial
// on this one can complete, and the accepted end becomes the sender.
Link Direct(const crypto::TLSConfig& s_cfg, const crypto::TLSConfig& r_cfg) {
  auto l = net::ListenTCP("127.0.0.1:0");
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto r = net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string((*l)->Port()));
  auto s = accepted.get();
  if (!r || !s) std::exit(1);
  return Handshake(std::move(*s), std::move(*r), s_cfg, r_cfg);
}

// Both ends dial the relay with the same room name, the sender's on another thread; each caller
// passes a room not used before in the run ("bench-i", "wide-i").
Link Relayed(const std::string& relay, const std::string& room, const crypto::TLSConfig& s_cfg,
             const crypto::TLSConfig& r_cfg) {
  auto s = std::async(std::launch::async,
                      [&] { return relay::Connect(base::Background(), relay, room, ""); });
  auto r = relay::Connect(base::Background(), relay, room, "");
  auto sc = s.get();
  if (!r || !sc) {
    // Reports the receiver's error when it failed, otherwise the sender's.
    std::fprintf(stderr, "relay connect failed: %s\n",
                 (!r ? r.error() : sc.error()).message().c_str());
    std::exit(1);
  }
  return Handshake(std::move(*sc), std::move(*r), s_cfg, r_cfg);
}

struct Run {
  double mbs;       // MB/s from the first write to the last byte read
  double send_cpu;  // CPU seconds per GiB of the sending thread
  double recv_cpu;  // and of the receiving thread
};

// Sends `bytes` from sender to receiver.
Run Stream(Link& link, size_t bytes) {
  // One buffer of kChunk bytes is reused for every write.
  std::vector<uint8_t> out(kChunk, 0x5a);
  // Timing starts before the writer thread is launched, so MB/s covers the whole transfer.
  auto start = Clock::now();
  double send_cpu = 0;
  // send_cpu is written on the writer thread and read only after writer.get(), which orders the
  // two.
  auto writer = std::async(std::launch::async, [&] {
    const double cpu0 = bench::ThreadCPUSeconds();
    bool ok = true;
    // The loop stops at the first failed write.
    for (size_t sent = 0; ok && sent < bytes; sent += kChunk) {
      ok = bool(base::WriteAll(*link.sender,
                               base::ConstBytes(out.data(), std::min(kChunk, bytes - sent))));
    }
    send_cpu = bench::ThreadCPUSeconds() - cpu0;
    return ok;
  });
  std::vector<uint8_t> in(kChunk);
  const double recv_cpu0 = bench::ThreadCPUSeconds();
  size_t got = 0;
  // Any failed read, end of stream included, leaves got short, which is reported below.
  while (got < bytes) {
    auto n = link.receiver->Read(in);
    if (!n) break;
    got += *n;
  }
  // Timed when the last byte has been read, before the writer is joined.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double recv_cpu = bench::ThreadCPUSeconds() - recv_cpu0;
  if (!writer.get() || got != bytes) {
    std::fprintf(stderr, "stream broke after %zu of %zu bytes\n", got, bytes);
    std::exit(1);
  }
  // For 1 GiB in 2 s: 1073741824 / 2 / 1e6 = 536.9 MB/s, and 0.5 CPU seconds give 0.5 s/GiB.
  const double gib = bytes / double(1ull << 30);
  return Run{bytes / secs / 1e6, send_cpu / gib, recv_cpu / gib};
}

// Takes the element at size/2 after sorting, so for an even count the upper middle wins: {1, 2, 3,
// 4} gives 3. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace quorvale

int main(int argc, char** argv) {
  using namespace quorvale;
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int pairs = argc > 3 ? std::atoi(argv[3]) : 200;
  // MiB to bytes: the default 1024 gives 1 GiB per stream.
  const size_t bytes = mib << 20;
  auto s_cfg = Config("sender"), r_cfg = Config("receiver");

  // Every pair comes from 127.0.0.1: lift the per-address room limit.
  std::vector<std::string> relay_args = {"--listen", "127.0.0.1:0", "--quiet",
                                         "--max-rooms-per-addr", std::to_string(pairs + rounds)};
  // The pipe size is passed only when a fourth argument is given.
  if (argc > 4) relay_args.insert(relay_args.end(), {"--pipe-size", argv[4]});
  relaytest::RelayProcess relay(QUORVALE_RELAY_BINARY, relay_args);
  // The relay's address is taken from the line it prints once it listens; without that line, its
  // stderr is shown.
  auto addr = relay.WaitForLine("relay listening on ");
  if (!addr) {
    std::fprintf(stderr, "relay did not start: %s\n", relay.Stderr().c_str());
    return 1;
  }

  std::vector<double> direct, relayed;
  // First index 0 is direct and 1 is through the relay; second index 0 is the sending thread and 1
  // the receiving thread.
  std::vector<double> cpu[2][2];  // [relayed][receiving side]
  size_t forwarded = 0;
  // Each round streams direct, then relayed, back to back, so both see the same machine state;
  // both links close at the end of the round.
  for (int i = 0; i < rounds; ++i) {
    Link d = Direct(s_cfg, r_cfg);
    Run dr = Stream(d, bytes);
    direct.push_back(dr.mbs);
    Link r = Relayed(*addr, "bench-" + std::to_string(i), s_cfg, r_cfg);
    Run rr = Stream(r, bytes);
    relayed.push_back(rr.mbs);
    // Only relayed bytes count, since the total divides the relay's CPU time.
    forwarded += bytes;
    for (auto [k, run] : {std::pair{0, dr}, std::pair{1, rr}}) {
      cpu[k][0].push_back(run.send_cpu);
      cpu[k][1].push_back(run.recv_cpu);
    }
  }
  double d_med = Median(direct), r_med = Median(relayed);
  double d_best = *std::max_element(direct.begin(), direct.end());
  double r_best = *std::max_element(relayed.begin(), relayed.end());
  std::printf("TLS stream, %zu MiB x %d rounds each, alternating, loopback\n", mib, rounds);
  std::printf("                 median MB/s   best MB/s\n");
  std::printf("  direct:        %10.1f  %10.1f\n", d_med, d_best);
  std::printf("  through relay: %10.1f  %10.1f\n", r_med, r_best);
  std::printf("  ratio relay/direct: median %.2f, best %.2f (target >= 0.80)\n", r_med / d_med,
              r_best / d_best);
  std::printf("  CPU s/GiB, median (sending / receiving thread): direct %.3f / %.3f, "
              "through relay %.3f / %.3f\n",
              Median(cpu[0][0]), Median(cpu[0][1]), Median(cpu[1][0]), Median(cpu[1][1]));

  // Many pairs at once: all handshaken first, then every stream together.
  size_t wide_bytes = 8 << 20;
  std::vector<Link> links;
  {
    // All handshakes finish before the clock starts, so wide_secs covers only the streams.
    std::vector<std::future<Link>> made;
    for (int i = 0; i < pairs; ++i) {
      made.push_back(std::async(std::launch::async, [&, i] {
        return Relayed(*addr, "wide-" + std::to_string(i), s_cfg, r_cfg);
      }));
    }
    // A failed pair ends the process inside Relayed.
    for (auto& m : made) links.push_back(m.get());
  }
  auto start = Clock::now();
  {
    std::vector<std::future<Run>> runs;
    for (auto& l : links) {
      // Each stream holds a pointer into links, which is not resized while the streams run.
      runs.push_back(
          std::async(std::launch::async, [&, lp = &l] { return Stream(*lp, wide_bytes); }));
    }
    for (auto& r : runs) r.get();
  }
  double wide_secs = std::chrono::duration<double>(Clock::now() - start).count();
  forwarded += wide_bytes * pairs;
  // All connections are closed before the relay is stopped.
  links.clear();
  std::printf(
      "%d concurrent TLS pairs through the relay, %zu MiB each: %.1f MB/s in total, %.2f s\n",
      pairs, wide_bytes >> 20, wide_bytes * pairs / wide_secs / 1e6, wide_secs);

  // The relay is stopped before its CPU time is read, so the figure covers the whole run.
  relay.Stop(SIGTERM);
  // With the defaults: 3 GiB plus 200 × 8 MiB = 4.5625 GiB forwarded.
  double gib = forwarded / double(1ull << 30);
  std::printf("relay CPU: %.2f s for %.2f GiB forwarded = %.3f CPU s/GiB\n", relay.CpuSeconds(),
              gib, relay.CpuSeconds() / gib);
  return 0;
}
