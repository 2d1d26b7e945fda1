// Settings of the relay server; the defaults are what the command line uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/time.h"

namespace quorvale::relayserver {

using namespace std::chrono_literals;

struct ServerOptions {
  // "host:port"; port 0 picks a free port, an empty host means all interfaces.
  std::string listen;
  // When set, clients must send it after "auth-required".
  std::string password;
  // The room (and password) frames must arrive within this time.
  base::Duration handshake_timeout = 10s;
  // A client nobody joins is dropped after this time. Clients give up after
  // at most 195 s themselves, so the default only clears dead waiters.
  base::Duration pair_timeout = 300s;
  // Keep-alive bytes to waiting clients; they also reveal dead connections.
  base::Duration keepalive_interval = 10s;
  // After an "error:" frame, how long the client gets to read it and close.
  base::Duration linger = 2s;
  // Rooms with a waiting client or an active pair.
  size_t max_rooms = 1000;
  // Rooms one source address may hold: those its clients wait in, and pairs
  // of two of its own clients. IPv6 clients count by their /64 prefix, which
  // one host usually has whole. Keeps one address from taking every room.
  size_t max_rooms_per_addr = 16;
  // Keep-alive bytes a client may send before its room (and password) frame;
  // a client that streams them is dropped instead of being read forever.
  size_t max_client_keepalives = 1024;
  // Open client connections, paired ones included.
  size_t max_conns = 4000;
  // Forwarding threads; 0: one per processor.
  int workers = 0;
  // Pipe size per direction of a pair (the system may cap it).
  int pipe_size = 1 << 20;
  // Send and receive buffer of each paired socket; 0 leaves them to the
  // system's automatic sizing (the system may cap the size).
  int socket_buffer = 4 << 20;
  // Receives one line per event; none: silent. Called from several threads.
  std::function<void(const std::string&)> log;
};

}  // namespace quorvale::relayserver
