// Sizes as people read them: "512 B", "1.50 KB", "3.25 MB", "1.00 GB".
#pragma once

#include <cstdint>
#include <string>

namespace quorvale::base {

// Binary units with two decimals; below 1024 (zero and negative included)
// the plain byte count.
std::string formatSize(int64_t bytes);

}  // namespace quorvale::base
