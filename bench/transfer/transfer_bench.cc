// One side of a whole transfer over the direct TLS link, as its own process
// so that its CPU time and memory are its own:
//   transfer_bench send <port> <path>...   listen (0: any port), send to the
//                                          first receiver that connects
//   transfer_bench recv <host:port> <dir>  receive into <dir>
// With BENCH_PROGRESS=1 both sides set a progress callback that formats a
// line, as the interactive commands do.
// Each prints one line: bytes, seconds, MB/s, CPU seconds (user+sys) per GiB
// and peak resident memory, and how the transferring thread spent the wall
// time: running, waiting for a CPU, or blocked (on the peer or the disk).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "bench_util.h"
#include "crypto/cert.h"
#include "transfer/direct.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/unified_conn.h"

namespace {

using namespace quorvale;

// The calling thread's time on a CPU and waiting in a run queue, in seconds;
// zeros where the kernel does not keep them.
struct ThreadSched {
  double run = 0;
  double queued = 0;
};
ThreadSched ReadThreadSched() {
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long run = 0, queued = 0;
  if (!(in >> run >> queued)) return {};
  return {run / 1e9, queued / 1e9};
}

struct Meter {
  base::TimePoint start = base::Clock::now();
  double cpu0 = bench::ProcessCPUSeconds();
  ThreadSched sched0 = ReadThreadSched();

  void Print(const char* side, int64_t bytes, int64_t files) const {
    double secs = std::chrono::duration<double>(base::Clock::now() - start).count();
    double cpu = bench::ProcessCPUSeconds() - cpu0;
    double gib = static_cast<double>(bytes) / (1ull << 30);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "%s: %lld bytes, %lld files in %.3f s = %.1f MB/s, cpu %.3f s = %.3f cpu-s/GiB, "
        "peak RSS %.1f MiB\n",
        side, static_cast<long long>(bytes), static_cast<long long>(files), secs,
        static_cast<double>(bytes) / secs / 1e6, cpu, gib > 0 ? cpu / gib : 0.0,
        ru.ru_maxrss / 1024.0);
    const ThreadSched sched = ReadThreadSched();
    const double run = sched.run - sched0.run;
    const double queued = sched.queued - sched0.queued;
    std::printf("%s thread: running %.3f s, waiting for a CPU %.3f s, blocked %.3f s\n", side, run,
                queued, secs - run - queued);
    std::fflush(stdout);
  }
};

using bench::Die;

// The work of a progress display, without the terminal.
transfer::ProgressCallback ProgressLine() {
  const char* env = std::getenv("BENCH_PROGRESS");
  if (!env || std::string(env) != "1") return nullptr;
  return [](int64_t file_done, int64_t file_size, int64_t done, int64_t total, int ordinal,
            int count, const std::string& path, int64_t speed, int64_t) {
    static std::string line;
    line = base::Format("\r[%d/%d] %s %d/%d %d/%d %d B/s", ordinal, count, path, file_done,
                        file_size, done, total, speed);
  };
}

int Send(int port, const std::vector<std::string>& paths) {
  auto cert = crypto::GenerateCertificate();
  if (!cert) return Die(cert.error());
  auto sender = transfer::NewSimpleSender(paths, nullptr, *cert);
  if (!sender) return Die(sender.error());
  (*sender)->SetLogCallback([](const std::string&) {});
  (*sender)->SetProgressCallback(ProgressLine());
  auto l = transfer::NewDirectListener(*cert, {.port = port});
  if (!l) return Die(l.error());
  std::printf("listening %d\n", (*l)->Port());
  std::fflush(stdout);
  auto c = (*l)->Accept(base::Background());
  if (!c) return Die(c.error());
  auto conn = std::make_shared<transfer::UnifiedConn>(std::move(c->conn), transfer::kConnTypeLAN,
                                                      c->peer_id, "");
  Meter m;
  if (auto st = (*sender)->Transfer(conn); !st) return Die(st.error());
  m.Print("send", (*sender)->TotalSize(), (*sender)->FileCount());
  return 0;
}

int Recv(const std::string& addr, const std::string& dir) {
  auto cert = crypto::GenerateCertificate();
  if (!cert) return Die(cert.error());
  auto receiver = transfer::NewSimpleReceiver(dir, *cert);
  if (!receiver) return Die(receiver.error());
  (*receiver)->SetDiscoveryLogCallback([](const std::string&) {});
  (*receiver)->SetProgressCallback(ProgressLine());
  auto c = transfer::DirectConnect(base::Background(), addr, *cert);
  if (!c) return Die(c.error());
  auto conn = std::make_shared<transfer::UnifiedConn>(std::move(c->conn), transfer::kConnTypeLAN,
                                                      c->peer_id, addr);
  Meter m;
  if (auto st = (*receiver)->Receive(conn); !st) return Die(st.error());
  m.Print("recv", (*receiver)->BytesReceived, (*receiver)->FilesReceived);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "send") {
    return Send(std::stoi(args[1]), std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() == 3 && args[0] == "recv") return Recv(args[1], args[2]);
  std::fprintf(stderr, "usage: %s send <port> <path>... | recv <host:port> <dir>\n", argv[0]);
  return 2;
}
