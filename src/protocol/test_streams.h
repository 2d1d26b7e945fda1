// In-memory streams for the protocol tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"

namespace quorvale::protocol::testing {

// Serves `data`, at most `max_chunk` bytes per Read, then ErrEOF. Records the
// largest buffer a caller offered, which shows how much it allocated.
class MemReader : public base::Reader {
 public:
  explicit MemReader(std::vector<uint8_t> data, size_t max_chunk = SIZE_MAX)
      : data_(std::move(data)), max_chunk_(max_chunk) {}

  base::Result<size_t> Read(base::Bytes buf) override {
    largest_request_ = std::max(largest_request_, buf.size());
    if (buf.empty()) return size_t{0};
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF);
    const size_t n = std::min({buf.size(), data_.size() - pos_, max_chunk_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

  size_t remaining() const { return data_.size() - pos_; }
  size_t largest_request() const { return largest_request_; }

 private:
  std::vector<uint8_t> data_;
  size_t max_chunk_;
  size_t pos_ = 0;
  size_t largest_request_ = 0;
};

// Keeps every Write call apart, so tests can check how many were made.
class MemWriter : public base::Writer {
 public:
  base::Result<size_t> Write(base::ConstBytes buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<std::vector<uint8_t>> writes;
};

inline std::string Hex(base::ConstBytes b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

// Hex text to bytes; spaces are ignored so layouts can be grouped by field.
inline std::vector<uint8_t> Unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quorvale::protocol::testing
