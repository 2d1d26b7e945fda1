#include "net/http_client.h"

#include <httplib.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <system_error>
#include <thread>

#include "base/event.h"
#include "base/format.h"
#include "base/wait.h"

namespace quorvale::net {

std::string MethodWord(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

namespace {

std::string ErrorText(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "could not establish connection";
    case httplib::Error::Read:
      return "failed to read connection";
    case httplib::Error::Write:
      return "failed to write connection";
    case httplib::Error::SSLConnection:
      return "tls handshake failed";
    case httplib::Error::SSLServerVerification:
      return "tls: server certificate verification failed";
    default:
      break;
  }
  std::string s = httplib::to_string(error);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

const base::Error& TimeoutError() {
  static const base::Error err = base::Error::WithCause(
      "context deadline exceeded (Client.Timeout exceeded)", base::ErrDeadlineExceeded);
  return err;
}

// Ends the exchange from outside when the time limit passes or the context
// ends: httplib's own timeouts apply per socket operation only.
class Watchdog {
 public:
  // Fails when its event or its thread cannot be had (descriptors or
  // threads ran out); the exchange must not run unguarded.
  base::Status Start(httplib::ClientImpl& client, base::Duration timeout, base::ContextPtr ctx) {
    if (auto st = done_.status(); !st) return st;
    try {
      thread_ = std::thread([this, &client, timeout, ctx = std::move(ctx)] {
        int first = base::WaitFirst({done_.fd(), ctx->fd()}, timeout);
        if (first == 0) return;
        if (first == 1) {
          canceled_ = ctx->Err();
        } else {
          timed_out_ = true;
        }
        fired_ = true;
        // stop() only cuts a socket that exists; repeat it until the
        // request returns, in case it was still connecting.
        do {
          client.stop();
        } while (base::WaitFirst({done_.fd()}, std::chrono::milliseconds(5)) != 0);
      });
    } catch (const std::system_error& e) {
      return base::Fail(base::ErrnoError("start watchdog", e.code().value()));
    }
    return base::Ok();
  }

  ~Watchdog() { Finish(); }

  void Finish() {
    done_.Set();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_; }
  bool timed_out() const { return timed_out_; }
  const std::optional<base::Error>& canceled() const { return canceled_; }

 private:
  base::Event done_;
  std::atomic<bool> fired_{false};
  bool timed_out_ = false;  // read after join
  std::optional<base::Error> canceled_;
  std::thread thread_;
};

// httplib writes to its socket without MSG_NOSIGNAL: a peer that goes away
// while a request is written would raise SIGPIPE and end the process. The
// signal goes to the writing thread, so it is blocked here for the exchange
// and a pending one is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec zero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

base::Result<HttpURL> ParseHttpURL(const std::string& url) {
  auto bad = [&](const std::string& why) {
    return base::Fail(base::Errorf("parse %q: %s", url, why));
  };
  HttpURL out;
  std::string_view rest = url;
  if (rest.rfind("http://", 0) == 0) {
    rest.remove_prefix(7);
  } else if (rest.rfind("https://", 0) == 0) {
    out.https = true;
    rest.remove_prefix(8);
  } else {
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos) return bad("missing protocol scheme");
    return base::Fail(base::Errorf("unsupported protocol scheme %q", rest.substr(0, colon)));
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  out.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  if (authority.find('@') != std::string_view::npos)
    return bad("user information is not supported");

  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("invalid port after host");
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return bad("missing host");
  out.port = out.https ? 443 : 80;
  if (!port_text.empty()) {
    int port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 1 || port > 65535)
      return bad(base::Format("invalid port %q", port_text));
    out.port = port;
  }
  return out;
}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& request,
                                          const base::ContextPtr& ctx) const {
  const std::string word = MethodWord(request.method);
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("%s %q: %w", word, request.url, cause));
  };
  auto url = ParseHttpURL(request.url);
  if (!url) return fail(url.error());
  if (auto err = ctx->Err()) return fail(*err);

  std::unique_ptr<httplib::ClientImpl> client;
  if (url->https) {
    client = std::make_unique<httplib::SSLClient>(url->host, url->port);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url->host, url->port);
  }
  // The watchdog below enforces the limit over the whole exchange; httplib's
  // read and write timeouts are only a backstop, set later so they never win.
  // The watchdog cannot cut a connect under way (httplib holds its socket
  // lock while connecting, and stop() waits for it), so the connect gets the
  // whole limit as its own: a silent address costs the limit, not a second
  // more.
  const base::Duration backstop = timeout_ + std::chrono::seconds(1);
  client->set_connection_timeout(timeout_);
  client->set_read_timeout(backstop);
  client->set_write_timeout(backstop);
  client->set_keep_alive(false);
  client->set_follow_location(false);

  httplib::Request req;
  req.method = request.method;
  req.path = url->target;
  req.body = request.body;
  for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
  std::string body;
  bool too_large = false;
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (body.size() + size > max_body_bytes_) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const base::TimePoint deadline = base::Clock::now() + timeout_;
  bool ok;
  {
    SigpipeGuard no_sigpipe;
    Watchdog dog;
    if (auto st = dog.Start(*client, timeout_, ctx); !st) return fail(st.error());
    ok = client->send(req, res, error);
    dog.Finish();
    if (dog.fired()) {
      if (dog.canceled()) return fail(*dog.canceled());
      return fail(TimeoutError());
    }
  }
  if (too_large) return fail(base::Errorf("response body larger than %d bytes", max_body_bytes_));
  // A failure at or after the limit is the limit's doing.
  if (!ok && base::Clock::now() >= deadline) return fail(TimeoutError());
  if (!ok) return fail(base::Error(ErrorText(error)));
  return HttpResponse{res.status, std::move(body)};
}

base::Result<HttpResponse> HttpClient::Get(const std::string& url,
                                           const base::ContextPtr& ctx) const {
  return Do(HttpRequest{"GET", url, {}, {}}, ctx);
}

base::Result<HttpResponse> HttpClient::Post(const std::string& url, const std::string& contentType,
                                            std::string body, const base::ContextPtr& ctx) const {
  return Do(HttpRequest{"POST", url, {{"Content-Type", contentType}}, std::move(body)}, ctx);
}

}  // namespace quorvale::net
