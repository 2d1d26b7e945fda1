/*
 * Table tests for the screen formatters. Each case runs one input through a function and compares
 * the whole result, with SCOPED_TRACE naming the failing case. The relay block tests compare the
 * text without styles via StripStyles. One test compares the raw output, so it depends on the
 * exact color sequences of successStyle, errorStyle and dimStyle.
 */
#include "tui/view_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tui/style.h"
#include "tui/styles.h"
#include "tui/utf8.h"

namespace quorvale::tui {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Builds inputs of an exact character count, such as 44 copies of a three-byte character.
std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Each escape byte, control and malformed byte becomes one U+FFFD, while the characters after ESC
// stay. A cut three-byte character gives one replacement per leftover byte.
TEST(PrintableTest, Table) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain name", "plain name"},
      {"caf\xC3\xA9 \xE6\x96\x87\xF0\x9F\x93\x81", "caf\xC3\xA9 \xE6\x96\x87\xF0\x9F\x93\x81"},
      {"a\x1b[2Jb", "a\uFFFD[2Jb"},
      {"tab\there", "tab\uFFFDhere"},
      {"line\nbreak", "line\uFFFDbreak"},
      {"del\x7F", "del\uFFFD"},
      {"csi\xC2\x9B"
       "31m",
       "csi\uFFFD"
       "31m"},  // the one-character CSI
      {"bad\xFF"
       "byte",
       "bad\uFFFDbyte"},
      {"cut\xE6\x96", "cut\uFFFD\uFFFD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(printable(c.text), c.want);
  }
  // Log lines lose the console's blank-line breaks at their ends only.
  EXPECT_EQ(printableLogLine("\n  Connected via LAN (10.0.0.1)\n"),
            "  Connected via LAN (10.0.0.1)");
  // A text made only of line breaks becomes empty instead of reaching printable.
  EXPECT_EQ(printableLogLine("\r\n"), "");
  // A break inside the line reaches printable and turns into U+FFFD.
  EXPECT_EQ(printableLogLine("a\nb"), "a\uFFFDb");
}

// Covers both sides of each unit boundary and truncation toward zero (1999 ms is 1s). Negative
// durations fall into "< 1s", and hours above 24 do not roll over.
TEST(FormatDurationTest, Table) {
  struct Case {
    Clock::duration d;
    const char* want;
  } cases[] = {
      {Clock::duration::zero(), "< 1s"},
      {milliseconds(-5000), "< 1s"},
      {milliseconds(999), "< 1s"},
      {seconds(1), "1s"},
      {milliseconds(1999), "1s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {seconds(61), "1m1s"},
      {seconds(3599), "59m59s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3661), "1h1m1s"},
      {hours(25) + minutes(1) + seconds(1), "25h1m1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

// Any host with four dot pieces before the colon is shortened, not just numbers. Anything else,
// IPv6 included, is returned unchanged with its port.
TEST(ShortenRelayAddrTest, Table) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"203.0.113.7:9000", "203.0.*.*"},
      {"203.0.113.7", "203.0.*.*"},
      {"relay.example.com:9000", "relay.example.com:9000"},  // port kept
      {"relay.example.org", "relay.example.org"},
      {"a.b.example.net:443", "a.b.*.*"},  // four pieces, whatever they are
      {"1.2.3.4.5:80", "1.2.3.4.5:80"},
      {"[::1]:9000", "[::1]:9000"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(shortenRelayAddr(c.addr), c.want);
  }
}

// cjk45 has 45 characters but 135 bytes, so counting bytes would cut it; counting characters keeps
// it whole.
TEST(TruncatePathTest, CountsCharactersNotBytes) {
  const std::string ascii45 = Repeat("a", 44) + "z";
  const std::string ascii46 = "b" + ascii45;
  const std::string cjk45 = Repeat("文", 44) + "件";  // 135 bytes
  const std::string cjk46 = "长" + cjk45;
  struct Case {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {ascii45, 45, ascii45},
      {ascii46, 45, "..." + Repeat("a", 41) + "z"},
      {cjk45, 45, cjk45},
      {cjk46, 45, "..." + Repeat("文", 41) + "件"},
      {"/home/user", 40, "/home/user"},
      {"", 36, ""},
      {"/srv/data/" + Repeat("x", 40), 36, "..." + Repeat("x", 33)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = truncatePath(c.text, c.limit);
    EXPECT_EQ(got, c.want);
    // A cut result is exactly limit characters: three dots plus the last limit − 3.
    if (got != c.text) EXPECT_EQ(ToUtf32(got).size(), static_cast<size_t>(c.limit));
  }
}

// Rows are padded to the given width in display columns, not bytes, unless label and value
// together leave no room.
TEST(SummaryRowTest, PadsToTheWidthInColumns) {
  struct Case {
    const char* label;
    const char* value;
    int width;
    const char* want;
  } cases[] = {
      {"    Files", "3 files", 50, "    Files                                  3 files"},
      // Wide characters take two columns each, so fewer spaces.
      {"    Saved to", "/home/用户", 50, "    Saved to                            /home/用户"},
      {"    Connection", "—", 50, "    Connection                                   —"},
      // Too wide together: one space still separates them.
      {"    Saved to", "/a/very/long/path/that/does/not/fit/in/the/row/at/all", 50,
       "    Saved to /a/very/long/path/that/does/not/fit/in/the/row/at/all"},
      {"1234567890", "1234567890", 20, "1234567890 1234567890"},
      {"123456789", "1234567890", 20, "123456789 1234567890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string got = summaryRow(c.label, c.value, c.width);
    EXPECT_EQ(got, c.want);
  }
}

// Every known state is checked from both sides. An unknown state shows its own text after a dot in
// dimStyle, and an empty one shows nothing after the dot.
TEST(FormatRelayStateTest, Table) {
  struct Case {
    const char* state;
    bool sender;
    const char* mark;
    const char* text;
    const Style* style;
  } cases[] = {
      {"ok", true, "✓", "已连通", &successStyle()},
      {"ok", false, "✓", "已连通", &successStyle()},
      {"fail", true, "✗", "失败", &errorStyle()},
      {"fail", false, "✗", "失败", &errorStyle()},
      {"paired", true, "✓", "接收端已找到", &successStyle()},
      {"paired", false, "✓", "已找到发送端", &successStyle()},
      {"dialing", true, "…", "连接中", &dimStyle()},
      {"dialing", false, "…", "连接中", &dimStyle()},
      {"timeout", true, "⚠", "超时", &errorStyle()},
      {"timeout", false, "⚠", "超时", &errorStyle()},
      {"registered", true, "◉", "等接收端输入配对码", &dimStyle()},
      {"registered", false, "◉", "查找发送端中", &dimStyle()},
      {"closed", true, "·", "closed", &dimStyle()},
      {"", false, "·", "", &dimStyle()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " sender " << c.sender);
    RelayStateRow row = formatRelayState(c.state, c.sender);
    EXPECT_EQ(row.mark, c.mark);
    EXPECT_EQ(row.text, c.text);
    // Styles are compared by address, because formatRelayState points at the shared style objects.
    EXPECT_EQ(row.style, c.style);
  }
}

// For relay, the whole address is split on dots, so a port keeps four pieces but a hostname gives
// just "relay". Other modes, or relay and direct without an address, come back as given.
TEST(ReceivingModeTextTest, Table) {
  struct Case {
    const char* mode;
    const char* addr;
    const char* want;
  } cases[] = {
      {"relay", "203.0.113.7", "relay 203.0.*.*"},
      {"relay", "203.0.113.7:9000", "relay 203.0.*.*"},
      {"relay", "relay.example.com:9000", "relay"},
      {"relay", "", "relay"},
      {"direct", "192.168.1.5", "LAN 192.168.1.5"},
      {"direct", "", "direct"},
      {"LAN", "10.0.0.1", "LAN"},
      {"LAN-relay", "10.0.0.1", "LAN-relay"},
      {"", "10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.addr);
    EXPECT_EQ(receivingModeText(c.mode, c.addr), c.want);
  }
}

TEST(RelayStatesBlockTest, EmptyMapDrawsNothing) {
  EXPECT_EQ(renderRelayStatesBlock({}, true), "");
  EXPECT_EQ(renderRelayStatesBlock({}, false), "");
}

// The map orders keys by bytes, so digits sort before letters. An unknown state shows as given,
// and long addresses push past the 18-column field instead of being cut.
TEST(RelayStatesBlockTest, RowsInAddressOrder) {
  const std::map<std::string, std::string> states = {
      {"relay.example.com:9000", "registered"},
      {"203.0.113.7:9000", "ok"},
      {"198.51.100.20:9000", "timeout"},
      {"a-very-long-relay-hostname.example:9000", "weird"},
  };
  EXPECT_EQ(StripStyles(renderRelayStatesBlock(states, true)),
            "\n"
            "  ── Relay 状态 ──\n"
            "  ⚠ 198.51.*.*         超时\n"
            "  ✓ 203.0.*.*          已连通\n"
            "  · a-very-long-relay-hostname.example:9000 weird\n"
            "  ◉ relay.example.com:9000 等接收端输入配对码\n");
  EXPECT_EQ(StripStyles(renderRelayStatesBlock(states, false)),
            "\n"
            "  ── Relay 状态 ──\n"
            "  ⚠ 198.51.*.*         超时\n"
            "  ✓ 203.0.*.*          已连通\n"
            "  · a-very-long-relay-hostname.example:9000 weird\n"
            "  ◉ relay.example.com:9000 查找发送端中\n");
}

// Compares raw output: each whole row, leading spaces included, is wrapped in its state's color
// sequence and a reset.
TEST(RelayStatesBlockTest, EachRowInItsStyle) {
  std::string block = renderRelayStatesBlock(
      {{"10.0.0.1:1", "ok"}, {"10.0.0.2:1", "fail"}, {"10.0.0.3:1", "dialing"}}, true);
  EXPECT_EQ(block, "\n" + dimStyle().Render("  ── Relay 状态 ──") + "\n" +
                       "\x1b[38;5;42m  ✓ 10.0.*.*           已连通\x1b[0m\n"
                       "\x1b[38;5;196m  ✗ 10.0.*.*           失败\x1b[0m\n"
                       "\x1b[38;5;245m  … 10.0.*.*           连接中\x1b[0m\n");
}

}  // namespace
}  // namespace quorvale::tui
