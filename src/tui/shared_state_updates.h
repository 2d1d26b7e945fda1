// What the transfer's and discovery's callbacks write into a sharedState.
// Each function takes the state's lock for its short update and calls
// nothing outside while it holds it.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/device.h"
#include "transfer/connection_status.h"
#include "tui/model.h"

namespace quorvale::tui {

// How many log lines a callback's append keeps.
inline constexpr size_t kKeptLogLines = 20;

// Which side of a transfer reports: the texts differ.
enum class Side { kSender, kReceiver };

// Appends a line and keeps the last kKeptLogLines.
void appendLog(sharedState& s, const std::string& line);
// Appends a line without cutting the list (the invitation's messages).
void appendLogUncut(sharedState& s, const std::string& line);
void setStatus(sharedState& s, const std::string& status);
void setPeerHost(sharedState& s, const std::string& name);

// A file begins: its name and size, nothing of it done yet.
void fileStarted(sharedState& s, const std::string& name, int64_t size);
// One progress report (the values of a transfer::ProgressCallback).
void progressed(sharedState& s, Side side, int64_t fileDone, int64_t fileSize, int64_t done,
                int64_t total, const std::string& name, Clock::time_point now);
// The transfer completed.
void finished(sharedState& s, Clock::time_point now);

// A connection report: the relay table, the log and the status.
void connectionStatus(sharedState& s, Side side, const transfer::ConnectionStatus& st);

// A receiver nearby appeared or went; senders (with a pairing code) are
// never listed.
void receiverFound(sharedState& s, const discovery::DiscoveredDevice& device);
void receiverLost(sharedState& s, const discovery::DiscoveredDevice& device);

// The invitation's outcome: sent to `alias`, or failed with `error`.
void inviteSent(sharedState& s, const std::string& alias);
void inviteFailed(sharedState& s, const std::string& error);
// The invited receiver is no longer known: it leaves the list, and the log
// names it by its alias or the start of its fingerprint.
void deviceOffline(sharedState& s, const std::string& fingerprint, const std::string& alias);

}  // namespace quorvale::tui
