// A small HTTP/1.1 client (http and https) whose time limit covers the whole
// exchange: connecting, sending, the answer's headers and the reading of its
// body. Redirects are not followed; a 3xx answer is returned as it is.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace quorvale::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http://host[:port][/path][?query], or https://...
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// "GET" -> "Get": how error texts name a request's method.
std::string MethodWord(const std::string& method);

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Answers with a larger body than this fail: the body comes from the network.
  static constexpr size_t kDefaultMaxBodyBytes = 8 << 20;

  explicit HttpClient(base::Duration timeout, size_t maxBodyBytes = kDefaultMaxBodyBytes)
      : timeout_(timeout), max_body_bytes_(maxBodyBytes) {}

  // Any status is a response; only a failed exchange is an error:
  // "Get \"url\": cause" (the time limit gives a cause that Is
  // ErrDeadlineExceeded, the end of `ctx` its own error).
  base::Result<HttpResponse> Do(const HttpRequest& request,
                                const base::ContextPtr& ctx = base::Background()) const;

  base::Result<HttpResponse> Get(const std::string& url,
                                 const base::ContextPtr& ctx = base::Background()) const;
  base::Result<HttpResponse> Post(const std::string& url, const std::string& contentType,
                                  std::string body,
                                  const base::ContextPtr& ctx = base::Background()) const;

 private:
  base::Duration timeout_;
  size_t max_body_bytes_;
};

// The parts of an http or https URL.
struct HttpURL {
  bool https = false;
  std::string host;  // without brackets for IPv6
  int port = 0;
  std::string target;  // path and query, at least "/"
};
base::Result<HttpURL> ParseHttpURL(const std::string& url);

}  // namespace quorvale::net
