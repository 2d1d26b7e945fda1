// The HTTP endpoint of discovery: its start within Start, its end, and the
// info and register handlers.
#include <exception>
#include <mutex>
#include <string>

#include "discovery/failure_trace.h"
#include "discovery/local_discovery.h"
#include "net/address.h"

namespace quorvale::discovery {
namespace {

// Both handlers are reachable only at these two paths.
constexpr const char* kInfoPath = "/api/localsend/v1/info";
constexpr const char* kRegisterPath = "/api/localsend/v1/register";
constexpr const char* kJSON = "application/json";
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// The body is the word plus a newline, for example "busy\n" with status 503.
HttpAnswer PlainError(int status, const char* word) {
  return HttpAnswer{status, kPlainText, std::string(word) + "\n"};
}

// The IP of "ip:port"; empty when it cannot be read.
std::string HostOf(const std::string& remoteAddr) {
  auto hp = net::SplitHostPort(remoteAddr);
  return hp ? hp->first : std::string();
}

}  // namespace

// This holds the error of the last failed Listen, and a later successful listen clears it.
std::optional<base::Error> LocalDiscovery::GetHTTPBindError() const {
  std::lock_guard lock(httpMu_);
  return httpBindErr_;
}

void LocalDiscovery::startHTTPServer() {
  const std::string listenAddr =
      base::Format("%s:%d", options_.http.listenHost, options_.http.port);
  HttpEndpointServer::Routes routes = {
      {kInfoPath, [this](const HttpExchange& req) { return handleInfo(req); }},
      {kRegisterPath, [this](const HttpExchange& req) { return handleRegister(req); }},
  };
  auto server = HttpEndpointServer::Listen(listenAddr, std::move(routes), options_.http.server);
  // A bind failure is recorded for GetHTTPBindError, and discovery carries on over UDP.
  if (!server) {
    {
      std::lock_guard lock(httpMu_);
      httpBindErr_ = server.error();
    }
    log("[局域网] HTTP 发现服务绑定失败: %v (仍通过 UDP 工作)", server.error());
    return;
  }
  std::unique_ptr<HttpEndpointServer> own = std::move(*server);
  {
    std::lock_guard lock(httpMu_);
    httpBindErr_.reset();
    // Stopped meanwhile: Stop has already looked for a server to end.
    if (!stopping()) {
      httpServer_ = std::move(own);
      // If serving later ends with an error, the callback clears httpServerUp_ and logs the error.
      bool serving = httpServer_->Serve([this](const std::string& err) {
        httpServerUp_.store(false);
        log("[局域网] HTTP 发现服务异常退出: %v", err);
      });
      httpServerUp_.store(serving);
      if (!serving) log("[局域网] HTTP 发现服务异常退出: %v", "no thread for the server");
    }
  }
  // own is still set only when stopping was seen under the lock. That unused server is shut down
  // here, outside httpMu_.
  if (own) {
    own->Shutdown();
    return;
  }
  log("[局域网] HTTP 发现服务启动 %s", listenAddr);
}

void LocalDiscovery::stopHTTPServer() {
  std::unique_ptr<HttpEndpointServer> server;
  {
    std::lock_guard lock(httpMu_);
    // After the swap a second call finds no server. Shutdown runs only after the lock is released.
    server.swap(httpServer_);
    httpServerUp_.store(false);
  }
  if (server) server->Shutdown();
}

HttpAnswer LocalDiscovery::handleInfo(const HttpExchange& req) {
  const bool hidden = hidden_.load();
  // Every request is logged, including those then refused as busy.
  log("[HTTP] handleInfo 收到请求 (来自: %s, busy=%v)", req.remoteAddr, hidden);
  // Leaving (the goodbye is on its way) counts as hidden: an answer now
  // would bring this device back at the caller.
  if (hidden || stopping()) return PlainError(503, "busy");
  // Each request that passes the busy check also teaches this device the caller's subnet.
  learnSubnetFromRemote(req.remoteAddr);
  return HttpAnswer{200, kJSON, EncodeMulticastMessage(buildMulticastMessage(false)) + "\n"};
}

HttpAnswer LocalDiscovery::handleRegister(const HttpExchange& req) {
  // The checks run in order: wrong method gives 405, busy gives 503, and a bad body gives 400. A
  // message carrying this device's own fingerprint gets an empty 200 and nothing more.
  if (req.method != "POST") return PlainError(405, "method not allowed");
  if (hidden_.load() || stopping()) return PlainError(503, "busy");
  auto decoded = DecodeMulticastMessage(req.body);
  if (!decoded) return PlainError(400, "invalid JSON");
  MulticastMessage msg = std::move(*decoded);
  if (msg.Fingerprint == fingerprint_) return HttpAnswer{200, "", ""};

  const std::string clientIP = HostOf(req.remoteAddr);
  // The result only decides whether the discovery line is logged.
  if (processDiscoveredMessage(msg, clientIP, std::nullopt, nullptr, "HTTP-register")) {
    log("[局域网] 发现设备(HTTP): %s (配对码: %s, 来自: %s)", msg.Alias, msg.LocalCode, clientIP);
  }
  if (msg.Type == "invite") {
    if (InviteCallback onInvite = GetInviteReceivedCallback()) {
      log("[局域网] 收到邀请(HTTP): %s (来自: %s)", msg.Alias, clientIP);
      // The address the invitation came from is the likeliest to answer.
      if (!clientIP.empty() && msg.Port > 0) {
        msg.Addresses.insert(msg.Addresses.begin(),
                             base::Format("tcp://%s:%d", clientIP, msg.Port));
      }
      // If the callback throws, the failure is logged and the request still gets the 200 answer.
      try {
        onInvite(msg);
      } catch (...) {
        log("[局域网] 邀请回调 panic: %s", DescribeFailure(std::current_exception()));
      }
    }
  }
  return HttpAnswer{200, kJSON, EncodeMulticastMessage(buildMulticastMessage(false)) + "\n"};
}

}  // namespace quorvale::discovery
