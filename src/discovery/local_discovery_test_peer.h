// Test access to the private state of LocalDiscovery.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "discovery/local_discovery.h"

namespace quorvale::discovery {

// Static helpers reaching LocalDiscovery's private state: fields guarded by mu_ are written under
// an exclusive lock and read under a shared one, the HTTP server under httpMu_, and the atomic
// flags are read or set without a lock.
struct LocalDiscoveryTestPeer {
  static void SetRunning(LocalDiscovery& d, bool running) {
    std::unique_lock lock(d.mu_);
    d.running_ = running;
  }
  static bool SenderMode(LocalDiscovery& d) {
    std::shared_lock lock(d.mu_);
    return d.senderMode_;
  }
  static DevicePtr ByCode(LocalDiscovery& d, const std::string& code) {
    std::shared_lock lock(d.mu_);
    auto it = d.codeIndex_.find(code);
    return it == d.codeIndex_.end() ? nullptr : it->second;
  }
  static size_t CodeCount(LocalDiscovery& d) {
    std::shared_lock lock(d.mu_);
    return d.codeIndex_.size();
  }
  // rec must be non-null; its counter is read under mu_'s shared lock.
  static int FailCount(LocalDiscovery& d, const DevicePtr& rec) {
    std::shared_lock lock(d.mu_);
    return rec->probeFailCount;
  }
  // exchange(false) reports whether a rescan was pending and clears it in one step, so a second
  // call returns false until another request arrives.
  static bool TakeRescan(LocalDiscovery& d) { return d.rescanPending_.exchange(false); }
  // With socket true the list holds exactly one default-constructed SocketInfo; the three flags
  // are atomics stored after mu_ is released.
  static void SetHealthParts(LocalDiscovery& d, bool socket, bool http, bool announce,
                             bool cleanup) {
    {
      std::unique_lock lock(d.mu_);
      d.sockets_.clear();
      if (socket) d.sockets_.push_back(SocketInfo{});
    }
    d.httpServerUp_ = http;
    d.announceLoopAlive_ = announce;
    d.cleanupLoopAlive_ = cleanup;
  }
  // Runs the loop on the calling thread, so this returns only when the loop does.
  static void CleanupLoop(LocalDiscovery& d) { d.cleanupLoop(); }
  static bool CleanupLoopAlive(LocalDiscovery& d) { return d.cleanupLoopAlive_.load(); }
  static void StopSignal(LocalDiscovery& d) { d.stopCancel_(); }
  // The HTTP endpoint alone, without the rest of Start.
  static void StartHTTP(LocalDiscovery& d) { d.startHTTPServer(); }
  static void StopHTTP(LocalDiscovery& d) { d.stopHTTPServer(); }
  static int HTTPPort(LocalDiscovery& d) {
    std::lock_guard lock(d.httpMu_);
    // 0 when no server exists.
    return d.httpServer_ ? d.httpServer_->Port() : 0;
  }
  static bool HTTPUp(LocalDiscovery& d) { return d.httpServerUp_.load(); }
  // Empties the socket list and hands its sockets to the caller.
  static std::vector<SocketInfo> TakeSockets(LocalDiscovery& d) {
    std::unique_lock lock(d.mu_);
    std::vector<SocketInfo> out;
    // The swap leaves sockets_ empty; nothing here closes the sockets.
    out.swap(d.sockets_);
    return out;
  }
  static std::string LastSignature(LocalDiscovery& d) {
    std::shared_lock lock(d.mu_);
    return d.lastIfaceSig_;
  }
};

}  // namespace quorvale::discovery
