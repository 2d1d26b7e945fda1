// Durations and clocks used across the code base.
#pragma once

#include <chrono>
#include <string>

namespace quorvale::base {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Compact duration text: "0s", "300ms", "1.5s", "3m0s", "1h0m0s", "2µs".
std::string FormatDuration(Duration d);

}  // namespace quorvale::base
