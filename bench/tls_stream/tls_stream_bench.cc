// One side of a bulk transfer over the direct TLS link, as its own process so
// that its CPU time is its own:
//   tls_stream_bench recv <port> [file]       accept one connection, discard
//                                             what arrives or write it to file
//   tls_stream_bench send <host:port> <bytes> [chunk]
// Each prints one line: bytes, seconds, MB/s, CPU seconds (user+sys) per GiB.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench_util.h"
#include "crypto/cert.h"
#include "transfer/conn_info.h"
#include "transfer/direct.h"
#include "transfer/receiver_file_ops.h"
#include "transfer/unified_conn.h"

namespace {

using namespace quorvale;

// Starts wall time and process CPU time when constructed. Recv and Send build it after the
// connection is set up, so the figures cover only the stream.
struct Meter {
  base::TimePoint start = base::Clock::now();
  double cpu0 = bench::ProcessCPUSeconds();
  void Print(const char* side, uint64_t bytes, const std::string& cipher) const {
    double secs = std::chrono::duration<double>(base::Clock::now() - start).count();
    double cpu = bench::ProcessCPUSeconds() - cpu0;
    double gib = bytes / double(1ull << 30);
    std::printf("%s: %llu bytes in %.3f s = %.1f MB/s, cpu %.3f s = %.3f cpu-s/GiB (%s)\n", side,
                static_cast<unsigned long long>(bytes), secs, bytes / secs / 1e6, cpu, cpu / gib,
                cipher.c_str());
    // Flushed at once, so that whatever reads this process's output gets the line without waiting.
    std::fflush(stdout);
  }
};

using bench::Die;

// The certificate is made fresh each run; the actual port is printed so that the sending side can
// be pointed at it.
int Recv(int port, const char* out_path) {
  auto cert = crypto::GenerateCertificate();
  if (!cert) return Die(cert.error());
  auto l = transfer::NewDirectListener(*cert, {.port = port});
  if (!l) return Die(l.error());
  std::printf("listening %d\n", (*l)->Port());
  std::fflush(stdout);
  // Exactly one connection is accepted.
  auto c = (*l)->Accept(base::Background());
  if (!c) return Die(c.error());
  transfer::OptimizeTCPConn(*c->conn, transfer::kConnTypeLAN);
  Meter m;
  // Writing is the least any receiver of a file does beyond the stream.
  transfer::UniqueFd out;
  if (out_path != nullptr) {
    out = transfer::UniqueFd(::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) return Die(base::ErrnoError(std::string("open ") + out_path, errno));
  }
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = c->conn->Read(buf);
    // End of stream ends the loop normally; any other read error ends the process.
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return Die(n.error());
    }
    total += *n;
    // Retries short writes and EINTR until the whole read is on disk; skipped when no file was
    // given.
    for (size_t done = 0; out.valid() && done < *n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, *n - done);
      if (w < 0 && errno != EINTR) return Die(base::ErrnoError("write", errno));
      if (w > 0) done += static_cast<size_t>(w);
    }
  }
  m.Print("recv", total, c->conn->Version() + " " + c->conn->Cipher());
  return 0;
}

// The last write is cut to what is left: 2.5 MiB with 1 MiB chunks goes out as 1, 1 and 0.5 MiB.
int Send(const std::string& addr, uint64_t bytes, size_t chunk) {
  auto cert = crypto::GenerateCertificate();
  if (!cert) return Die(cert.error());
  auto c = transfer::DirectConnect(base::Background(), addr, *cert);
  if (!c) return Die(c.error());
  transfer::OptimizeTCPConn(*c->conn, transfer::kConnTypeLAN);
  std::vector<uint8_t> buf(chunk, 0x5a);
  Meter m;
  uint64_t left = bytes;
  while (left > 0) {
    size_t n = left < chunk ? left : chunk;
    if (auto st = base::WriteAll(*c->conn, {buf.data(), n}); !st) return Die(st.error());
    left -= n;
  }
  (void)c->conn->Close();
  m.Print("send", bytes, c->conn->Version() + " " + c->conn->Cipher());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recv" && (argc == 3 || argc == 4)) {
    return Recv(std::atoi(argv[2]), argc == 4 ? argv[3] : nullptr);
  }
  if (mode == "send" && (argc == 4 || argc == 5)) {
    // The chunk defaults to 1 MiB.
    size_t chunk = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : (1 << 20);
    return Send(argv[2], std::strtoull(argv[3], nullptr, 10), chunk);
  }
  std::fprintf(stderr, "usage: %s recv <port> [file] | send <host:port> <bytes> [chunk]\n", argv[0]);
  return 2;
}
