// Printf-style formatting with the verbs our message texts are written in:
//   %v  plain value (errors as their message, durations as 1.5s, lists as [a b])
//   %s %d %x %X %o %c %t %f %g %e %q %w %%, flags - + 0 space #, width, .precision
// Texts can therefore be copied into the code exactly as they are specified.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvale::base {

struct DurationArg {
  Duration value;
};

// One argument of Format, converted from the caller's type.
class FormatArg {
 public:
  using List = std::vector<std::string>;
  using Value = std::variant<int64_t, uint64_t, double, bool, std::string, Error, DurationArg, List>;

  template <std::signed_integral T>
  FormatArg(T v) : value_(static_cast<int64_t>(v)) {}  // NOLINT(runtime/explicit)
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : value_(static_cast<uint64_t>(v)) {}  // NOLINT
  FormatArg(bool v) : value_(v) {}                      // NOLINT
  FormatArg(double v) : value_(v) {}                    // NOLINT
  FormatArg(float v) : value_(static_cast<double>(v)) {}  // NOLINT
  FormatArg(const char* v) : value_(std::string(v ? v : "")) {}  // NOLINT
  FormatArg(std::string_view v) : value_(std::string(v)) {}      // NOLINT
  FormatArg(const std::string& v) : value_(v) {}                 // NOLINT
  FormatArg(const Error& v) : value_(v) {}                       // NOLINT
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : value_(DurationArg{std::chrono::duration_cast<Duration>(d)}) {}
  template <class T>
  FormatArg(const std::vector<T>& list) : value_(ToList(list)) {}  // NOLINT

  const Value& value() const { return value_; }

 private:
  template <class T>
  static List ToList(const std::vector<T>& list);
  Value value_;
};

// Formats `args` into `format`. When `wrapped` is given, it receives the
// first error passed to a %w verb (or stays null).
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       const Error** wrapped = nullptr);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return FormatArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// An error with a formatted message; an error given to %w becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  const Error* wrapped = nullptr;
  std::string text = FormatArgs(format, std::span<const FormatArg>(list, sizeof...(Args)), &wrapped);
  if (wrapped != nullptr) return Error::WithCause(std::move(text), *wrapped);
  return Error(std::move(text));
}

// Go-style quoting of a text: double quotes, backslash escapes, \x for bytes
// that are not valid UTF-8, \u for non-printable code points.
std::string Quote(std::string_view text);

template <class T>
FormatArg::List FormatArg::ToList(const std::vector<T>& list) {
  List out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(Format("%v", item));
  return out;
}

}  // namespace quorvale::base
