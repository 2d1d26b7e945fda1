// The six-digit pairing code a sender shows and a receiver types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace quorvale::localcode {

// Fills the buffer with random bytes; false when it could not.
using RandomSource = std::function<bool(uint8_t* buf, size_t len)>;

// A new code from the system's cryptographic random source: six decimal
// digits, zero-padded, every value 000000-999999 equally likely.
std::string Generate();

// The same from `random`; fails when the source fails.
base::Result<std::string> GenerateFrom(const RandomSource& random);

}  // namespace quorvale::localcode
