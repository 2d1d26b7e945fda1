// The small HTTP server of discovery: a fixed set of routes, each answered by
// a plain function of the request, on a fixed number of worker threads.
//
// Each connection is served by one worker. The wait for a request is bounded
// (the first one by the read limit, later ones on a kept-alive connection by
// the idle limit), reading a request is bounded by the read limit and writing
// its answer by the write limit. A kept-alive connection that waits for its
// next request gives its worker up at once when other connections are
// queued, and connections beyond the queue's room are closed unanswered: a
// handful of slow or idle clients cannot take the server away from the
// others, and memory and threads stay bounded. Shutdown ends every
// connection at once (a handler that is running is waited for).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvale::discovery {

// One request as a handler sees it.
struct HttpExchange {
  std::string method;      // "GET", "POST", ...
  std::string remoteAddr;  // "ip:port" of the client ("[v6]:port" for IPv6)
  std::string body;
};

// A handler's answer.
struct HttpAnswer {
  int status = 200;
  std::string contentType;  // none for an empty body
  std::string body;
};

struct HttpServerLimits {
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds idle{30000};
  size_t workers = 8;
  size_t queue = 32;  // accepted connections waiting for a worker
  size_t maxBody = 64 * 1024;
  size_t maxHeader = 16 * 1024;  // request line and headers
};

class HttpEndpointServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpExchange&)>;
  // path -> handler; every method reaches the handler.
  using Routes = std::vector<std::pair<std::string, Handler>>;
  // Called with "%v" of an accept failure that ended serving.
  using FailureLog = std::function<void(const std::string& error)>;

  // Listens on `address` ("host:port", an empty host: every address) with
  // address reuse; serving starts with Serve.
  static base::Result<std::unique_ptr<HttpEndpointServer>> Listen(const std::string& address,
                                                                  Routes routes,
                                                                  HttpServerLimits limits);
  ~HttpEndpointServer();
  HttpEndpointServer(const HttpEndpointServer&) = delete;
  HttpEndpointServer& operator=(const HttpEndpointServer&) = delete;

  // Starts the accept thread and the workers; false when a thread could not
  // be made. `onFailure` hears of an accept failure that ended serving
  // (never of Shutdown).
  bool Serve(FailureLog onFailure);
  // Stops accepting, ends every connection and waits for the server's
  // threads. Idempotent; safe from any thread but the server's own.
  void Shutdown();

  // The bound port (the chosen one when 0 was asked for).
  int Port() const;
  // Connections being served or waiting for a worker (tests).
  size_t OpenConnections() const;

 private:
  struct Impl;
  explicit HttpEndpointServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvale::discovery
