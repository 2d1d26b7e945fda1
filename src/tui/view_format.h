// The small formats of the screens: relay rows, shortened addresses,
// durations, cut paths and the aligned rows of the summary.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tui/model.h"
#include "tui/style.h"

namespace quorvale::tui {

// Text from outside (peer names, file names, addresses, error texts) made
// safe to draw: control characters, escape sequences' ESC included, and
// malformed bytes become U+FFFD, so a peer cannot restyle, move or clear
// the screen or break its lines.
std::string printable(std::string_view text);
// A log line as printable text: the line breaks that set some lines apart
// on a console are dropped at both ends (a break inside is still replaced).
std::string printableLogLine(std::string_view text);

// One row of the relay table: its mark, its words and the style it is drawn in.
struct RelayStateRow {
  std::string mark;
  std::string text;
  const Style* style;
};

// The row of a relay in `state`; the sender and the receiver describe
// "paired" and "registered" from their own side.
RelayStateRow formatRelayState(const std::string& state, bool senderSide);

// The relay table (heading and one row per relay in address order), or
// nothing when there are no relays.
std::string renderRelayStatesBlock(const std::map<std::string, std::string>& states,
                                   bool senderSide);

// "a.b.*.*" for an IPv4 address (with or without port); anything else whole.
std::string shortenRelayAddr(const std::string& addr);

// "< 1s", "59s", "1m1s", "1h0m0s".
std::string formatDuration(Clock::duration d);

// The text cut to its last limit − 3 characters behind "..." when it has
// more than `limit` characters (characters, not bytes).
std::string truncatePath(const std::string& text, int limit);

// label, value, and between them enough spaces for `width` columns (at least one).
std::string summaryRow(const std::string& label, const std::string& value, int width);

// How the receiving screen names the connection: the relay's network, the
// sender's LAN address, or the mode as reported.
std::string receivingModeText(const std::string& mode, const std::string& addr);

}  // namespace quorvale::tui
