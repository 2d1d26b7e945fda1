// One entry of the device table.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/udp.h"

namespace quorvale::discovery {

struct DiscoveredDevice {
  std::array<uint8_t, 32> DeviceID{};
  std::vector<std::string> Addresses;
  std::string LocalCode;
  std::chrono::system_clock::time_point LastSeen{};
  std::string Alias;
  int64_t TotalFiles = 0;
  int64_t TotalSize = 0;
  std::string DeviceType;
  std::string Fingerprint;
  std::string RemoteIP;  // empty: none
  std::optional<net::UdpAddress> RemoteAddr;
  std::shared_ptr<net::UdpSocket> RemoteSocket;
  // Written only under the owning table's lock.
  bool lostNotified = false;
  int probeFailCount = 0;
};

// Records are shared between the table, its pairing-code index and callers.
using DevicePtr = std::shared_ptr<DiscoveredDevice>;

// The first 32 bytes of the fingerprint text, zero-filled when shorter.
std::array<uint8_t, 32> DeviceIDFromFingerprint(std::string_view fingerprint);

// A saved table: a JSON array of objects keyed by the field names, DeviceID
// as 32 numbers; the address of arrival and the two internal fields are
// never written.
std::string EncodeDevices(const std::vector<DevicePtr>& devices);
base::Result<std::vector<DevicePtr>> DecodeDevices(std::string_view json);

}  // namespace quorvale::discovery
