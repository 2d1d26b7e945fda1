/*
 * Builds the small strings the screens are made of. printable replaces characters that could act
 * on the terminal. The relay table maps each state to a mark, words and a shared style, and lays
 * out one row per map entry. The other helpers shorten addresses, format durations and paths, and
 * pad summary rows by display width.
 */
#include "tui/view_format.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "tui/styles.h"
#include "tui/utf8.h"

namespace quorvale::tui {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Splits at every separator, so "a..b" gives an empty middle piece. A text without sep gives one
  // piece, and the result is never empty.
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = DecodeUtf8(text, pos);
    // C0 controls (ESC, tab and newline among them), DEL and the C1 range (the one-byte CSI U+009B
    // among them) are replaced. A malformed byte is already U+FFFD once decoded.
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    AppendUtf8(out, control ? 0xFFFD : c);
  }
  return out;
}

std::string printableLogLine(std::string_view text) {
  const size_t first = text.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of("\r\n");
  // first is not npos here, so last is at or after first; only CR and LF are dropped at the ends,
  // and spaces stay.
  return printable(text.substr(first, last - first + 1));
}

RelayStateRow formatRelayState(const std::string& state, bool senderSide) {
  if (state == "ok") return {"✓", "已连通", &successStyle()};
  if (state == "fail") return {"✗", "失败", &errorStyle()};
  if (state == "paired")
    return {"✓", senderSide ? "接收端已找到" : "已找到发送端", &successStyle()};
  if (state == "dialing") return {"…", "连接中", &dimStyle()};
  if (state == "timeout") return {"⚠", "超时", &errorStyle()};
  if (state == "registered") {
    return {"◉", senderSide ? "等接收端输入配对码" : "查找发送端中", &dimStyle()};
  }
  return {"·", printable(state), &dimStyle()};
}

std::string renderRelayStatesBlock(const std::map<std::string, std::string>& states,
                                   bool senderSide) {
  if (states.empty()) return "";
  std::string out = "\n" + dimStyle().Render("  ── Relay 状态 ──") + "\n";
  // std::map keeps the addresses in ascending byte order.
  for (const auto& [addr, state] : states) {
    RelayStateRow row = formatRelayState(state, senderSide);
    out += row.style->Render(
        base::Format("  %s %-18s %s", row.mark, shortenRelayAddr(printable(addr)), row.text));
    out += "\n";
  }
  return out;
}

std::string shortenRelayAddr(const std::string& addr) {
  // Only the text before the first ':' is split. Four dot pieces get shortened, so "1.2.3.4.5:80"
  // and "[::1]:9000" come back whole.
  std::vector<std::string> pieces = split(addr.substr(0, addr.find(':')), '.');
  if (pieces.size() != 4) return addr;
  return base::Format("%s.%s.*.*", pieces[0], pieces[1]);
}

std::string formatDuration(Clock::duration d) {
  if (d < std::chrono::seconds(1)) return "< 1s";
  auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  // Minutes and seconds wrap at 60 but hours do not, so 25 hours stay "25h". Negative durations
  // were already caught as "< 1s".
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count() % 60;
  if (h > 0) return base::Format("%dh%dm%ds", h, m, s);
  if (m > 0) return base::Format("%dm%ds", m, s);
  return base::Format("%ds", s);
}

std::string truncatePath(const std::string& text, int limit) {
  std::u32string chars = ToUtf32(text);
  if (static_cast<int>(chars.size()) <= limit) return text;
  // A limit below 3 keeps no characters, leaving just "...". At limit 45, a 46-character text
  // keeps its last 42, 45 in all.
  size_t keep = static_cast<size_t>(std::max(limit - 3, 0));
  return "..." + ToUtf8(std::u32string_view(chars).substr(chars.size() - keep));
}

std::string summaryRow(const std::string& label, const std::string& value, int width) {
  // Widths are counted in terminal columns, so wide characters shrink the gap. At width 20, two
  // 10-column strings leave 0, which is raised to 1.
  int gap = std::max(width - DisplayWidth(label) - DisplayWidth(value), 1);
  return label + std::string(gap, ' ') + value;
}

std::string receivingModeText(const std::string& mode, const std::string& addr) {
  if (mode == "relay" && !addr.empty()) {
    std::vector<std::string> pieces = split(addr, '.');
    if (pieces.size() != 4) return "relay";
    return base::Format("relay %s.%s.*.*", pieces[0], pieces[1]);
  }
  if (mode == "direct" && !addr.empty()) return "LAN " + addr;
  return mode;
}

}  // namespace quorvale::tui
