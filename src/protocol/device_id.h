// DeviceID: the SHA-256 digest of a device certificate's DER encoding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/certificate.h"

namespace quorvale::protocol {

class DeviceID {
 public:
  static constexpr size_t kSize = 32;

  DeviceID() = default;  // all zero: no identity
  explicit DeviceID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  // SHA-256 of `der`.
  static DeviceID FromDER(std::span<const uint8_t> der);

  // Eight dash-separated groups of seven base-32 characters with check characters.
  std::string String() const;
  // The first group of String().
  std::string Short() const;
  std::vector<uint8_t> Bytes() const { return {bytes_.begin(), bytes_.end()}; }
  const std::array<uint8_t, kSize>& raw() const { return bytes_; }
  bool IsEmpty() const;
  bool Equal(const DeviceID& other) const { return bytes_ == other.bytes_; }
  bool operator==(const DeviceID& other) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// The check character of a group of base-32 characters (characters outside
// the alphabet are passed over).
char luhn32(std::string_view text);

// The DeviceID of a certificate; "no certificate" when it has none.
base::Result<DeviceID> DeviceIDFromCert(const crypto::Certificate& cert);

}  // namespace quorvale::protocol
