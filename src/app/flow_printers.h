// The texts the plain send and receive flows print while they run: the scan
// line, the progress line, the wait for the receiver's confirmation and the
// connection status. The first three start with a carriage return and end
// without a line feed, so that each one overwrites the last.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "transfer/connection_status.h"
#include "transfer/scan.h"

namespace quorvale::app {

// Where a flow's output goes. Called from the transfer's threads as well, so
// it must take a whole text at once.
using FlowOutput = std::function<void(std::string_view text)>;

// Standard output, flushed at once: the lines that overwrite themselves
// carry no line feed and would otherwise sit in the buffer.
void WriteStdout(std::string_view text);

// A path longer than 40 bytes as "..." and its last 37 bytes.
std::string truncateName(std::string_view path);

std::string scanLine(const transfer::ScanProgress& progress);

// The first seven of the progress callback's values.
std::string progressLine(int64_t fileDone, int64_t fileSize, int64_t done, int64_t total,
                         int ordinal, int count, const std::string& name);

std::string confirmationLine();

// "" for the phases that print nothing.
std::string statusLine(const transfer::ConnectionStatus& status);

}  // namespace quorvale::app
