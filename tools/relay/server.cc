/*
 * Runs the relay's control side on one thread with one epoll set. It accepts clients, reads a room
 * frame and, when a password is set, an auth frame, then either parks the client as the room's
 * waiter or pairs it with the waiter already there. A pair's two sockets and their pending bytes
 * go to a forwarder picked round-robin, and the control thread stops tracking them. Forwarders
 * report ended pairs through the mutex-guarded `ended_` list and the `pair_ended_` event, which
 * this thread drains to free rooms. Rooms count against the source key that holds them, with a cap
 * per source and a cap overall. Deadlines, keep-alives and the accept pause are checked after
 * every batch of events and also set the epoll timeout.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "relay/frame.h"
#include "source_key.h"
#include "wire.h"

namespace quorvale::relayserver {

namespace {

// Fixed epoll tags; connection ids start at 16 (`next_id_`), so a connection's id never equals one
// of these.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kStopTag = 2;
constexpr uint64_t kPairEndedTag = 3;
// Bytes a client may send after its frames and before the pair exists; they
// are handed to the peer first. Must fit in a pipe with the "paired" frame.
constexpr size_t kMaxEarlyBytes = 16 * 1024;
constexpr size_t kMaxRoomName = 128;
// How long the listener stays out of the epoll set after descriptors run out; OnTimers adds it
// back.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Bytes read from one connection per wake-up. The sockets are level-triggered,
// so the rest waits for the next round, after every other ready connection
// and the timers: a client that sends without pause cannot hold the thread.
constexpr size_t kReadBudget = 64 * 1024;
// Connections accepted per wake-up, for the same reason.
constexpr int kAcceptBudget = 64;
// Bytes a refused client may still send while it reads its "error:" frame;
// past this it is cut off instead of being drained until the linger ends.
constexpr size_t kMaxDrainBytes = 64 * 1024;

// The first eight bytes of the room for log lines; substr clamps, so a shorter name comes back
// whole.
std::string Short(const std::string& room) { return room.substr(0, 8); }

// Formats IPv4 as "a.b.c.d:port" and other IPv6 as "[addr]:port". Any family other than AF_INET is
// read as sockaddr_in6.
std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return base::Format("%s:%d", host, port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  // On a dual-stack listener an IPv4 client arrives as ::ffff:a.b.c.d; its last four bytes (index
  // 12 to 15) are printed as plain IPv4, so v4 clients log the same either way.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return base::Format("%s:%d", host, ntohs(in6->sin6_port));
  }
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return base::Format("[%s]:%d", host, ntohs(in6->sin6_port));
}

// `peer` selects getpeername over getsockname; "?" when the call fails.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  return AddrText(ss);
}

// Accepts 1 to 128 bytes, each between 0x21 and 0x7e, so an empty name, "a b" and control bytes
// fail. Bytes of 0x80 and above fail too, whether char is signed (negative, so not above 0x20) or
// unsigned (not below 0x7f).
bool ValidRoomName(std::string_view name) {
  if (name.empty() || name.size() > kMaxRoomName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The size check comes first, because CRYPTO_memcmp needs equal lengths. The bytes are then
// compared in time that does not depend on where they first differ.
bool SamePassword(std::string_view got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Splits at the last colon so "[::1]:0" keeps its port. Tries each resolved address until one
// binds and listens, and returns that descriptor, or -1 with `err` set.
int OpenListener(const std::string& address, std::string* err) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *err = "missing port in address";
    return -1;
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  // "[::1]:8080" gives host "::1" and port "8080".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE with a null host yields the wildcard address; AI_NUMERICSERV rejects a non-numeric
  // port instead of looking it up as a service.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // Where IPv6 cannot be resolved, an empty host falls back to the IPv4 wildcard.
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    *err = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With IPV6_V6ONLY off, one wildcard IPv6 socket also takes IPv4 clients as mapped addresses
    // (see AddrText).
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      last_errno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) *err = base::ErrnoText(last_errno);
  return fd;
}

}  // namespace

// One unpaired client, owned by `conns_` under its id. The state moves from kAwaitRoom, through
// kAwaitAuth when a password is set, to kWaiting; a refusal or a leave moves it to kClosing.
// `deadline` means the handshake limit, the pair timeout or the linger, depending on the state.
// `mask` mirrors the epoll registration so SetMask can skip redundant calls.
struct Server::Conn {
  enum class State { kAwaitRoom, kAwaitAuth, kWaiting, kClosing };
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  std::string source;  // what its rooms count against
  State state = State::kAwaitRoom;
  std::string in;   // received, not yet taken as a frame
  std::string out;  // to send, not yet taken by the socket
  std::string room;
  base::TimePoint deadline;
  base::TimePoint next_keepalive;
  uint32_t mask = 0;
  size_t keepalives = 0;  // skipped before the room (and password) frame
  size_t drained = 0;     // read and dropped after a refusal
  bool write_shut = false;
  bool dead = false;  // closed or handed to a forwarder; freed after the batch
};

Server::Server(ServerOptions options) : options_(std::move(options)) {}

// Order matters: the listener and epoll set exist before any thread starts. Each forwarder's end
// callback runs on that forwarder's thread, so it only queues the PairEnd under `ended_mu_` and
// sets the event; the room bookkeeping stays on the control thread.
base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  if (auto st = s->Listen(); !st) return base::Fail(st.error());
  // hardware_concurrency may report 0, so at least one worker is started.
  int workers = s->options_.workers > 0
                    ? s->options_.workers
                    : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < workers; ++i) {
    auto w = std::make_unique<Forwarder>(
        [srv = s.get()](PairEnd end) {
          {
            std::lock_guard lock(srv->ended_mu_);
            srv->ended_.push_back(std::move(end));
          }
          srv->pair_ended_.Set();
        },
        &s->bytes_);
    if (auto st = w->Start(); !st) return base::Fail(st.error());
    s->workers_.push_back(std::move(w));
  }
  // If a worker fails to start, the early return destroys `s`, and its destructor stops the
  // workers already running.
  s->thread_ = std::thread([srv = s.get()] { srv->Run(); });
  s->Log(base::Format("relay listening on %s", s->addr_));
  return s;
}

// Stop joins the control thread first, so the descriptors are closed only once nothing waits on
// them.
Server::~Server() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// The stop event wakes Run, which is joined before the workers stop, so no pair is handed to a
// worker after it has stopped.
void Server::Stop() {
  std::call_once(stop_once_, [this] {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) w->Stop();
  });
}

// Each counter is loaded separately, so the four figures need not come from the same instant.
ServerStats Server::Stats() const {
  return ServerStats{sessions_.load(), active_pairs_.load(), waiting_.load(), bytes_.load()};
}

void Server::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

base::Status Server::Listen() {
  // Without descriptors for its own events the server could never stop or
  // notice ended pairs: say so instead of a later "bad file descriptor".
  for (const base::Event* e : {&stop_, &pair_ended_}) {
    if (auto st = e->status(); !st) return st;
  }
  std::string err;
  listen_fd_ = OpenListener(options_.listen, &err);
  if (listen_fd_ < 0) return base::Fail(base::Errorf("listen %s: %s", options_.listen, err));
  addr_ = SockName(listen_fd_, false);
  port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return base::Fail(base::ErrnoError("epoll_create1", errno));
  struct {
    int fd;
    uint64_t tag;
  } fixed[] = {{listen_fd_, kListenTag}, {stop_.fd(), kStopTag}, {pair_ended_.fd(), kPairEndedTag}};
  for (auto [fd, tag] : fixed) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::Fail(base::ErrnoError("epoll_ctl", errno));
    }
  }
  return base::Ok();
}

// One round is one epoll_wait with the timeout from NextTimeoutMs. Connections are freed only
// after the batch and the timers, so the Conn references held during the batch stay valid. An
// event for an id that has died earlier in the same batch is skipped.
void Server::Run() {
  std::vector<epoll_event> events(128);
  for (;;) {
    int n =
        ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), NextTimeoutMs());
    // EINTR leaves n negative, so the dispatch loop runs zero times and the round still goes on to
    // the timers.
    if (n < 0 && errno != EINTR) break;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kStopTag) {
        stop = true;
      } else if (tag == kListenTag) {
        AcceptAll();
      } else if (tag == kPairEndedTag) {
        TakeEndedPairs();
      } else if (auto it = conns_.find(tag); it != conns_.end() && !it->second->dead) {
        OnEvent(*it->second, events[i].events);
      }
    }
    // Stop is acted on only after the whole batch; the cleanup below closes what is left.
    if (stop) break;
    OnTimers();
    std::erase_if(conns_, [](const auto& kv) { return kv.second->dead; });
  }
  for (auto& [id, c] : conns_) {
    // Dead connections were already closed by Drop or handed to a forwarder with fd -1, so only
    // live ones are closed here.
    if (!c->dead) ::close(c->fd);
  }
  conns_.clear();
  rooms_.clear();
  rooms_by_source_.clear();
  // The rooms are cleared without LeaveRoom, so the waiting count is zeroed directly.
  waiting_ = 0;
}

// Paired clients leave `conns_`, but each pair still holds two sockets in a forwarder, so it
// counts as 2. Dead entries not yet erased in this batch still count.
size_t Server::OpenConns() const { return conns_.size() + 2 * active_pairs_.load(); }

void Server::AcceptAll() {
  // Accepts at most 64 per wake-up; the listener is level-triggered, so any backlog reappears in
  // the next round after the other events.
  for (int budget = kAcceptBudget; budget > 0; --budget) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED retry but still use up budget. EAGAIN and any other error end this
      // round.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment instead of spinning
        // on a listener that stays readable.
        Log(base::Format("accept: %s", base::ErrnoText(errno)));
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accept_paused_ = true;
        accept_paused_until_ = base::Clock::now() + kAcceptPause;
      }
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Keep-alive probes start after 30 s idle and repeat every 30 s.
    int idle = 30;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    // Over the limit, the error frame gets one non-blocking send whose result is ignored, and the
    // socket is closed without being tracked.
    if (OpenConns() >= options_.max_conns) {
      std::string frame;
      AppendFrame(frame, "error:too many connections");
      [[maybe_unused]] ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      Log(base::Format("%s refused: too many connections", AddrText(from)));
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    c->peer = AddrText(from);
    c->source = SourceKey(from);
    c->deadline = base::Clock::now() + options_.handshake_timeout;
    // The reference is taken before the move empties `c`.
    Conn& ref = *c;
    conns_.emplace(c->id, std::move(c));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ref.id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    ref.mask = EPOLLIN;
  }
}

void Server::SetMask(Conn& c, uint32_t mask) {
  if (c.mask == mask) return;
  epoll_event ev{};
  ev.events = mask;
  ev.data.u64 = c.id;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.mask = mask;
}

// Writes are handled first: a failing send drops the connection, and reading would then use a
// closed descriptor. EPOLLERR goes to both paths so the error surfaces through send or recv.
void Server::OnEvent(Conn& c, uint32_t events) {
  if (events & (EPOLLOUT | EPOLLERR)) {
    Flush(c);
    if (c.dead) return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadInput(c);
}

// Reads at most 64 KiB per call in 16 KiB chunks, so at most four full reads. Take may drop the
// connection mid-loop, hence the `dead` check. EAGAIN returns, and level-triggered epoll reports
// the rest later.
void Server::ReadInput(Conn& c) {
  char buf[16384];
  size_t budget = kReadBudget;
  while (budget > 0 && !c.dead) {
    ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, budget), 0);
    if (n > 0) {
      budget -= n;
      Take(c, std::string_view(buf, n));
      continue;
    }
    if (n == 0) {
      // A refused client closing after reading its error is expected, so no reason is given.
      Drop(c, c.state == Conn::State::kClosing ? "" : "closed by client");
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) Drop(c, base::ErrnoText(errno));
    return;
  }
}

// In kClosing input is only counted and dropped past 64 KiB. In kWaiting it is buffered as early
// data up to 16 KiB. In the handshake states it is parsed.
void Server::Take(Conn& c, std::string_view bytes) {
  switch (c.state) {
    case Conn::State::kClosing:
      c.drained += bytes.size();
      if (c.drained > kMaxDrainBytes) Drop(c, "");
      return;
    case Conn::State::kWaiting:
      c.in.append(bytes);
      if (c.in.size() > kMaxEarlyBytes) Refuse(c, "too much data before pairing");
      return;
    case Conn::State::kAwaitRoom:
    case Conn::State::kAwaitAuth:
      c.in.append(bytes);
      Process(c);
      return;
  }
}

// Loops because one read can carry the room frame, the auth frame and early data together. The
// keep-alive count is cumulative across calls. When every byte is a keep-alive, find_first_not_of
// returns npos and min clamps it to the size, so the whole buffer is skipped; three keep-alives
// then a frame header give skip 3.
void Server::Process(Conn& c) {
  while (!c.dead && (c.state == Conn::State::kAwaitRoom || c.state == Conn::State::kAwaitAuth)) {
    // Keep-alive bytes from a client are as harmless as ours, up to a point:
    // they must not keep a connection that names no room busy.
    size_t skip =
        std::min(c.in.find_first_not_of(static_cast<char>(relay::kKeepAliveByte)), c.in.size());
    c.in.erase(0, skip);
    c.keepalives += skip;
    if (c.keepalives > options_.max_client_keepalives) {
      Refuse(c, "too many keep-alive bytes");
      return;
    }
    ParseResult r = ParseFrame(c.in);
    // A partial frame stays in `c.in` until more bytes arrive.
    if (r.status == ParseStatus::kNeedMore) return;
    if (r.status == ParseStatus::kBadLength) {
      Refuse(c, base::Format("invalid frame length: %d", r.length));
      return;
    }
    // The payload is copied because `r.payload` points into `c.in`, which the next line erases.
    std::string payload(r.payload);
    c.in.erase(0, r.consumed);
    OnFrame(c, payload);
  }
  // Whatever followed the frames is early data for the peer.
  if (!c.dead && c.state == Conn::State::kWaiting && c.in.size() > kMaxEarlyBytes) {
    Refuse(c, "too much data before pairing");
  }
}

// In kAwaitRoom only "room:<name>" is accepted. With a password set, the client moves to
// kAwaitAuth with a fresh handshake deadline and gets "auth-required". In kAwaitAuth anything but
// "auth:" followed by the exact password is refused.
void Server::OnFrame(Conn& c, std::string_view payload) {
  if (c.state == Conn::State::kAwaitRoom) {
    if (!payload.starts_with("room:")) {
      Refuse(c, "expected a room frame");
      return;
    }
    std::string_view name = payload.substr(5);
    if (!ValidRoomName(name)) {
      Refuse(c, "invalid room name");
      return;
    }
    c.room = std::string(name);
    // An empty password turns authentication off.
    if (!options_.password.empty()) {
      c.state = Conn::State::kAwaitAuth;
      c.deadline = base::Clock::now() + options_.handshake_timeout;
      Send(c, "auth-required");
      return;
    }
    Join(c);
    return;
  }
  // Awaiting the password.
  if (!payload.starts_with("auth:") || !SamePassword(payload.substr(5), options_.password)) {
    Refuse(c, "invalid password");
    return;
  }
  Join(c);
}

// A busy room is refused first. Pairing with an existing waiter creates no room, so the
// per-address and total caps are checked only for a new room. "ok" goes to the newcomer before
// MakePair so it precedes "paired" in its output; if that send drops the newcomer, the waiter is
// left as it was.
void Server::Join(Conn& c) {
  auto it = rooms_.find(c.room);
  if (it != rooms_.end() && it->second.active) {
    Refuse(c, "room full");
    return;
  }
  if (it != rooms_.end() && it->second.waiting != nullptr) {
    Send(c, "ok");
    if (c.dead) return;
    MakePair(*it->second.waiting, c);
    return;
  }
  if (auto held = rooms_by_source_.find(c.source);
      held != rooms_by_source_.end() && held->second >= options_.max_rooms_per_addr) {
    Refuse(c, "too many rooms from this address");
    return;
  }
  if (rooms_.size() >= options_.max_rooms) {
    Refuse(c, "too many rooms");
    return;
  }
  // The new room counts against this client's source, and the deadline switches from the handshake
  // limit to the pair timeout.
  Room& room = rooms_[c.room];
  room.waiting = &c;
  Hold(room, c.source);
  ++waiting_;
  c.state = Conn::State::kWaiting;
  auto now = base::Clock::now();
  c.deadline = now + options_.pair_timeout;
  c.next_keepalive = now + options_.keepalive_interval;
  // "ok" is sent after the state is set, so if the send fails, Drop runs LeaveRoom and undoes the
  // room, its hold and the waiting count.
  Send(c, "ok");
  if (!c.dead) Log(base::Format("[%s] %s waiting for a peer", Short(c.room), c.peer));
}

// `a` is the waiter and `b` the newcomer. Each side's first output is its unsent bytes (such as
// b's "ok"), then "paired", then the peer's early data. LeaveRoom erases the room because it is
// not active yet, and `rooms_[a.room]` recreates it, marked active. Clearing `fd` hands the
// sockets to the forwarder, so Drop and Run's cleanup never close them.
void Server::MakePair(Conn& a, Conn& b) {
  // Whatever either side has not taken yet goes first, then "paired", then
  // the bytes its peer sent early.
  std::string to_a = a.out, to_b = b.out;
  AppendFrame(to_a, "paired");
  AppendFrame(to_b, "paired");
  to_a += b.in;
  to_b += a.in;
  auto pair = relayserver::MakePair(a.fd, b.fd, to_a, to_b, a.room, options_.pipe_size,
                                    options_.socket_buffer);
  if (!pair) {
    Log(base::Format("[%s] cannot pair: %v", Short(a.room), pair.error()));
    // Refuse frees the waiter's room; the newcomer holds none.
    Refuse(a, "relay overloaded");
    Refuse(b, "relay overloaded");
    return;
  }
  LeaveRoom(a);
  Room& room = rooms_[a.room];
  room.active = true;
  // A pair of one address's own clients stays that address's room.
  if (a.source == b.source) Hold(room, a.source);
  for (Conn* c : {&a, &b}) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    c->fd = -1;
    c->dead = true;
  }
  ++sessions_;
  ++active_pairs_;
  Log(base::Format("[%s] paired %s <-> %s", Short(a.room), a.peer, b.peer));
  // Round-robin over the workers.
  workers_[next_worker_++ % workers_.size()]->Add(std::move(*pair));
}

void Server::Send(Conn& c, std::string_view payload) {
  AppendFrame(c.out, payload);
  Flush(c);
}

// Sends until the buffer is empty or the socket is full; on EAGAIN it also waits for writability.
// Once empty it goes back to reading only, because level-triggered EPOLLOUT would otherwise wake
// every round. A refused client gets a single write shutdown after its error frame, so it sees
// end-of-stream.
void Server::Flush(Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      SetMask(c, EPOLLIN | EPOLLOUT);
      return;
    }
    Drop(c, base::ErrnoText(errno));
    return;
  }
  SetMask(c, EPOLLIN);
  if (c.state == Conn::State::kClosing && !c.write_shut) {
    ::shutdown(c.fd, SHUT_WR);
    c.write_shut = true;
  }
}

// LeaveRoom runs first so a refused waiter gives back its room. Later input is drained until the
// client closes or the linger deadline passes.
void Server::Refuse(Conn& c, const std::string& text) {
  if (c.dead) return;
  Log(base::Format("%s refused: %s", c.peer, text));
  LeaveRoom(c);
  c.in.clear();
  // The client reads the reason, then closes; anything more it sends is
  // read and dropped so that the close does not turn into a reset.
  c.state = Conn::State::kClosing;
  c.deadline = base::Clock::now() + options_.linger;
  Send(c, "error:" + text);
}

// Logs only a waiter leaving with a reason. After this the fd is -1 and the entry is freed at the
// end of the batch.
void Server::Drop(Conn& c, const std::string& why) {
  if (c.dead) return;
  if (!why.empty() && c.state == Conn::State::kWaiting) {
    Log(base::Format("[%s] %s left: %s", Short(c.room), c.peer, why));
  }
  LeaveRoom(c);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  c.fd = -1;
  c.dead = true;
}

// Only a waiter holds a room. The `waiting == &c` check keeps it from touching a room some other
// client now uses. The switch to kClosing makes a second call a no-op, so `waiting_` is never
// decremented twice.
void Server::LeaveRoom(Conn& c) {
  if (c.state != Conn::State::kWaiting) return;
  auto it = rooms_.find(c.room);
  if (it != rooms_.end() && it->second.waiting == &c) {
    it->second.waiting = nullptr;
    Release(it->second);
    if (!it->second.active) rooms_.erase(it);
  }
  --waiting_;
  c.state = Conn::State::kClosing;
}

void Server::Hold(Room& room, const std::string& source) {
  room.held_by = source;
  ++rooms_by_source_[source];
}

// Erasing at zero keeps the map from growing with every source ever seen.
void Server::Release(Room& room) {
  if (room.held_by.empty()) return;
  auto it = rooms_by_source_.find(room.held_by);
  if (it != rooms_by_source_.end() && --it->second == 0) rooms_by_source_.erase(it);
  room.held_by.clear();
}

// Refuse and Drop only mark entries, so iterating `conns_` while calling them is sound. A
// keep-alive is sent only while waiting and only when no output is pending, so it never splits a
// frame. The next keep-alive time advances even when this one is skipped.
void Server::OnTimers() {
  auto now = base::Clock::now();
  if (accept_paused_ && now >= accept_paused_until_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    accept_paused_ = false;
  }
  for (auto& [id, cp] : conns_) {
    Conn& c = *cp;
    if (c.dead) continue;
    if (now >= c.deadline) {
      switch (c.state) {
        case Conn::State::kAwaitRoom:
        case Conn::State::kAwaitAuth:
          Refuse(c, "timed out waiting for the room");
          break;
        case Conn::State::kWaiting:
          Refuse(c, base::Format("no peer joined within %v", options_.pair_timeout));
          break;
        case Conn::State::kClosing:
          Drop(c, "");
          break;
      }
      continue;
    }
    if (c.state == Conn::State::kWaiting && now >= c.next_keepalive) {
      c.next_keepalive = now + options_.keepalive_interval;
      // Only between frames: never in the middle of unsent output.
      if (c.out.empty()) {
        c.out.push_back(static_cast<char>(relay::kKeepAliveByte));
        Flush(c);
      }
    }
  }
}

// Takes the earliest of one second from now, the accept resume time and each live client's
// deadline and next keep-alive. Ceil keeps the wake-up from coming early and spinning: a deadline
// 2.3 ms away gives 3. Past deadlines give 0.
int Server::NextTimeoutMs() const {
  auto now = base::Clock::now();
  auto next = now + std::chrono::seconds(1);
  if (accept_paused_) next = std::min(next, accept_paused_until_);
  for (const auto& [id, c] : conns_) {
    if (c->dead) continue;
    next = std::min(next, c->deadline);
    if (c->state == Conn::State::kWaiting) next = std::min(next, c->next_keepalive);
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<int64_t>(ms, 0));
}

// The event is reset before the list is swapped, so an end queued after the swap sets it again and
// is not missed. Each end clears `active`, gives back a same-source hold, and erases the room when
// no client waits in it.
void Server::TakeEndedPairs() {
  pair_ended_.Reset();
  std::vector<PairEnd> ended;
  {
    std::lock_guard lock(ended_mu_);
    ended.swap(ended_);
  }
  for (auto& e : ended) {
    --active_pairs_;
    auto it = rooms_.find(e.room);
    if (it != rooms_.end()) {
      it->second.active = false;
      Release(it->second);
      if (it->second.waiting == nullptr) rooms_.erase(it);
    }
    if (e.error.empty()) {
      Log(base::Format("[%s] closed, %d bytes forwarded", Short(e.room), e.bytes));
    } else {
      Log(base::Format("[%s] aborted after %d bytes: %s", Short(e.room), e.bytes, e.error));
    }
  }
}

}  // namespace quorvale::relayserver
