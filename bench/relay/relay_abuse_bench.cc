// Pairing latency at quorvale-relay under abuse, on loopback only. In one run
// and against one relay process: honest pairs with nobody else about, then
// the same number of honest pairs while flooders stream bytes at the relay
// (keep-alive bytes or garbage, reconnecting whenever they are cut off) and
// one address tries to take every room. Every client has its own 127.x.y.z
// source address. Prints median, p95 and max; never fails on a timing.
//
// One pair's latency runs from the first client's dial to the moment both
// clients have read "paired" (the second dials once the first has its "ok").
//
// Run: build/release/bench/relay/relay_abuse_bench [pairs] [flooders] [squat rooms]
//        [relay binary] [extra relay flags...]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/format.h"
#include "cli.h"
#include "loopback_dial.h"
#include "relay/frame.h"
#include "relay_process.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Conn = std::unique_ptr<net::TCPConn>;

constexpr auto kReadLimit = 10s;       // per answer an honest client waits for
constexpr auto kWholeRunLimit = 180s;  // the run is cut off past this

std::string Addr(int net, int i) { return base::Format("127.%d.%d.%d", net, i / 250, i % 250 + 1); }

// Dials from `source`, names `room` and reads the answer.
base::Result<Conn> Join(const std::string& source, int port, const std::string& room,
                        std::string* answer) {
  auto c = relaytest::DialFrom(source, port);
  if (!c) return c;
  (*c)->SetDeadline(base::Clock::now() + kReadLimit);
  if (auto st = relay::writeFrame(**c, "room:" + room); !st) return base::Fail(st.error());
  auto got = relay::readFrame(**c);
  if (!got) return base::Fail(got.error());
  *answer = *got;
  return c;
}

struct Outcome {
  std::vector<double> ms;               // latencies of the pairs made
  std::map<std::string, int> failures;  // by reason
};

// One honest pair; its latency in ms, or the reason it failed.
std::variant<double, std::string> HonestPair(int port, int i, const std::string& room) {
  auto start = Clock::now();
  std::string answer;
  auto a = Join(Addr(1, i), port, room, &answer);
  if (!a) return a.error().message();
  if (answer != "ok") return answer;
  auto b = Join(Addr(2, i), port, room, &answer);
  if (!b) return b.error().message();
  if (answer != "ok") return answer;
  for (Conn* c : {&*b, &*a}) {
    auto got = relay::readFrame(**c);
    if (!got) return got.error().message();
    if (*got != "paired") return *got;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `pairs` honest pairs, ten at a time.
Outcome HonestRound(int port, int pairs, const std::string& tag) {
  Outcome out;
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 10; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < pairs;) {
        auto r = HonestPair(port, i, base::Format("honest-%s-%d", tag, i));
        std::lock_guard lock(mu);
        if (auto* ms = std::get_if<double>(&r)) {
          out.ms.push_back(*ms);
        } else {
          ++out.failures[std::get<std::string>(r)];
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  return out;
}

// Streams `chunk` from its own address over and over; reconnects when cut off.
struct Flooder {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> cut_off{0};

  void Run(int port, const std::string& source, const std::string& chunk,
           const std::atomic<bool>& stop) {
    const auto* data = reinterpret_cast<const uint8_t*>(chunk.data());
    while (!stop) {
      auto c = relaytest::DialFrom(source, port);
      if (!c) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      while (!stop) {
        (*c)->SetWriteDeadline(base::Clock::now() + 200ms);
        auto n = (*c)->Write(base::ConstBytes(data, chunk.size()));
        if (n) {
          bytes += *n;
          continue;
        }
        if (!n.error().Is(base::ErrTimeout)) {
          ++cut_off;
          break;
        }
      }
    }
  }
};

// One address that opens rooms until it holds `target` of them, and keeps
// trying while it is refused.
struct Squatter {
  std::atomic<int> held{0};
  std::mutex mu;
  std::map<std::string, int> refused;  // by answer, guarded by mu
  std::vector<Conn> conns;             // guarded by mu

  void Run(int port, const std::string& source, int target, const std::atomic<bool>& stop) {
    for (int n = 0; !stop; ++n) {
      if (held >= target) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::string answer;
      auto c = Join(source, port, base::Format("squat-%d", n), &answer);
      std::lock_guard lock(mu);
      if (c && answer == "ok") {
        conns.push_back(std::move(*c));
        ++held;
      } else {
        ++refused[c ? answer : c.error().message()];
      }
    }
  }

  int Attempts() {
    std::lock_guard lock(mu);
    int n = held;
    for (const auto& [why, k] : refused) n += k;
    return n;
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void Print(const char* name, const Outcome& o, int pairs) {
  if (o.ms.empty()) {
    std::printf("  %-22s %3d/%d paired\n", name, 0, pairs);
  } else {
    std::printf("  %-22s %3zu/%d paired   median %7.2f ms   p95 %7.2f ms   max %7.2f ms\n", name,
                o.ms.size(), pairs, Percentile(o.ms, 0.5), Percentile(o.ms, 0.95),
                *std::max_element(o.ms.begin(), o.ms.end()));
  }
  for (const auto& [why, n] : o.failures) std::printf("    failed %d x: %s\n", n, why.c_str());
}

}  // namespace
}  // namespace quorvale

int main(int argc, char** argv) {
  using namespace quorvale;
  int pairs = argc > 1 ? std::atoi(argv[1]) : 100;
  int flooders = argc > 2 ? std::atoi(argv[2]) : 10;
  int squat = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::string binary = argc > 4 ? argv[4] : QUORVALE_RELAY_BINARY;
  if (pairs < 1 || pairs > 1000 || flooders < 0 || flooders > 100 || squat < 0 || squat > 4000) {
    std::fprintf(stderr, "pairs 1..1000, flooders 0..100, squat rooms 0..4000\n");
    return 2;
  }
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--quiet"};
  for (int i = 5; i < argc; ++i) args.push_back(argv[i]);
  relayserver::RaiseFileLimit();

  // The whole run is bounded, whatever the relay does.
  std::thread([] {
    std::this_thread::sleep_for(kWholeRunLimit);
    std::fprintf(stderr, "run cut off after %lld s\n", static_cast<long long>(kWholeRunLimit / 1s));
    std::_Exit(1);
  }).detach();

  relaytest::RelayProcess relay(binary, args);
  auto addr = relay.WaitForLine("relay listening on ");
  if (!addr) {
    std::fprintf(stderr, "relay did not start: %s\n", relay.Stderr().c_str());
    return 1;
  }
  int port = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());

  Outcome quiet = HonestRound(port, pairs, "quiet");

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Flooder>> floods;
  std::vector<std::thread> threads;
  const std::string keepalives(64 << 10, '\x01'), garbage(64 << 10, 'x');
  for (int k = 0; k < flooders; ++k) {
    floods.push_back(std::make_unique<Flooder>());
    threads.emplace_back([&, k, f = floods.back().get()] {
      f->Run(port, Addr(3, k), k % 2 == 0 ? keepalives : garbage, stop);
    });
  }
  Squatter squatter;
  if (squat > 0) {
    threads.emplace_back([&] { squatter.Run(port, "127.4.0.1", squat, stop); });
  }
  // The attack gets going first: the squatter holds what it can get.
  auto settle = Clock::now() + 3s;
  while (Clock::now() < settle && squatter.Attempts() < squat) std::this_thread::sleep_for(10ms);
  Outcome attacked = HonestRound(port, pairs, "attacked");
  stop = true;
  for (auto& t : threads) t.join();

  std::printf("relay %s, %d honest pairs, 10 at a time, each client from its own address\n",
              binary.c_str(), pairs);
  Print("alone:", quiet, pairs);
  Print("under attack:", attacked, pairs);
  uint64_t flood_bytes = 0;
  int cut = 0;
  for (const auto& f : floods) {
    flood_bytes += f->bytes;
    cut += f->cut_off;
  }
  std::printf(
      "  attack: %d flooders (half keep-alive bytes, half garbage) sent %.1f MiB and "
      "were cut off %d times\n",
      flooders, flood_bytes / double(1 << 20), cut);
  std::printf("          1 address tried for %d rooms and held %d\n", squat, squatter.held.load());
  for (const auto& [why, n] : squatter.refused) {
    std::printf("            refused %d x: %s\n", n, why.c_str());
  }
  {
    std::lock_guard lock(squatter.mu);
    squatter.conns.clear();
  }
  relay.Stop(SIGTERM);
  return 0;
}
