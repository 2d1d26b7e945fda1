/*
 * Turns a certificate's DER bytes into a device ID by SHA-256. The ID is rendered as base-32 text
 * with a check character after each 13-character group and a dash every 7 characters. Short
 * returns the first piece.
 */
#include "protocol/device_id.h"

#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

namespace quorvale::protocol {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kGroupChars = 13;  // base-32 characters per check character
constexpr size_t kPieceChars = 7;   // characters between dashes

// RFC 4648 base 32 without padding.
std::string Base32(std::span<const uint8_t> data) {
  // The reserve is the ceiling of bits/5. Example: the byte 0x08 gives 00001 → 'B', then the
  // leftover 000 padded to 00000 → 'A', so the output is "BA".
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

}  // namespace

char luhn32(std::string_view text) {
  int factor = 1;
  int sum = 0;
  // Working from the right, factors alternate 1, 2. Each product adds its base-32 digit sum, and
  // characters outside the alphabet are skipped. Example "BC": C is 2×1=2, B is 1×2=2, sum 4,
  // check kAlphabet[28] = '4'.
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const size_t code = kAlphabet.find(*it);
    if (code == std::string_view::npos) continue;
    const int addend = factor * static_cast<int>(code);
    sum += addend / 32 + addend % 32;
    factor = 3 - factor;
  }
  return kAlphabet[(32 - sum % 32) % 32];
}

DeviceID DeviceID::FromDER(std::span<const uint8_t> der) {
  std::array<uint8_t, kSize> digest{};
  SHA256(der.data(), der.size(), digest.data());
  return DeviceID(digest);
}

std::string DeviceID::String() const {
  const std::string plain = Base32(bytes_);  // 52 characters
  std::string checked;
  checked.reserve(56);
  // The 52 characters form 4 groups of 13. Each group plus its check character gives 56
  // characters, which are then split into 8 pieces of 7 joined by 7 dashes, 63 characters in all.
  for (size_t i = 0; i < plain.size(); i += kGroupChars) {
    const std::string_view group = std::string_view(plain).substr(i, kGroupChars);
    checked.append(group);
    checked.push_back(luhn32(group));
  }
  std::string out;
  out.reserve(63);
  for (size_t i = 0; i < checked.size(); i += kPieceChars) {
    if (i > 0) out.push_back('-');
    out.append(checked, i, kPieceChars);
  }
  return out;
}

std::string DeviceID::Short() const {
  std::string s = String();
  if (s.size() > kPieceChars) s.resize(kPieceChars);
  return s;
}

bool DeviceID::IsEmpty() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

base::Result<DeviceID> DeviceIDFromCert(const crypto::Certificate& cert) {
  // An empty DER fails here; any other DER is hashed.
  if (cert.der.empty()) return base::Fail("no certificate");
  return DeviceID::FromDER(cert.der);
}

}  // namespace quorvale::protocol
