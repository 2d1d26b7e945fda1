// A bare HTTP/1.1 exchange over one TCP connection, for the requests of a
// scan: one limit covers connecting, sending and reading the whole answer,
// every wait is a poll ended by the limit or the context, and no thread is
// made per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace quorvale::discovery {

struct PlainHTTPAnswer {
  int status = 0;
  std::string body;
};

// Sends `method` `path` to host:port (with `body` as "application/json" when
// not empty) and reads the answer until the peer closes or its declared
// length is in. Answers larger than `maxBody` fail.
base::Result<PlainHTTPAnswer> PlainHTTPRequest(const base::ContextPtr& ctx, const std::string& host,
                                               int port, const std::string& method,
                                               const std::string& path, const std::string& body,
                                               std::chrono::milliseconds limit,
                                               size_t maxBody = 64 * 1024);

// The body of a chunked answer; nullopt when the framing is broken or not
// complete yet.
std::optional<std::string> DecodeChunked(std::string_view data);

}  // namespace quorvale::discovery
