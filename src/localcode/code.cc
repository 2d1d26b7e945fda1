#include "localcode/code.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quorvale::localcode {

namespace {

constexpr uint32_t kCodes = 1000000;
// Largest multiple of kCodes that fits in 32 bits: values at or above it are
// drawn again so that the remainder is uniform.
constexpr uint32_t kLimit = 4294000000u;
constexpr int kMaxDraws = 64;  // a sound source fails this with p < 1e-150

bool OpenSslRandom(uint8_t* buf, size_t len) { return RAND_bytes(buf, static_cast<int>(len)) == 1; }

bool KernelRandom(uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

base::Result<std::string> GenerateFrom(const RandomSource& random) {
  for (int i = 0; i < kMaxDraws; ++i) {
    uint8_t b[4] = {};
    if (!random(b, sizeof b)) return base::Fail("no random bytes for the pairing code");
    const uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    if (v >= kLimit) continue;
    char code[8];
    std::snprintf(code, sizeof code, "%06u", v % kCodes);
    return std::string(code);
  }
  return base::Fail("random source keeps giving out-of-range values");
}

std::string Generate() {
  if (auto code = GenerateFrom(OpenSslRandom)) return *code;
  if (auto code = GenerateFrom(KernelRandom)) return *code;
  // A predictable code would let anyone nearby take the transfer.
  std::fputs("quorvale: no cryptographic random source for the pairing code\n", stderr);
  std::abort();
}

}  // namespace quorvale::localcode
