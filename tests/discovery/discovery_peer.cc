// A discovery peer for the network lab: runs one LocalDiscovery and reports
// what it sees, one line per event on standard output, so that lab tests and
// manual runs can watch several peers in several namespaces.
//
//   discovery_peer [--sender --code CODE --port PORT] [--alias NAME] [--hidden] [--seed N]
//                  [--find-limit MS]   (overall limit of "find", 10000 by default)
//
// Output lines (fields separated by spaces, lists by commas):
//   self fp=<fingerprint> code=<code>       once, before Start
//   started sockets=<n> | start-failed <error>
//   found fp=<fp> code=<code> alias=<alias> addrs=<a,b> ip=<source ip>
//   lost fp=<fp>
//   invite fp=<fp> alias=<alias> addrs=<a,b>
//   log <line>
//   stats sent=<n> received=<n>             answers "stats"
//   threads <n>                             answers "threads"
//   device fp=<fp> code=<code> addrs=<a,b>  answers "devices", ended by "devices-end"
//   invited ok | invite-failed <error>     answers "invite-http" and "invite-udp"
//   probed ok=<true|false>                  answers "probe"
//   bind-error <error | ->                  answers "bind-error"
//   stopped                                 after "stop" / "goodbye" or the end of input
//   find-result ok addrs=<a,b> code=<code> ms=<n> peak-threads=<n>
//   find-result error=<text with spaces> ms=<n> peak-threads=<n>
//                                           answers "find <code>" (FindDeviceByCode, 10 s)
//   scan-triggered peak-threads=<n>         answers "scan force" / "scan soft" once the
//                                           trigger's first scan ended (or 15 s passed)
// Input commands, one per line: stop (or goodbye), stats, threads, devices,
// announce, hide, show, alias <name>, invite-http <ip> <a,b> (this device's
// message with the addresses a, b by HTTP to ip), invite-udp <fp> <a,b> (the
// same by UDP to a known device), probe <ip> (a register probe), bind-error,
// find <code>, scan force, scan soft.
//
// It refuses to run outside a lab namespace: a started object multicasts and
// scans every interface it sees.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_discovery.h"
#include "protocol/device_id.h"

namespace {

using quorvale::discovery::DevicePtr;
using quorvale::discovery::LocalDiscovery;

std::mutex outMu;

void Emit(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out.empty() ? "-" : out;
}

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// "word rest..." -> (word, rest).
std::pair<std::string, std::string> Cut(const std::string& s) {
  size_t space = s.find(' ');
  if (space == std::string::npos) return {s, ""};
  return {s.substr(0, space), s.substr(space + 1)};
}

// True only inside a lab namespace: ours is one of /run/netns/qvlab-*, and
// every interface but lo is an ethN with addresses in 10.77.0.0/16 only.
bool InsideLab(std::string& why) {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) {
    why = "cannot read this process's network namespace";
    return false;
  }
  bool labNamespace = false;
  if (DIR* dir = ::opendir("/run/netns")) {
    while (dirent* e = ::readdir(dir)) {
      struct stat ns {};
      std::string name = e->d_name;
      if (name.rfind("qvlab-", 0) == 0 && ::stat(("/run/netns/" + name).c_str(), &ns) == 0 &&
          ns.st_ino == self.st_ino && ns.st_dev == self.st_dev)
        labNamespace = true;
    }
    ::closedir(dir);
  }
  if (!labNamespace) {
    why = "this network namespace is none of /run/netns/qvlab-*";
    return false;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    why = "cannot list the interfaces";
    return false;
  }
  bool ok = true;
  for (ifaddrs* a = list; a != nullptr && ok; a = a->ifa_next) {
    std::string name = a->ifa_name;
    if (name == "lo") continue;
    if (name.rfind("eth", 0) != 0) {
      why = "interface " + name + " is not a lab interface";
      ok = false;
    } else if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      if ((ip >> 16) != ((10u << 8) | 77u)) {
        why = "interface " + name + " has an address outside 10.77.0.0/16";
        ok = false;
      }
    }
  }
  ::freeifaddrs(list);
  return ok;
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Samples the process's thread count every few milliseconds while it lives;
// Peak() is the highest count seen.
class ThreadPeak {
 public:
  ThreadPeak()
      : sampler_([this] {
          while (!done_.load()) {
            int n = ThreadCount();
            int seen = peak_.load();
            while (n > seen && !peak_.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~ThreadPeak() {
    done_ = true;
    sampler_.join();
  }
  // Without the sampler itself.
  int Peak() const { return peak_.load() - 1; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> peak_{0};
  std::thread sampler_;
};

// A fixed identity per seed, so that tests know each peer's fingerprint.
quorvale::protocol::DeviceID SeededID(int seed) {
  std::array<uint8_t, quorvale::protocol::DeviceID::kSize> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 1);
  return quorvale::protocol::DeviceID(bytes);
}

struct Options {
  bool sender = false;
  std::string code;
  int port = 0;
  std::string alias;
  bool hidden = false;
  int seed = 1;
  int findLimitMs = 0;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--sender") {
      o.sender = true;
    } else if (a == "--hidden") {
      o.hidden = true;
    } else if (a == "--code" || a == "--alias" || a == "--port" || a == "--seed" ||
               a == "--find-limit") {
      const char* v = value();
      if (v == nullptr) return false;
      if (a == "--code") o.code = v;
      if (a == "--alias") o.alias = v;
      if (a == "--port") o.port = std::atoi(v);
      if (a == "--seed") o.seed = std::atoi(v);
      if (a == "--find-limit") o.findLimitMs = std::atoi(v);
    } else {
      return false;
    }
  }
  return !o.sender || (!o.code.empty() && o.port > 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::cerr << "usage: discovery_peer [--sender --code CODE --port PORT] [--alias NAME] "
                 "[--hidden] [--seed N] [--find-limit MS]\n";
    return 2;
  }
  std::string why;
  if (!InsideLab(why)) {
    std::cerr << "discovery_peer runs only inside a lab namespace (tests/lab): " << why << "\n";
    return 3;
  }

  quorvale::discovery::DiscoveryOptions options;
  if (o.findLimitMs > 0) options.scanTiming.codeLimit = std::chrono::milliseconds(o.findLimitMs);
  auto d = quorvale::discovery::NewLocalDiscovery(SeededID(o.seed), o.sender ? o.port : 0,
                                                  std::move(options));
  d->SetLocalCode(o.sender ? o.code : "");
  d->SetSenderMode(o.sender);
  if (o.sender) d->SetPort(o.port);
  if (!o.alias.empty()) d->SetAlias(o.alias);
  // Set by the log line that ends the first scan of a trigger.
  std::atomic<bool> scanEnded{false};
  d->SetLogCallback([&scanEnded](const std::string& line) {
    if (line.find("[HTTP扫描] (进程内)") != std::string::npos ||
        line.find("[HTTP扫描] 无可用子网") != std::string::npos)
      scanEnded = true;
    Emit("log " + line);
  });
  d->SetDeviceFoundCallback([](const DevicePtr& dev) {
    Emit("found fp=" + dev->Fingerprint + " code=" + OrDash(dev->LocalCode) + " alias=" +
         OrDash(dev->Alias) + " addrs=" + Join(dev->Addresses) + " ip=" + OrDash(dev->RemoteIP));
  });
  d->SetDeviceLostCallback([](const DevicePtr& dev) { Emit("lost fp=" + dev->Fingerprint); });
  d->SetInviteReceivedCallback([](const quorvale::discovery::MulticastMessage& m) {
    Emit("invite fp=" + m.Fingerprint + " alias=" + OrDash(m.Alias) +
         " addrs=" + Join(m.Addresses));
  });
  if (o.hidden) d->SetHiddenQuiet(true);
  Emit("self fp=" + d->BuildMulticastMessage(false).Fingerprint +
       " code=" + OrDash(d->LocalCode()));

  if (auto started = d->Start(); !started) {
    Emit("start-failed " + started.error().message());
    return 1;
  }
  Emit("started sockets=" + std::to_string(d->Sockets().size()));

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "stop" || line == "goodbye") {
      break;
    } else if (line == "stats") {
      auto [sent, received] = d->UDPStats();
      Emit("stats sent=" + std::to_string(sent) + " received=" + std::to_string(received));
    } else if (line == "threads") {
      Emit("threads " + std::to_string(ThreadCount()));
    } else if (line == "devices") {
      for (const auto& dev : d->GetDevices())
        Emit("device fp=" + dev->Fingerprint + " code=" + OrDash(dev->LocalCode) +
             " addrs=" + Join(dev->Addresses));
      Emit("devices-end");
    } else if (line == "announce") {
      auto r = d->Announce();
      Emit(r ? "announced" : "announce-failed " + r.error().message());
    } else if (line == "hide") {
      d->SetHidden(true);
    } else if (line == "show") {
      d->SetHidden(false);
    } else if (line.rfind("find ", 0) == 0) {
      ThreadPeak peak;
      auto start = std::chrono::steady_clock::now();
      auto found = d->FindDeviceByCode(quorvale::base::Background(), line.substr(5));
      long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
      std::string tail =
          " ms=" + std::to_string(ms) + " peak-threads=" + std::to_string(peak.Peak());
      if (found) {
        Emit("find-result ok addrs=" + Join((*found)->Addresses) +
             " code=" + OrDash((*found)->LocalCode) + tail);
      } else {
        Emit("find-result error=" + found.error().message() + tail);
      }
    } else if (line == "scan force" || line == "scan soft") {
      ThreadPeak peak;
      scanEnded = false;
      d->TriggerHTTPScan(line == "scan force");
      for (int i = 0; i < 1500 && !scanEnded.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Emit("scan-triggered peak-threads=" + std::to_string(peak.Peak()));
    } else if (line.rfind("alias ", 0) == 0) {
      d->SetAlias(line.substr(6));
    } else if (line.rfind("invite-http ", 0) == 0 || line.rfind("invite-udp ", 0) == 0) {
      auto [command, rest] = Cut(line);
      auto [target, addrs] = Cut(rest);
      auto msg = d->BuildMulticastMessage(false);
      msg.Addresses = Split(addrs);
      quorvale::base::Status st = quorvale::base::Ok();
      if (command == "invite-http") {
        st = d->SendInviteHTTP(target, msg);
      } else {
        auto dev = d->GetDeviceCached(target);
        st = dev ? d->SendInviteTo(dev->RemoteAddr, dev->RemoteSocket, msg)
                 : quorvale::base::Status(quorvale::base::Fail("unknown device"));
      }
      Emit(st ? "invited ok" : "invite-failed " + st.error().message());
    } else if (line.rfind("probe ", 0) == 0) {
      bool ok = d->httpProbeIP(line.substr(6), std::chrono::milliseconds(500));
      Emit(std::string("probed ok=") + (ok ? "true" : "false"));
    } else if (line == "bind-error") {
      auto err = d->GetHTTPBindError();
      Emit("bind-error " + (err ? err->message() : std::string("-")));
    } else {
      Emit("unknown-command " + line);
    }
  }
  d->Stop();
  d.reset();
  Emit("stopped");
  return 0;
}
