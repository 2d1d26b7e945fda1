#include "forwarder.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"

namespace quorvale::relayserver {

namespace {

constexpr uint32_t kWakeTag = 0;
// Rounds of read/write per wake-up before other pairs get their turn.
constexpr int kRoundsPerEvent = 8;

}  // namespace

Pair::~Pair() {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  for (auto& d : dir) {
    if (d.pipe_r >= 0) ::close(d.pipe_r);
    if (d.pipe_w >= 0) ::close(d.pipe_w);
  }
}

base::Result<std::unique_ptr<Pair>> MakePair(int fd_a, int fd_b, std::string_view to_a,
                                             std::string_view to_b, std::string room,
                                             int pipe_size, int socket_buffer) {
  auto pair = std::make_unique<Pair>();
  pair->room = std::move(room);
  std::string_view preload[2] = {to_b, to_a};  // dir[0] ends at b, dir[1] at a
  int fds[2] = {fd_a, fd_b};
  for (int i = 0; i < 2; ++i) {
    Direction& d = pair->dir[i];
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
    d.pipe_r = p[0];
    d.pipe_w = p[1];
    // Larger pipes mean fewer wake-ups; the system may cap the size.
    ::fcntl(d.pipe_w, F_SETPIPE_SZ, pipe_size);
    int cap = ::fcntl(d.pipe_w, F_GETPIPE_SZ);
    d.capacity = cap > 0 ? static_cast<size_t>(cap) : 65536;
    d.src = fds[i];
    d.dst = fds[1 - i];
    std::string_view data = preload[i];
    while (!data.empty()) {
      ssize_t n = ::write(d.pipe_w, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail(base::ErrnoError("preload pipe", n < 0 ? errno : EAGAIN));
      data.remove_prefix(n);
      d.pending += n;
    }
  }
  pair->fds[0] = fd_a;
  pair->fds[1] = fd_b;
  for (int fd : fds) TuneForForwarding(fd, socket_buffer);
  for (int i = 0; i < 2; ++i) {
    pair->end[i].pair = pair.get();
    pair->end[i].index = i;
  }
  return pair;
}

void TuneForForwarding(int fd, int socket_buffer) {
  // Each splice forwards whatever has arrived. With Nagle's rule the pieces
  // that are not a full segment wait for the previous one's acknowledgement
  // and leave together, so the receiving end takes fewer, fuller segments.
  // Large fixed buffers keep both hops streaming instead of waking the relay
  // for every small window. (Both measured with relay_bench.)
  int off = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  if (socket_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
  }
}

Forwarder::Forwarder(std::function<void(PairEnd)> on_end, std::atomic<uint64_t>* bytes)
    : on_end_(std::move(on_end)), bytes_(bytes) {}

Forwarder::~Forwarder() {
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

base::Status Forwarder::Start() {
  if (auto st = wake_.status(); !st) return st;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return base::Fail(base::ErrnoError("epoll_create1", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_.fd(), &ev) != 0) {
    return base::Fail(base::ErrnoError("epoll_ctl", errno));
  }
  thread_ = std::thread([this] { Run(); });
  return base::Ok();
}

void Forwarder::Add(std::unique_ptr<Pair> pair) {
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(pair));
  }
  wake_.Set();
}

void Forwarder::Stop() {
  stopping_ = true;
  wake_.Set();
  if (thread_.joinable()) thread_.join();
}

void Forwarder::Run() {
  std::vector<epoll_event> events(256);
  while (!stopping_) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeTag) {
        wake_.Reset();
        TakeNewPairs();
        continue;
      }
      auto* end = static_cast<Endpoint*>(events[i].data.ptr);
      if (end->pair->finished) continue;
      Service(*end->pair, end->index, events[i].events);
    }
    // Finished pairs are freed only here: later events of the same batch may
    // still point at them.
    std::erase_if(pairs_, [](const std::unique_ptr<Pair>& p) { return p->finished; });
  }
  for (auto& p : pairs_)
    if (!p->finished) Finish(*p, "relay stopped");
  pairs_.clear();
  std::lock_guard lock(mu_);
  incoming_.clear();
}

void Forwarder::TakeNewPairs() {
  std::vector<std::unique_ptr<Pair>> fresh;
  {
    std::lock_guard lock(mu_);
    fresh.swap(incoming_);
  }
  for (auto& p : fresh) {
    Pair& pair = *p;
    pairs_.push_back(std::move(p));
    // Deliver the preloaded frames at once.
    Service(pair, 0, EPOLLIN | EPOLLOUT);
    if (!pair.finished) Service(pair, 1, EPOLLIN | EPOLLOUT);
  }
}

namespace {

// One step of a direction; false with `err` set when a socket failed.
bool Pump(Direction& d, uint64_t& moved, int& err) {
  for (int round = 0; round < kRoundsPerEvent; ++round) {
    bool progress = false;
    if (d.can_read && !d.src_eof && !d.read_waits_for_pipe && d.pending < d.capacity) {
      ssize_t n = ::splice(d.src, nullptr, d.pipe_w, nullptr, d.capacity - d.pending,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.pending += n;
        progress = true;
      } else if (n == 0) {
        d.src_eof = true;
      } else if (errno == EAGAIN) {
        d.can_read = false;
        if (d.pending > 0) d.read_waits_for_pipe = true;
      } else if (errno != EINTR) {
        err = errno;
        return false;
      }
    }
    if (d.can_write && d.pending > 0) {
      ssize_t n =
          ::splice(d.pipe_r, nullptr, d.dst, nullptr, d.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.pending -= n;
        moved += n;
        progress = true;
        if (d.read_waits_for_pipe) {
          d.read_waits_for_pipe = false;
          d.can_read = true;
        }
      } else if (n < 0 && errno == EAGAIN) {
        d.can_write = false;
      } else if (n < 0 && errno != EINTR) {
        err = errno;
        return false;
      }
    }
    if (!progress) break;
  }
  if (d.src_eof && d.pending == 0 && !d.done) {
    d.done = true;
    // The peer has closed its sending side: pass the end of stream on.
    if (::shutdown(d.dst, SHUT_WR) != 0 && errno != ENOTCONN) {
      err = errno;
      return false;
    }
  }
  return true;
}

}  // namespace

void Forwarder::Service(Pair& pair, int index, uint32_t events) {
  // Socket `index` is the source of dir[index] and the destination of the
  // other direction.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) pair.dir[index].can_read = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) pair.dir[1 - index].can_write = true;
  if (events & EPOLLERR) {
    // Make the failing socket's error surface in a splice.
    pair.dir[index].read_waits_for_pipe = false;
  }
  uint64_t moved = 0;
  int err = 0;
  bool ok = Pump(pair.dir[index], moved, err) && Pump(pair.dir[1 - index], moved, err);
  if (moved > 0) {
    pair.bytes += moved;
    bytes_->fetch_add(moved, std::memory_order_relaxed);
  }
  if (!ok) {
    Finish(pair, base::ErrnoText(err));
    return;
  }
  if (pair.dir[0].done && pair.dir[1].done) {
    Finish(pair, "");
    return;
  }
  UpdateInterest(pair);
}

void Forwarder::UpdateInterest(Pair& pair) {
  for (int i = 0; i < 2; ++i) {
    const Direction& out = pair.dir[i];     // socket i is its source
    const Direction& in = pair.dir[1 - i];  // socket i is its destination
    uint32_t mask = 0;
    if (!out.src_eof && !out.read_waits_for_pipe && out.pending < out.capacity) mask |= EPOLLIN;
    if (in.pending > 0) mask |= EPOLLOUT;
    Endpoint& end = pair.end[i];
    if (end.registered && mask == end.mask) continue;
    epoll_event ev{};
    ev.events = mask;
    ev.data.ptr = &end;
    if (mask == 0) {
      // A socket we wait on for nothing would still report HUP forever.
      if (end.registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, pair.fds[i], nullptr);
      end.registered = false;
    } else if (end.registered) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, pair.fds[i], &ev);
    } else {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pair.fds[i], &ev);
      end.registered = true;
    }
    end.mask = mask;
  }
}

void Forwarder::Finish(Pair& pair, std::string error) {
  pair.finished = true;
  for (int i = 0; i < 2; ++i) {
    if (pair.end[i].registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, pair.fds[i], nullptr);
    pair.end[i].registered = false;
    if (!error.empty()) {
      // Abort rather than end cleanly, so the survivor does not take a
      // truncated stream for a complete one.
      linger lg{1, 0};
      ::setsockopt(pair.fds[i], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(pair.fds[i]);
    pair.fds[i] = -1;
  }
  if (on_end_) on_end_(PairEnd{pair.room, pair.bytes, std::move(error)});
}

}  // namespace quorvale::relayserver
