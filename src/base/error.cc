/*
 * Errors share an immutable Rep through a shared pointer, so copies keep one identity. Is walks
 * the cause chain comparing Rep pointers rather than text. Wrap and ErrnoError build "prefix:
 * cause" messages, and ErrnoError attaches a sentinel cause for four errno values so callers can
 * test them with Is.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quorvale::base {

Error::Error(std::string message)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr})) {}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  // The const cast is allowed because e was just created and its Rep is not yet shared.
  std::const_pointer_cast<Rep>(e.rep_)->cause = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(const Error& target) const {
  // Wrap("read", ErrEOF).Is(ErrEOF) is true because the cause is a copy sharing ErrEOF's Rep. A
  // separate Error("EOF") never matches.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error::WithCause(std::move(msg), cause);
}

std::string ErrnoText(int errnum) {
  switch (errnum) {
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    case ECONNREFUSED: return "connection refused";
    case ETIMEDOUT: return "connection timed out";
    case ENOENT: return "no such file or directory";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    case EEXIST: return "file exists";
    case ENOSPC: return "no space left on device";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EINVAL: return "invalid argument";
    default: {
      // strerror texts start with a capital; the rest of the system prints
      // lower-case causes.
      std::string s = std::strerror(errnum);
      // Only the first letter is lowered, and only when the second is not a capital, so a text
      // starting with two capitals is kept as is.
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return s;
    }
  }
}

Error ErrnoError(std::string_view op, int errnum) {
  const Error* sentinel = nullptr;
  switch (errnum) {
    case ECONNRESET: sentinel = &ErrConnReset; break;
    case EPIPE: sentinel = &ErrBrokenPipe; break;
    case ECONNREFUSED: sentinel = &ErrConnRefused; break;
    case ENOENT: sentinel = &ErrNotExist; break;
    default: break;
  }
  // Every errno gets text, but only the four above get a sentinel; ETIMEDOUT, for example, becomes
  // a plain error.
  std::string text = op.empty() ? ErrnoText(errnum) : std::string(op) + ": " + ErrnoText(errnum);
  if (sentinel == nullptr) return Error(std::move(text));
  // With no op, the sentinel itself is returned, so SameAs also matches. Otherwise
  // ErrnoError("connect", ECONNREFUSED) reads "connect: connection refused" and Is(ErrConnRefused)
  // is true.
  if (op.empty()) return *sentinel;
  return Error::WithCause(std::move(text), *sentinel);
}

}  // namespace quorvale::base
