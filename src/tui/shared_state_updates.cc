/*
 * Turns transfer and discovery callbacks into locked updates of a sharedState. Each public
 * function takes s.mu once, and the helpers in the anonymous namespace expect it already held. Log
 * appends either cut the list to the last kKeptLogLines (appendLog and connection lines) or leave
 * it uncut (invitation and offline lines); an uncut list shrinks back at the next cutting append.
 * connectionStatus branches on the phase: relay phases write one state word per relay address and
 * a log line, while the done phase replaces the relay table and sets the connection facts.
 */
#include "tui/shared_state_updates.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"

namespace quorvale::tui {

namespace {

// Callers hold s.mu.
void appendCut(sharedState& s, const std::string& line) {
  s.logs.push_back(line);
  // Erasing from the front keeps the newest kKeptLogLines. With 20 kept and 23 lines (after two
  // uncut appends), the three oldest go in this one step.
  if (s.logs.size() > kKeptLogLines) {
    s.logs.erase(s.logs.begin(), s.logs.end() - static_cast<std::ptrdiff_t>(kKeptLogLines));
  }
}

// The state word of the status's relay (when it names one) and a log line.
void recordRelay(sharedState& s, const transfer::ConnectionStatus& st, const char* state,
                 const std::string& line) {
  // An empty address writes no table entry, but the log line still goes in.
  if (!st.Address.empty()) s.relayStates[st.Address] = state;
  appendCut(s, line);
}

// Removes only the first match. receiverFound adds no duplicate fingerprints, so through it there
// is at most one.
void removeByFingerprint(sharedState& s, const std::string& fingerprint) {
  auto& list = s.discoveredDevices;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const discoveredDev& d) { return d.fingerprint == fingerprint; });
  if (it != list.end()) list.erase(it);
}

// "done": only the relay that carries the connection stays, marked "ok".
void connected(sharedState& s, Side side, const transfer::ConnectionStatus& st) {
  // The comparison is exact: a mode of "Relay" does not count as relay, so the table is emptied
  // and gets no "ok" entry.
  const bool viaRelay = st.FinalMode == "relay";
  // Clearing first drops every tried relay (failed, timed-out, paired), so only the carrying one
  // can remain.
  s.relayStates.clear();
  if (viaRelay && !st.Address.empty()) s.relayStates[st.Address] = "ok";
  // The sender's text always names the mode; the receiver's names the relay address, or is the
  // plain text for a direct connection.
  if (side == Side::kSender) {
    s.status = base::Format("Connected via %s", st.FinalMode);
  } else if (viaRelay) {
    s.status = base::Format("Connected via relay (%s)", st.Address);
  } else {
    s.status = "Connected!";
  }
  s.connMode = st.FinalMode;
  // RemoteIP wins over Address. When both are empty, connAddr keeps its old value; peerHost
  // likewise changes only on a non-empty RemoteHost.
  if (!st.RemoteIP.empty()) {
    s.connAddr = st.RemoteIP;
  } else if (!st.Address.empty()) {
    s.connAddr = st.Address;
  }
  if (!st.RemoteHost.empty()) s.peerHost = st.RemoteHost;
}

}  // namespace

void appendLog(sharedState& s, const std::string& line) {
  std::lock_guard lock(s.mu);
  appendCut(s, line);
}

// No cut here: lines may pile up past kKeptLogLines until the next appendLog trims them.
void appendLogUncut(sharedState& s, const std::string& line) {
  std::lock_guard lock(s.mu);
  s.logs.push_back(line);
}

void setStatus(sharedState& s, const std::string& status) {
  std::lock_guard lock(s.mu);
  s.status = status;
}

void setPeerHost(sharedState& s, const std::string& name) {
  std::lock_guard lock(s.mu);
  s.peerHost = name;
}

void fileStarted(sharedState& s, const std::string& name, int64_t size) {
  std::lock_guard lock(s.mu);
  s.currentFile = name;
  s.fileSize = size;
  s.fileProgress = 0;
}

void progressed(sharedState& s, Side side, int64_t fileDone, int64_t fileSize, int64_t done,
                int64_t total, const std::string& name, Clock::time_point now) {
  std::lock_guard lock(s.mu);
  // A zero time_point means no report yet, so the first report's time becomes the start and later
  // reports leave it alone.
  if (s.transferStart == Clock::time_point{}) s.transferStart = now;
  // A total of 0 leaves the fraction as it was and avoids dividing by zero. A done above the total
  // is capped, so 150 of 100 gives 1.0. A smaller done can lower the fraction again.
  if (total > 0) {
    s.progressPct = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  }
  s.totalSent = done;
  s.fileProgress = fileDone;
  s.fileSize = fileSize;
  s.currentFile = name;
  s.status = side == Side::kSender ? "Transferring..." : "Receiving...";
}

void finished(sharedState& s, Clock::time_point now) {
  std::lock_guard lock(s.mu);
  s.done = true;
  s.transferEnd = now;
}

void connectionStatus(sharedState& s, Side side, const transfer::ConnectionStatus& st) {
  const bool sender = side == Side::kSender;
  const std::string& addr = st.Address;
  std::lock_guard lock(s.mu);
  // Phases not matched below change nothing: no table entry, no log line, no status.
  if (st.Phase == transfer::kPhaseDone) {
    connected(s, side, st);
  } else if (st.Phase == transfer::kPhaseRelay) {
    // Only the receiver's status shows the dialing; the sender's status stays as it was.
    if (!sender) s.status = base::Format("Connecting via relay (%s)...", addr);
    recordRelay(s, st, "dialing", base::Format("[中继 %s] 连接中", addr));
  } else if (st.Phase == transfer::kPhaseRelayFail) {
    recordRelay(s, st, "fail", base::Format("[中继 %s] 失败: %s", addr, st.Error));
  } else if (st.Phase == transfer::kPhaseRelayPaired) {
    // The log text differs by side; the table word is the same for both.
    recordRelay(s, st, "paired",
                base::Format(sender ? "[中继 %s] 接收端已找到" : "[中继 %s] 已找到发送端", addr));
  } else if (st.Phase == transfer::kPhaseRelayTimeout) {
    recordRelay(
        s, st, "timeout",
        base::Format(sender ? "[中继 %s] 超时 (60s 无人输码)" : "[中继 %s] 超时 (60s 未找到发送端)",
                     addr));
  } else if (st.Phase == transfer::kPhaseRelayRegistered) {
    recordRelay(s, st, "registered",
                base::Format(sender ? "[中继 %s] 配对码已上线, 等接收端输入"
                                    : "[中继 %s] 已上报配对码, 查找发送端",
                             addr));
  }
}

void receiverFound(sharedState& s, const discovery::DiscoveredDevice& device) {
  // A device with a pairing code is a sender and is ignored before the lock is taken.
  if (!device.LocalCode.empty()) return;
  std::lock_guard lock(s.mu);
  // The duplicate check by fingerprint keeps the first alias and the order of arrival.
  for (const auto& d : s.discoveredDevices) {
    if (d.fingerprint == device.Fingerprint) return;
  }
  s.discoveredDevices.push_back(discoveredDev{device.Alias, device.Fingerprint});
}

void receiverLost(sharedState& s, const discovery::DiscoveredDevice& device) {
  // Senders are skipped here as well, so a coded report never removes a listed receiver with the
  // same fingerprint.
  if (!device.LocalCode.empty()) return;
  std::lock_guard lock(s.mu);
  removeByFingerprint(s, device.Fingerprint);
}

void inviteSent(sharedState& s, const std::string& alias) {
  appendLogUncut(s, base::Format("Invite sent to %s", alias));
}

void inviteFailed(sharedState& s, const std::string& error) {
  appendLogUncut(s, base::Format("Failed to send invite: %s", error));
}

void deviceOffline(sharedState& s, const std::string& fingerprint, const std::string& alias) {
  // substr(0, 8) takes the whole fingerprint when it is shorter, so "F2" stays "F2".
  const std::string name = alias.empty() ? fingerprint.substr(0, 8) : alias;
  std::lock_guard lock(s.mu);
  removeByFingerprint(s, fingerprint);
  // The line is appended uncut, like the invitation lines, even when the fingerprint was not
  // listed.
  s.logs.push_back(base::Format("Device offline: %s", name));
}

}  // namespace quorvale::tui
