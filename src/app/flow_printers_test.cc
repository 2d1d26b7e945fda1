/*
 * Pins the exact strings the flow printers produce, one table of cases per function. The cases
 * cover the 40-byte boundary of truncateName, the capping and zero cases of the progress line, the
 * batch form and the phases for which statusLine prints nothing.
 */
#include "app/flow_printers.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvale::app {
namespace {

TEST(FlowPrintersTest, TruncateName) {
  // 4 + 40 + 7 bytes, so the kept tail starts inside the run of 'a's.
  const std::string fifty = "dir/" + std::string(40, 'a') + "/tail.x";  // 51 bytes
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", ""},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'x'), "..." + std::string(37, 'x')},
      {fifty, "..." + fifty.substr(fifty.size() - 37)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(truncateName(c.path), c.want);
    // Whatever the input, the result fits in 40 bytes.
    EXPECT_LE(truncateName(c.path).size(), 40u);
  }
}

TEST(FlowPrintersTest, ScanLine) {
  transfer::ScanProgress p;
  p.ScannedFiles = 12;
  p.TotalFiles = 12;
  // An empty current file leaves the separator at the end.
  EXPECT_EQ(scanLine(p), "\r  Scanning: 12 files - ");
  p.CurrentFile = "a/" + std::string(48, 'b');
  // 2 + 48 = 50 bytes, so only the last 37 'b's remain.
  EXPECT_EQ(scanLine(p), "\r  Scanning: 12 files - ..." + std::string(37, 'b'));
}

TEST(FlowPrintersTest, ProgressLine) {
  constexpr int64_t kMiB = 1048576;
  struct Case {
    const char* name;
    int64_t fileDone, fileSize, done, total;
    int ordinal, count;
    std::string path;
    std::string want;
  } cases[] = {
      {"half of the second file", kMiB, 2 * kMiB, 3 * kMiB, 4 * kMiB, 2, 3, "x/y",
       "\r  [2/3] 🔄 1.00 / 2.00 MB | Total: 75.0000%    "},
      {"file bytes beyond the size show the size", 5 * kMiB, 2 * kMiB, 1, 3, 1, 1, "f",
       "\r  [1/1] 🔄 2.00 / 2.00 MB | Total: 33.3333%    "},
      {"an empty file keeps its bytes", 7, 0, 0, 0, 1, 4, "e",
       "\r  [1/4] 🔄 0.00 / 0.00 MB | Total: 0.0000%    "},
      {"the total is capped at 100", 10, 10, 30, 20, 2, 2, "f",
       "\r  [2/2] 🔄 0.00 / 0.00 MB | Total: 100.0000%    "},
      {"a batch is named instead of counted", kMiB / 2, kMiB, kMiB / 2, 2 * kMiB, 3, 9,
       "batch 1-20", "\r  [batch 1-20] 🔄 0.50 / 1.00 MB | Total: 25.0000%    "},
      {"\"batch\" alone is a file name", 0, 0, 0, 10, 1, 2, "batch",
       "\r  [1/2] 🔄 0.00 / 0.00 MB | Total: 0.0000%    "},
      {"\"batches\" is a file name", 0, 0, 0, 10, 1, 2, "batches",
       "\r  [1/2] 🔄 0.00 / 0.00 MB | Total: 0.0000%    "},
  };
  // Traces: 3 MiB of 4 is 75%; 1 of 3 is 33.3333%; 7 bytes of an empty file are printed but round
  // to 0.00 MB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progressLine(c.fileDone, c.fileSize, c.done, c.total, c.ordinal, c.count, c.path),
              c.want);
  }
}

TEST(FlowPrintersTest, ConfirmationLine) {
  EXPECT_EQ(confirmationLine(), "\r  ⏳ Waiting for confirmation...                        ");
}

TEST(FlowPrintersTest, StatusLine) {
  // Builds a status with a fixed address, so only phase, success, mode and remote vary between
  // cases.
  auto status = [](const char* phase, bool success, const char* mode, const char* remote) {
    transfer::ConnectionStatus s;
    s.Phase = phase;
    s.Address = "10.77.0.3:7788";
    s.Success = success;
    s.FinalMode = mode;
    s.RemoteIP = remote;
    return s;
  };
  struct Case {
    transfer::ConnectionStatus status;
    std::string want;
  } cases[] = {
      {status("relay", false, "", ""), "  [relay] Connecting to 10.77.0.3:7788...\n"},
      {status("done", true, "LAN", "10.77.0.1"), "  ✅ Connected via LAN (remote: 10.77.0.1)\n"},
      {status("done", true, "LAN-relay", ""), "  ✅ Connected via LAN-relay\n"},
      {status("done", false, "LAN", "10.77.0.1"), ""},
      {status("direct", false, "", ""), ""},
      {status("relay_paired", true, "relay", ""), ""},
      {status("checking_files", false, "", ""), ""},
  };
  // Only "relay" and a successful "done" print; an unsuccessful done and the other phases give "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.Phase + " " + c.want);
    EXPECT_EQ(statusLine(c.status), c.want);
  }
}

}  // namespace
}  // namespace quorvale::app
