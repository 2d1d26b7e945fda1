#include "base/time.h"

#include <cstdint>

namespace quorvale::base {
namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when the fraction is zero) in front of `tail`; returns v / 10^prec.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string s;
  if (u < 1'000'000'000ULL) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      s = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      s = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      s = "ms";
    }
    u = PrependFraction(s, u, prec);
    s.insert(0, std::to_string(u));
  } else {
    s = "s";
    u = PrependFraction(s, u, 9);
    s.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      s.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) s.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) s.insert(0, "-");
  return s;
}

}  // namespace quorvale::base
