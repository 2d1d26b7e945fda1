#include "discovery/http_server.h"

#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/event.h"
#include "base/format.h"
#include "base/wait.h"
#include "discovery/task_pool.h"
#include "net/address.h"
#include "net/tcp.h"

namespace quorvale::discovery {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a connection waiting for its next request looks whether others
// wait for a worker.
constexpr milliseconds kYieldCheck{50};
// Pause after an accept failure that leaves the listener usable (no
// descriptors left, a connection that failed on its way in).
constexpr milliseconds kAcceptBackoff{20};

// The request parser and router of the HTTP library, fed by our own
// connections: its processing of one request on a stream is reachable from a
// derived class.
class RequestProcessor : public httplib::Server {
 public:
  // Reads one request from `stream`, routes it and writes the answer. False
  // when the connection cannot go on; `closed` is set when the client asked
  // to close it.
  bool ServeOne(httplib::Stream& stream, bool lastOne, bool& closed) {
    return process_request(stream, lastOne, closed, [](httplib::Request& req) {
      // Answers go out as they are: never compressed, never cut to ranges.
      req.headers.erase("Accept-Encoding");
      req.ranges.clear();
    });
  }
};

// One connection as the library's stream: reads through a buffer, bounded by
// the connection's deadlines and by a budget of bytes per request.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(net::TCPConn& conn, const HttpServerLimits& limits) : conn_(conn), limits_(limits) {
    splitHostPort(conn_.RemoteAddr(), remoteIP_, remotePort_);
    splitHostPort(conn_.LocalAddr(), localIP_, localPort_);
  }

  // Bytes already read and not yet consumed (a pipelined request).
  bool HasBuffered() const { return pos_ < len_; }

  // A new request starts: its read limit runs from now, its write limit from
  // its first written byte.
  void StartRequest() {
    conn_.SetReadDeadline(Steady::now() + limits_.read);
    budget_ = limits_.maxHeader + limits_.maxBody;
    writeDeadlineSet_ = false;
  }

  bool is_readable() const override { return true; }
  bool is_writable() const override { return !conn_.IsClosed(); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pos_ == len_) {
      auto got = conn_.Read(base::Bytes(reinterpret_cast<uint8_t*>(buf_), sizeof buf_));
      if (!got) return base::Is(got.error(), base::ErrEOF) ? 0 : -1;
      pos_ = 0;
      len_ = *got;
    }
    size_t n = std::min(size, len_ - pos_);
    if (n > budget_) return -1;  // a request larger than any we accept
    budget_ -= n;
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writeDeadlineSet_) {
      conn_.SetWriteDeadline(Steady::now() + limits_.write);
      writeDeadlineSet_ = true;
    }
    auto st = conn_.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(ptr), size));
    return st ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteIP_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIP_;
    port = localPort_;
  }
  socket_t socket() const override { return conn_.NativeFd(); }

 private:
  static void splitHostPort(const std::string& addr, std::string& ip, int& port) {
    auto hp = net::SplitHostPort(addr);
    if (!hp) return;
    ip = hp->first;
    port = std::atoi(hp->second.c_str());
  }

  net::TCPConn& conn_;
  const HttpServerLimits& limits_;
  std::string remoteIP_, localIP_;
  int remotePort_ = -1, localPort_ = -1;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  size_t budget_ = 0;
  bool writeDeadlineSet_ = false;
};

}  // namespace

struct HttpEndpointServer::Impl {
  HttpServerLimits limits;
  std::unique_ptr<net::TCPListener> listener;
  RequestProcessor processor;
  std::unique_ptr<TaskPool> workers;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  base::Event stopEvent;
  std::mutex shutdownMu;  // one Shutdown at a time

  mutable std::mutex connsMu;
  std::set<std::shared_ptr<net::TCPConn>> conns;

  void Route(const std::string& path, const Handler& handler) {
    auto serve = [handler](const httplib::Request& req, httplib::Response& res) {
      HttpExchange ex{req.method, net::JoinHostPort(req.remote_addr, req.remote_port), req.body};
      HttpAnswer answer = handler(ex);
      res.status = answer.status;
      if (!answer.body.empty() || !answer.contentType.empty()) {
        res.set_content(answer.body, answer.contentType.c_str());
      }
    };
    processor.Get(path, serve);
    processor.Post(path, serve);
    processor.Put(path, serve);
    processor.Patch(path, serve);
    processor.Delete(path, serve);
    processor.Options(path, serve);
  }

  void Track(const std::shared_ptr<net::TCPConn>& c) {
    std::lock_guard lock(connsMu);
    conns.insert(c);
  }
  void Forget(const std::shared_ptr<net::TCPConn>& c) {
    (void)c->Close();
    std::lock_guard lock(connsMu);
    conns.erase(c);
  }

  // Waits until the next request's first bytes are there. False when the
  // wait ended (limit, close, shutdown, or a queued connection that should
  // have this worker).
  bool AwaitRequest(net::TCPConn& conn, ConnStream& stream, milliseconds limit, bool mayYield) {
    if (stream.HasBuffered()) return true;
    const auto end = Steady::now() + limit;
    for (;;) {
      if (stopping.load()) return false;
      auto now = Steady::now();
      if (now >= end) return false;
      auto slice = mayYield ? std::min(end, now + kYieldCheck) : end;
      conn.SetReadDeadline(slice);
      auto st = conn.WaitReady(net::TCPConn::Dir::kRead, POLLIN);
      if (st) return true;
      if (!base::Is(st.error(), base::ErrTimeout)) return false;
      if (mayYield && workers->Pending() > 0) return false;
    }
  }

  void ServeConnection(const std::shared_ptr<net::TCPConn>& conn) {
    ConnStream stream(*conn, limits);
    for (bool first = true;; first = false) {
      // The first request must come within the read limit, as a whole
      // request must; later ones on a kept-alive connection within the idle
      // limit.
      if (!AwaitRequest(*conn, stream, first ? limits.read : limits.idle, !first)) break;
      stream.StartRequest();
      bool closed = false;
      if (!processor.ServeOne(stream, stopping.load(), closed) || closed || stopping.load()) break;
    }
    Forget(conn);
  }

  void AcceptLoop(const FailureLog& onFailure) {
    for (;;) {
      auto got = listener->Accept();
      if (stopping.load()) {
        if (got) (void)(*got)->Close();
        return;
      }
      if (!got) {
        if (base::Is(got.error(), net::ErrTemporaryAccept)) {
          base::WaitFirst({stopEvent.fd()}, kAcceptBackoff);
          continue;
        }
        if (onFailure) onFailure(got.error().message());
        return;
      }
      std::shared_ptr<net::TCPConn> conn = std::move(*got);
      Track(conn);
      // A connection that finds no room is closed unanswered.
      if (!workers->Post([this, conn] { ServeConnection(conn); })) Forget(conn);
    }
  }
};

HttpEndpointServer::HttpEndpointServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpEndpointServer::~HttpEndpointServer() { Shutdown(); }

base::Result<std::unique_ptr<HttpEndpointServer>> HttpEndpointServer::Listen(
    const std::string& address, Routes routes, HttpServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->processor.set_payload_max_length(limits.maxBody);
  for (const auto& [path, handler] : routes) impl->Route(path, handler);
  net::ListenOptions options;
  options.reuse_addr = true;
  auto listener = net::ListenTCP(address, options);
  if (!listener) return base::Fail(listener.error());
  impl->listener = std::move(*listener);
  return std::unique_ptr<HttpEndpointServer>(new HttpEndpointServer(std::move(impl)));
}

bool HttpEndpointServer::Serve(FailureLog onFailure) {
  Impl& s = *impl_;
  try {
    s.workers = std::make_unique<TaskPool>(s.limits.workers, s.limits.queue);
    s.acceptThread =
        std::thread([&s, onFailure = std::move(onFailure)] { s.AcceptLoop(onFailure); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void HttpEndpointServer::Shutdown() {
  Impl& s = *impl_;
  std::lock_guard once(s.shutdownMu);
  s.stopping.store(true);
  s.stopEvent.Set();
  if (s.listener) (void)s.listener->Close();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  {
    std::lock_guard lock(s.connsMu);
    for (const auto& c : s.conns) (void)c->Close();
  }
  // Queued connections are dropped (closed above); running ones end at once.
  if (s.workers) s.workers->Shutdown();
  std::lock_guard lock(s.connsMu);
  s.conns.clear();
}

int HttpEndpointServer::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

size_t HttpEndpointServer::OpenConnections() const {
  std::lock_guard lock(impl_->connsMu);
  return impl_->conns.size();
}

}  // namespace quorvale::discovery
