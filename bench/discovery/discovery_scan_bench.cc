// The two subnet scans against an empty /24 of the network lab: one lab
// namespace (10.77.0.1), so the 253 other hosts are silent addresses whose
// connects end only at the per-host limit. A forced register scan (50 at a
// time) and a pairing-code scan (20 at a time) are timed, with the peak
// thread count of the scanning process.
//
//   discovery_scan_bench [runs]      (needs root; 3 runs by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lab/lab.h"

namespace {

using namespace std::chrono_literals;
using quorvale::testlab::Lab;
using quorvale::testlab::LabProcess;
using Clock = std::chrono::steady_clock;

// Returns the value of the `key=value` token in a space-separated line, or an empty string when
// the key is absent. Both the line and the tag get a leading space, so a key at the start of the
// line still matches and a longer key ending in `key` does not. Example: for "peak-threads=57 x"
// the tag " peak-threads=" is found at 0, start is 13, and the value runs to the space at 15,
// giving "57".
std::string Value(const std::string& line, const std::string& key) {
  const std::string tag = " " + key + "=";
  const size_t at = (" " + line).find(tag);
  if (at == std::string::npos) return "";
  const size_t start = at + tag.size() - 1;
  return line.substr(start, line.find(' ', start) - start);
}

// Waits up to `limit` for the next line that contains `part` anywhere; gives nothing when
// WaitForLine gives nothing.
std::optional<std::string> WaitFor(LabProcess& p, const std::string& part,
                                   std::chrono::milliseconds limit) {
  auto line =
      p.WaitForLine([&](const std::string& l) { return l.find(part) != std::string::npos; }, limit);
  if (!line) return std::nullopt;
  return *line;
}

// Spawns the peer in lab namespace 0 with seed 9 plus `extra`, then waits up to 5 s for its
// "started " line; on either failure it prints why and gives nothing, and main then exits with 1.
std::optional<LabProcess> StartPeer(Lab& lab, std::vector<std::string> extra) {
  std::vector<std::string> args = {DISCOVERY_PEER_BINARY, "--seed", "9"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = lab.Spawn(0, args);
  if (!p) {
    std::fprintf(stderr, "spawn: %s\n", p.error().message().c_str());
    return std::nullopt;
  }
  if (!WaitFor(*p, "started ", 5s)) {
    std::fprintf(stderr, "peer did not start\n");
    return std::nullopt;
  }
  return std::move(*p);
}

// Asks the peer for its thread count and parses what follows "threads " (8 characters, hence the
// +8); -1 when the write fails or no answer comes within 5 s.
int Threads(LabProcess& p) {
  if (!p.Write("threads\n")) return -1;
  auto line = p.WaitForLine([](const std::string& l) { return l.starts_with("threads "); }, 5s);
  return line ? std::atoi(line->c_str() + 8) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 runs: both scan loops are skipped and only the neighbour table
  // is printed.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (auto reason = Lab::SkipReason(); !reason.empty()) {
    std::fprintf(stderr, "skipped: %s\n", reason.c_str());
    return 0;
  }
  auto lab = Lab::Create(1);
  if (!lab) {
    std::fprintf(stderr, "lab: %s\n", lab.error().message().c_str());
    return 1;
  }
  std::printf("empty lab /24 10.77.0.0/24 (only 10.77.0.1 exists), per-host limit 300 ms\n");
  // Worked figures: 254 / 50 x 300 = 1524 ms and 254 / 20 x 300 = 3810 ms if hosts flowed evenly;
  // in whole batches, (254 + 49) / 50 = 6 rounds give 1800 ms and (254 + 19) / 20 = 13 rounds give
  // 3900 ms.
  std::printf(
      "expected: register scan 254/50 x 300 ms = %.0f ms, pairing-code scan 254/20 x 300 ms "
      "= %.0f ms (whole rounds: %d and %d)\n",
      254.0 / 50 * 300, 254.0 / 20 * 300, (254 + 49) / 50 * 300, (254 + 19) / 20 * 300);

  for (int run = 1; run <= runs; ++run) {
    // A fresh process per measurement: forced triggers are spaced 20 s apart.
    auto peer = StartPeer(**lab, {});
    if (!peer) return 1;
    // Read before the scan, so the printed idle count can be set against the peak.
    const int idle = Threads(*peer);
    if (!peer->Write("scan force\n")) return 1;
    auto summary = WaitFor(*peer, "[HTTP扫描] (进程内)", 30s);
    auto done = WaitFor(*peer, "scan-triggered ", 30s);
    if (!summary || !done) {
      std::fprintf(stderr, "register scan did not end\n");
      return 1;
    }
    // The tag is 7 bytes in UTF-8 (two 3-byte characters and a space), so `at + 7` is where the
    // figure after it starts.
    const size_t at = summary->find("耗时 ");
    std::printf("run %d register scan (forced, 50): %s, threads idle %d peak %s\n", run,
                at == std::string::npos ? "?" : summary->substr(at + 7).c_str(), idle,
                Value(*done, "peak-threads").c_str());
    peer->Kill();
  }

  for (int run = 1; run <= runs; ++run) {
    auto peer = StartPeer(**lab, {"--find-limit", "6000"});
    if (!peer) return 1;
    const int idle = Threads(*peer);
    if (!peer->Write("find 000000\n")) return 1;
    auto begin = WaitFor(*peer, "[局域网] HTTP扫描子网:", 10s);
    // Timing starts only once the scan-begin line is read, so peer startup and anything before
    // that line stay out of the figure.
    const auto started = Clock::now();
    auto end = WaitFor(*peer, "[局域网] HTTP扫描未找到", 15s);
    const auto took = Clock::now() - started;
    auto result = WaitFor(*peer, "find-result ", 15s);
    if (!begin || !end || !result) {
      std::fprintf(stderr, "pairing-code scan did not end\n");
      return 1;
    }
    std::printf(
        "run %d pairing-code scan (20): %ld ms, threads idle %d peak %s (whole lookup)\n", run,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        idle, Value(*result, "peak-threads").c_str());
    peer->Kill();
  }

  // What a silent address looks like to the scanner: no ARP answer.
  if (auto neigh = (*lab)->Run(0, {"ip", "-s", "neigh", "show", "dev", "eth0"})) {
    // Each non-empty output line is one neighbour entry, counted by its state; FAILED and
    // INCOMPLETE are entries ARP never resolved, and `other` takes every other state.
    int failed = 0, incomplete = 0, other = 0;
    size_t pos = 0;
    while (pos < neigh->size()) {
      size_t eol = neigh->find('\n', pos);
      std::string line =
          neigh->substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      // A last line without a newline leaves `eol` at npos, so the substring runs to the end and
      // `pos` jumps to the size, ending the loop.
      pos = eol == std::string::npos ? neigh->size() : eol + 1;
      if (line.empty()) continue;
      if (line.find("FAILED") != std::string::npos) {
        ++failed;
      } else if (line.find("INCOMPLETE") != std::string::npos) {
        ++incomplete;
      } else {
        ++other;
      }
    }
    std::printf(
        "neighbour table of the scanner after the runs: %d FAILED, %d INCOMPLETE, %d other\n",
        failed, incomplete, other);
  }
  return 0;
}
