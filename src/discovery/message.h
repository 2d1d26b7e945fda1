// The one body of every discovery channel: multicast announcement, unicast
// reply, HTTP register request and answer, info answer, invitation, goodbye.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvale::discovery {

struct MulticastMessage {
  std::string Alias;
  std::string Version;
  std::string DeviceModel;
  std::string DeviceType;
  std::string Fingerprint;
  int Port = 0;
  std::string Protocol;
  bool Download = false;
  bool Announce = false;
  std::string Type;
  std::string LocalCode;
  std::vector<std::string> Addresses;
  int64_t TotalFiles = 0;
  int64_t TotalSize = 0;
  bool Busy = false;
};

// JSON with the keys in their fixed order; "alias" and "fingerprint" always
// written, every other key left out when empty, zero or false.
std::string EncodeMulticastMessage(const MulticastMessage& m);
// Reads a JSON object; unknown keys are ignored and keys match whatever
// their case. Fails on anything that is not such an object.
base::Result<MulticastMessage> DecodeMulticastMessage(std::string_view json);

}  // namespace quorvale::discovery
