/*
 * Performs one HTTP/1.1 request over a freshly dialed TCP connection and frames the answer itself.
 * The request is written in a wait-then-write loop. The answer is read into one growing buffer,
 * and ParseHead is retried after each read until the blank line ending the head is in. The bytes
 * after the head are then framed as chunked through DecodeChunked, by Content-Length, or until the
 * peer closes. One timeout context bounds dialing, every wait and both socket deadlines.
 */
#include "discovery/plain_http.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/format.h"
#include "net/address.h"
#include "net/http_client.h"
#include "net/tcp.h"

namespace quorvale::discovery {
namespace {

// Going through unsigned char keeps bytes above 127 out of the negative range, where tolower is
// undefined.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// What ParseHead keeps of a head. An empty length with chunked unset makes the reader take the
// body as everything up to the peer's close.
struct Head {
  int status = 0;
  std::optional<size_t> length;
  bool chunked = false;
  size_t size = 0;  // bytes of the head with its blank line
};

// The parsed head once the blank line is in; nullopt before; an error for a
// head that is not HTTP.
base::Result<std::optional<Head>> ParseHead(std::string_view data) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::optional<Head>();
  Head h;
  // size counts the four bytes of the blank line, so the body starts at data.substr(size); a head
  // ending at offset 17 gives size 21.
  h.size = end + 4;
  std::string_view lines = data.substr(0, end);
  const size_t first = lines.find("\r\n");
  std::string_view status = lines.substr(0, first);
  if (!status.starts_with("HTTP/1.") || status.size() < 12) {
    return base::Fail("malformed HTTP response");
  }
  // The status code is read from offsets 9 to 11, just after "HTTP/1.x ". The call fails only when
  // offset 9 holds no digit.
  auto [p, ec] = std::from_chars(status.data() + 9, status.data() + 12, h.status);
  if (ec != std::errc()) return base::Fail("malformed HTTP status");
  std::string_view rest = first == std::string_view::npos ? "" : lines.substr(first + 2);
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    // Header names are compared lower-cased, so "content-length" matches too. A later
    // Content-Length overwrites an earlier one.
    if (name == "content-length") {
      size_t n = 0;
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (e != std::errc()) return base::Fail("malformed Content-Length");
      h.length = n;
    } else if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
      h.chunked = true;
    }
  }
  return std::optional<Head>(h);
}

}  // namespace

// Walks the body chunk by chunk: read the hex size line, drop any extension after ';', copy n
// bytes, then skip the CRLF after them. "3\r\nabc\r\n0\r\n" yields "abc". A size line or data
// still arriving gives nullopt, so the caller reads more.
std::optional<std::string> DecodeChunked(std::string_view data) {
  std::string out;
  for (;;) {
    const size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view sizeText = data.substr(0, eol);
    if (size_t semi = sizeText.find(';'); semi != std::string_view::npos) {
      sizeText = sizeText.substr(0, semi);
    }
    sizeText = Trim(sizeText);
    size_t n = 0;
    auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), n, 16);
    if (ec != std::errc() || p != sizeText.data() + sizeText.size()) return std::nullopt;
    data.remove_prefix(eol + 2);
    // The zero chunk ends the body as soon as its size line is in; trailers and the final CRLF are
    // not awaited.
    if (n == 0) return out;  // trailers are not needed
    if (data.size() < n + 2) return std::nullopt;
    out.append(data.substr(0, n));
    data.remove_prefix(n + 2);
  }
}

base::Result<PlainHTTPAnswer> PlainHTTPRequest(const base::ContextPtr& ctx, const std::string& host,
                                               int port, const std::string& method,
                                               const std::string& path, const std::string& body,
                                               std::chrono::milliseconds limit, size_t maxBody) {
  // reqCtx ends at limit or when ctx ends. CancelAtEnd calls cancel on every return path.
  auto [reqCtx, cancel] = base::WithTimeout(ctx, limit);
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancel};
  const std::string address = net::JoinHostPort(host, port);
  auto fail = [&](const base::Error& cause) {
    return base::Fail(
        base::Errorf("%s \"http://%s%s\": %w", net::MethodWord(method), address, path, cause));
  };

  net::DialOptions dial;
  dial.timeout = limit;
  auto conn = net::DialTCP(reqCtx, address, dial);
  if (!conn) return fail(conn.error());
  const base::TimePoint deadline = base::Clock::now() + limit;
  (*conn)->SetReadDeadline(reqCtx->Deadline().value_or(deadline));
  (*conn)->SetWriteDeadline(reqCtx->Deadline().value_or(deadline));

  std::string request =
      base::Format("%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n", method, path, address);
  if (!body.empty() || method == "POST") {
    request +=
        base::Format("Content-Type: application/json\r\nContent-Length: %d\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  // Write may accept only part of the buffer, so each pass waits for writability and resumes at
  // sent.
  for (size_t sent = 0; sent < request.size();) {
    if (auto ready = (*conn)->WaitReady(net::TCPConn::Dir::kWrite, POLLOUT, reqCtx); !ready) {
      return fail(ready.error());
    }
    auto n = (*conn)->Write(base::ConstBytes(
        reinterpret_cast<const uint8_t*>(request.data()) + sent, request.size() - sent));
    if (!n) return fail(n.error());
    sent += *n;
  }

  std::string data;
  std::optional<Head> head;
  char buf[4096];
  for (;;) {
    if (auto ready = (*conn)->WaitReady(net::TCPConn::Dir::kRead, POLLIN, reqCtx); !ready) {
      return fail(ready.error());
    }
    auto n = (*conn)->Read(base::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    // EOF is not a failure by itself. The bytes already buffered are still framed below, and each
    // framing decides whether the close came too early.
    const bool eof = !n && n.error().Is(base::ErrEOF);
    if (!n && !eof) return fail(n.error());
    if (n) data.append(buf, *n);
    // The cap allows 16 KiB beyond maxBody for the head and is checked on the raw buffer. With the
    // default 64 KiB, a response past 81920 bytes fails.
    if (data.size() > maxBody + 16 * 1024) {
      return fail(base::Errorf("response larger than %d bytes", maxBody));
    }
    if (!head) {
      auto parsed = ParseHead(data);
      if (!parsed) return fail(parsed.error());
      head = *parsed;
      if (!head && eof) return fail(base::Error("unexpected EOF"));
      if (!head) continue;
    }
    std::string_view content = std::string_view(data).substr(head->size);
    // Chunked framing is used even when a Content-Length is also present.
    if (head->chunked) {
      if (auto decoded = DecodeChunked(content)) return PlainHTTPAnswer{head->status, *decoded};
      if (eof) return fail(base::Error("unexpected EOF"));
      continue;
    }
    // Bytes past the declared length are dropped: "hello" with Content-Length 2 yields "he".
    if (head->length && content.size() >= *head->length) {
      return PlainHTTPAnswer{head->status, std::string(content.substr(0, *head->length))};
    }
    if (eof) {
      if (head->length) return fail(base::Error("unexpected EOF"));
      return PlainHTTPAnswer{head->status, std::string(content)};
    }
  }
}

}  // namespace quorvale::discovery
