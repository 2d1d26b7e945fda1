// The screens of a running or finished transfer, drawn from a copy of the
// shared state taken under its lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/format_size.h"
#include "tui/model.h"
#include "tui/styles.h"
#include "tui/utf8.h"
#include "tui/view_format.h"
#include "tui/view_screens.h"

namespace quorvale::tui {
namespace {

using Snapshot = sharedValues;

// The lock is held only while copying; making the texts printable and
// drawing work on the copy.
Snapshot snapshot(sharedState& s) {
  // The copy is made while holding the lock; everything after the inner block works on this copy
  // only.
  Snapshot copy;
  {
    std::lock_guard lock(s.mu);
    // The static_cast picks out just the sharedValues part of the shared state, so the copy takes
    // the values but not the mutex beside them.
    copy = static_cast<const sharedValues&>(s);
  }
  // Each free-text field goes through printable after the lock is released, so slow text handling
  // never blocks writers of the shared state.
  for (std::string* text : {&copy.code, &copy.status, &copy.peerHost, &copy.connMode,
                            &copy.connAddr, &copy.currentFile}) {
    *text = printable(*text);
  }
  // Log lines use printableLogLine rather than printable.
  for (auto& line : copy.logs) line = printableLogLine(line);
  // Discovered devices are cleaned here too, because deviceName later draws their alias or
  // fingerprint as is.
  for (auto& dev : copy.discoveredDevices) {
    dev.alias = printable(dev.alias);
    dev.fingerprint = printable(dev.fingerprint);
  }
  return copy;
}

// Logs, overall progress and the current file: the lower half of both
// transfer screens.
std::string transferTail(const model& m, const Snapshot& s) {
  std::string out;
  // The log block, with its leading blank line, appears only when there is at least one line; each
  // line is indented two spaces and dimmed.
  if (!s.logs.empty()) {
    out += "\n";
    for (const auto& line : s.logs) out += dimStyle().Render("  " + line) + "\n";
  }
  // A progress of exactly 0 hides both the bar and the byte totals, so they appear only once some
  // progress is reported.
  if (s.progressPct > 0) {
    out += "\n  " + m.progress.ViewAs(s.progressPct) + "\n";
    out += dimStyle().Render(base::Format("  Total: %s / %s", base::formatSize(s.totalSent),
                                          base::formatSize(s.totalSize))) +
           "\n";
  }
  // The file row appears only while a current file name is set, with its path cut by truncatePath
  // to 45 and its own byte counts below.
  if (!s.currentFile.empty()) {
    out += "\n" + selectedStyle().Render("  📄 " + truncatePath(s.currentFile, 45)) + "\n";
    out += dimStyle().Render(base::Format("    %s / %s", base::formatSize(s.fileProgress),
                                          base::formatSize(s.fileSize))) +
           "\n";
  }
  return out;
}

// A receiver's alias, or the start of its fingerprint when it has none.
std::string deviceName(const discoveredDev& dev) {
  if (!dev.alias.empty()) return dev.alias;
  // The fingerprint is converted to UTF-32 so the cut counts code points, not bytes. For example,
  // "ab12cd34ef" gives "ab12cd34", while a fingerprint of 7 code points or fewer gives an empty
  // name.
  std::u32string fingerprint = ToUtf32(dev.fingerprint);
  if (fingerprint.size() > 7) return ToUtf8(fingerprint.substr(0, 8));
  return "";
}

// An empty mode shows a dash, exactly "LAN" shows "LAN direct", and any other value shows "Relay
// server".
std::string connectionText(const std::string& mode) {
  if (mode.empty()) return "—";
  if (mode == "LAN") return "LAN direct";
  return "Relay server";
}

}  // namespace

std::string viewSending(const model& m) {
  Snapshot s = snapshot(*m.shared);
  std::string out = "  📤 Sending\n\n";
  if (!s.code.empty()) {
    // A deviceIndex of -1 marks the code row as selected. Devices are numbered from 0 below, so
    // only one row carries the ▸ marker.
    out += m.deviceIndex == -1 ? selectedStyle().Render("  ▸ Code: ") : "    Code: ";
    out += codeStyle().Render(s.code) + "\n";
  }
  for (size_t i = 0; i < s.discoveredDevices.size(); ++i) {
    std::string name = deviceName(s.discoveredDevices[i]);
    out += static_cast<int>(i) == m.deviceIndex
               ? selectedStyle().Render(base::Format("  ▸ %s", name))
               : itemStyle().Render(base::Format("    %s", name));
    out += "\n";
  }
  // The key hint is shown only when there is a device to choose.
  if (!s.discoveredDevices.empty())
    out += dimStyle().Render("  [↑↓] Select  [Enter] Send invite") + "\n";
  out += "\n";
  if (!s.peerHost.empty()) {
    out += successStyle().Render(base::Format("  📱 Peer: %s", s.peerHost));
    // In the send screen the raw connection mode follows the peer, while the receive screen
    // formats it with receivingModeText.
    if (!s.connMode.empty()) out += dimStyle().Render(base::Format(" (%s)", s.connMode));
    out += "\n\n";
  }
  out += dimStyle().Render("  " + s.status) + "\n";
  out += renderRelayStatesBlock(s.relayStates, true);
  return out + transferTail(m, s);
}

std::string viewReceiving(const model& m) {
  Snapshot s = snapshot(*m.shared);
  // The code comes from the model, not the snapshot, so it is made printable here.
  std::string out = "  📥 Receiving\n\n  Code: " + codeStyle().Render(printable(m.code)) + "\n\n";
  // If only the mode is known, the line holds just the parenthesised mode, with no "Sender" label
  // before it.
  if (!s.peerHost.empty() || !s.connMode.empty()) {
    if (!s.peerHost.empty())
      out += successStyle().Render(base::Format("  💻 Sender: %s", s.peerHost));
    if (!s.connMode.empty()) {
      out += dimStyle().Render(base::Format(" (%s)", receivingModeText(s.connMode, s.connAddr)));
    }
    out += "\n\n";
  }
  out += dimStyle().Render("  " + s.status) + "\n";
  // The second argument is false in the receive screen and true in the send screen.
  out += renderRelayStatesBlock(s.relayStates, false);
  return out + transferTail(m, s);
}

std::string viewDone(const model& m) {
  Snapshot s = snapshot(*m.shared);
  std::string out =
      successStyle().Render(s.isSending ? "  ✅ Send complete" : "  ✅ Receive complete") + "\n\n";

  // A default-constructed time point is the mark for a time that was never set.
  const Clock::time_point unset{};
  Clock::duration duration{};
  // With both times set, the duration is their difference. With only a start, it runs until now,
  // so a repeated draw shows a growing time. With no start, it stays zero.
  if (s.transferStart != unset && s.transferEnd != unset) {
    duration = s.transferEnd - s.transferStart;
  } else if (s.transferStart != unset) {
    duration = Clock::now() - s.transferStart;
  }
  // Sent bytes are preferred; when none were counted, the total size is shown instead.
  int64_t bytes = s.totalSent != 0 ? s.totalSent : s.totalSize;
  double seconds = std::chrono::duration<double>(duration).count();
  // A zero duration gives speed 0 rather than a division by zero. For example, 10485760 bytes over
  // 4 s gives 2621440 bytes per second.
  int64_t speed = seconds != 0 ? static_cast<int64_t>(static_cast<double>(bytes) / seconds) : 0;

  // Every summary row is laid out by summaryRow at width 50 and ends its own line.
  auto row = [&out](const std::string& label, const std::string& value) {
    out += summaryRow(label, value, 50) + "\n";
  };
  row("    Files", base::Format("%d files", s.totalFiles));
  row("    Size", base::formatSize(bytes));
  row("    Duration", formatDuration(duration));
  row("    Avg speed", base::formatSize(speed) + "/s");
  row("    Connection", connectionText(s.connMode));
  if (!s.peerHost.empty()) row(s.isSending ? "    Receiver" : "    Sender", s.peerHost);
  // Only a receiver shows where files went; the working directory is cut by truncatePath to 36.
  if (!s.isSending) row("    Saved to", truncatePath(printable(m.workDir), 36));
  return out + "\n" + dimStyle().Render("  Press any key to exit");
}

}  // namespace quorvale::tui
