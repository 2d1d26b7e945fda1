// Moves bytes between the two sockets of each pair at full speed: splice(2)
// from one socket into a pipe and from the pipe into the other socket, so the
// payload never enters user space. A half-close on one side is passed on to
// the other; an error on either side aborts the pair.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/result.h"

namespace quorvale::relayserver {

struct PairEnd {
  std::string room;
  uint64_t bytes = 0;  // forwarded in both directions
  std::string error;   // empty when both sides closed cleanly
};

struct Pair;

// Bytes from one socket to the other, through a pipe.
struct Direction {
  int src = -1;
  int dst = -1;
  int pipe_r = -1;
  int pipe_w = -1;
  size_t capacity = 0;
  size_t pending = 0;  // bytes in the pipe
  bool can_read = true;
  bool can_write = true;
  // A socket-to-pipe splice can fail with EAGAIN because the pipe's slots are
  // used up before `capacity` bytes are in it; wait for the writer then.
  bool read_waits_for_pipe = false;
  bool src_eof = false;
  bool done = false;  // EOF passed on
};

struct Endpoint {
  Pair* pair = nullptr;
  int index = 0;
  uint32_t mask = 0;
  bool registered = false;
};

// One pair being forwarded; owns both sockets and its two pipes.
struct Pair {
  Pair() = default;
  ~Pair();
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  std::string room;
  int fds[2] = {-1, -1};
  Endpoint end[2];
  Direction dir[2];  // dir[i] carries end i's bytes to the other end
  uint64_t bytes = 0;
  bool finished = false;
};

// Creates a pair over two connected non-blocking sockets. `to_a` and `to_b`
// are delivered first (control frames and bytes a client sent early); each
// must fit in a pipe. The sockets are tuned for bulk forwarding (see
// TuneForForwarding). On failure the sockets are left to the caller.
base::Result<std::unique_ptr<Pair>> MakePair(int fd_a, int fd_b, std::string_view to_a,
                                             std::string_view to_b, std::string room,
                                             int pipe_size, int socket_buffer);

// Fixed buffers of `socket_buffer` bytes (0: automatic sizing), and small
// writes coalesced.
void TuneForForwarding(int fd, int socket_buffer);

class Forwarder {
 public:
  // `on_end` runs on the forwarder's thread once per pair. `bytes` counts
  // every byte forwarded by this forwarder.
  Forwarder(std::function<void(PairEnd)> on_end, std::atomic<uint64_t>* bytes);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  base::Status Start();
  void Add(std::unique_ptr<Pair> pair);
  // Aborts every pair and ends the thread.
  void Stop();

 private:
  void Run();
  void TakeNewPairs();
  void Service(Pair& pair, int index, uint32_t events);
  void UpdateInterest(Pair& pair);
  void Finish(Pair& pair, std::string error);

  std::function<void(PairEnd)> on_end_;
  std::atomic<uint64_t>* bytes_;
  int epoll_fd_ = -1;
  base::Event wake_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> incoming_;  // guarded by mu_
  std::vector<std::unique_ptr<Pair>> pairs_;     // forwarder thread only
  std::thread thread_;
};

}  // namespace quorvale::relayserver
