// Errors as values: a message, an optional wrapped cause and an identity that
// lets sentinel errors be recognised anywhere in a chain of wrapped causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvale::base {

class Error {
 public:
  // A plain error with this message and no cause.
  explicit Error(std::string message);

  // A sentinel: compare with Is(). Define each one once, e.g.
  //   inline const Error ErrEOF = Error::Sentinel("EOF");
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error whose text is `message` and whose cause is `cause`.
  static Error WithCause(std::string message, const Error& cause);

  const std::string& message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error or any cause in its chain is `target` itself
  // (identity, not text).
  bool Is(const Error& target) const;

  // Same identity (the same error value, copied).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// "prefix: cause" with the cause kept.
Error Wrap(std::string_view prefix, const Error& cause);

// Text of errno values as the network and file layers report them
// ("connection reset by peer", "broken pipe", ...).
std::string ErrnoText(int errnum);

// An error for an errno value: "op: text" (or just the text when op is
// empty), whose cause is the matching sentinel when there is one.
Error ErrnoError(std::string_view op, int errnum);

// Sentinels shared by every layer.
inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
inline const Error ErrClosed = Error::Sentinel("use of closed network connection");
inline const Error ErrTimeout = Error::Sentinel("i/o timeout");
inline const Error ErrConnReset = Error::Sentinel("connection reset by peer");
inline const Error ErrBrokenPipe = Error::Sentinel("broken pipe");
inline const Error ErrConnRefused = Error::Sentinel("connection refused");
inline const Error ErrNotExist = Error::Sentinel("no such file or directory");

}  // namespace quorvale::base
