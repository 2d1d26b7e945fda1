// A fake wall clock, a log sink and messages for the LocalDiscovery tests.
// Nothing here touches the network: the interface list, the default route
// and the probe are injected.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/local_discovery.h"

namespace quorvale::discovery::testing {

// Fingerprints of two peers (their short forms: AAAAAAAA, BBBBBBBB).
inline const std::string kPeerA = "AAAAAAAA-1111111-2222222";
inline const std::string kPeerB = "BBBBBBBB-3333333-4444444";

class FakeClock {
 public:
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // 2026-12-16T17:00:00Z
  std::atomic<int64_t> ns_{1797440400LL * 1000000000LL};
};

class LogSink {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::string& part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(const std::string& part) const { return Count(part) > 0; }
  // Waits (at most `limit`) until `n` lines contain `part`.
  bool WaitFor(const std::string& part, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t k = 0;
      for (const auto& l : lines_) k += l.find(part) != std::string::npos;
      return k >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline net::Interface Iface(int index, const std::string& name, const std::string& ip,
                            unsigned flags) {
  net::Interface i;
  i.index = index;
  i.mtu = 1500;
  i.name = name;
  i.hardware_addr = {0x02, 0x42, 0x0a, 0x00, 0x00, uint8_t(index)};
  i.flags = flags;
  i.addrs.push_back({ip, {255, 255, 255, 0}});
  return i;
}

// Options that keep the object off this machine's network: no interfaces
// (unless a test gives some), no default route, no mobile marker file, every
// probe and scan request failing, HTTP replies that fail (the UDP reply goes
// out instead, and an object that is not started has no socket to send it
// on), no HTTP goodbye, the fake clock.
inline DiscoveryOptions OfflineOptions(FakeClock* clock) {
  DiscoveryOptions o;
  o.now = [clock] { return clock->Now(); };
  o.interfaces = [] {
    return base::Result<std::vector<net::Interface>>(std::vector<net::Interface>{});
  };
  o.defaultRouteIP = [] { return std::optional<std::string>(); };
  o.fileExists = [](const std::string&) { return false; };
  o.probe = [](LocalDiscovery&, const std::string&) { return false; };
  o.httpReply = [](LocalDiscovery&, const std::string&) { return false; };
  o.httpGoodbye = [](LocalDiscovery&, const std::string&) {};
  // Scans stay off the network too: no host answers.
  o.scanProbe = [](LocalDiscovery&, const std::string&) { return false; };
  o.infoRequest = [](const base::ContextPtr&, const std::string&) -> base::Result<std::string> {
    return base::Fail("offline");
  };
  o.poolWorkers = 2;
  o.poolCapacity = 16;
  return o;
}

// A record as an application would import it.
inline DevicePtr SavedDevice(const std::string& fp, const std::string& code = "") {
  auto d = std::make_shared<DiscoveredDevice>();
  d->Fingerprint = fp;
  d->LocalCode = code;
  return d;
}

inline protocol::DeviceID TestID(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + i);
  return protocol::DeviceID(b);
}

// A receiver's announcement: alias and type only.
inline MulticastMessage ReceiverAnnouncement(const std::string& fp, const std::string& alias) {
  MulticastMessage m;
  m.Alias = alias;
  m.Version = "1.0";
  m.DeviceType = "desktop";
  m.Fingerprint = fp;
  m.Protocol = "https";
  m.Announce = true;
  return m;
}

inline MulticastMessage SenderAnnouncement(const std::string& fp, const std::string& alias,
                                           const std::string& code, int port) {
  MulticastMessage m = ReceiverAnnouncement(fp, alias);
  m.LocalCode = code;
  m.Port = port;
  m.Addresses = {"tcp://192.168.1.30:" + std::to_string(port)};
  m.TotalFiles = 2;
  m.TotalSize = 2048;
  return m;
}

}  // namespace quorvale::discovery::testing
