/*
 * Names a room by hashing the pairing code with SHA-256 and hex-encoding the first 16 digest
 * bytes, high nibble first, so a byte 0x3a becomes "3a".
 */
#include "relay/room.h"

#include <openssl/sha.h>

namespace quorvale::relay {

std::string RoomName(std::string_view code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace quorvale::relay
