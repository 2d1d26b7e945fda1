// One progress report of a connection attempt or session phase, passed by
// value to status callbacks.
#pragma once

#include <functional>
#include <string>

namespace quorvale::transfer {

struct ConnectionStatus {
  std::string Phase;
  std::string Address;
  int Index = 0;
  int Total = 0;
  bool Success = false;
  std::string Error;
  std::string FinalMode;
  std::string LocalIP;
  std::string LocalHost;
  std::string RemoteIP;
  std::string RemoteHost;
};

// Every Phase value the system emits.
inline constexpr const char* kPhaseDirect = "direct";
inline constexpr const char* kPhaseRelay = "relay";
inline constexpr const char* kPhaseRelayRegistered = "relay_registered";
inline constexpr const char* kPhaseRelayPaired = "relay_paired";
inline constexpr const char* kPhaseRelayTimeout = "relay_timeout";
inline constexpr const char* kPhaseRelayFail = "relay_fail";
inline constexpr const char* kPhaseDone = "done";
inline constexpr const char* kPhaseReceivingManifest = "receiving_manifest";
inline constexpr const char* kPhaseCheckingFiles = "checking_files";
inline constexpr const char* kPhaseCheckedFiles = "checked_files";

// May be called from several threads at once.
using ConnectionStatusCallback = std::function<void(ConnectionStatus)>;

}  // namespace quorvale::transfer
