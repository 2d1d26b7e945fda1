// The relay server: clients name a room, two clients in the same room are
// paired, and from then on their bytes are forwarded both ways unchanged.
// One control thread runs the frame protocol for unpaired clients; forwarder
// threads carry the pairs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/event.h"
#include "base/result.h"
#include "base/time.h"
#include "forwarder.h"
#include "options.h"

namespace quorvale::relayserver {

struct ServerStats {
  uint64_t sessions = 0;      // pairs made since the start
  uint64_t active_pairs = 0;  // pairs forwarding now
  uint64_t waiting = 0;       // clients registered and waiting for a peer
  uint64_t bytes = 0;         // bytes forwarded since the start
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection; idempotent.
  void Stop();
  // The address actually listened on, as "ip:port".
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  ServerStats Stats() const;

 private:
  struct Conn;
  struct Room {
    Conn* waiting = nullptr;  // the client waiting for a peer
    bool active = false;      // a pair is forwarding
    // The source address this room counts against (see max_rooms_per_addr);
    // empty when it counts against none.
    std::string held_by;
  };

  explicit Server(ServerOptions options);
  base::Status Listen();
  void Run();
  void Log(const std::string& line) const;

  void AcceptAll();
  void OnEvent(Conn& c, uint32_t events);
  void ReadInput(Conn& c);
  void Take(Conn& c, std::string_view bytes);
  void Process(Conn& c);
  void OnFrame(Conn& c, std::string_view payload);
  void Join(Conn& c);
  void MakePair(Conn& a, Conn& b);
  void Send(Conn& c, std::string_view payload);
  void Flush(Conn& c);
  void Refuse(Conn& c, const std::string& text);
  void Drop(Conn& c, const std::string& why);
  void LeaveRoom(Conn& c);
  void Hold(Room& room, const std::string& source);
  void Release(Room& room);
  void SetMask(Conn& c, uint32_t mask);
  void OnTimers();
  int NextTimeoutMs() const;
  void TakeEndedPairs();
  size_t OpenConns() const;

  const ServerOptions options_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  std::string addr_;
  int port_ = 0;
  base::TimePoint accept_paused_until_{};
  bool accept_paused_ = false;

  base::Event stop_;
  base::Event pair_ended_;
  std::mutex ended_mu_;
  std::vector<PairEnd> ended_;  // guarded by ended_mu_

  // Control thread only.
  uint64_t next_id_ = 16;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<std::string, size_t> rooms_by_source_;  // rooms held per source
  size_t next_worker_ = 0;

  std::vector<std::unique_ptr<Forwarder>> workers_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> sessions_{0};
  std::atomic<uint64_t> active_pairs_{0};
  std::atomic<uint64_t> waiting_{0};
  std::thread thread_;
  std::once_flag stop_once_;
};

}  // namespace quorvale::relayserver
