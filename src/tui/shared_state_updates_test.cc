/*
 * Checks the sharedState updaters on freshly built states. The tests cover the cut log against
 * uncut appends, and each relay phase's table word, log line and status for both sides. They also
 * cover the done phase's reset of the relay table with its connection facts, the progress
 * bookkeeping and the list of receivers nearby. Table-driven tests run each case on its own
 * sharedState under SCOPED_TRACE, so a failure names its case and no case sees another's changes.
 */
#include "tui/shared_state_updates.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/format.h"

namespace quorvale::tui {
namespace {

using transfer::ConnectionStatus;
using Relays = std::map<std::string, std::string>;

TEST(SharedStateLogs, CallbackAppendsKeepTheLastTwentyInviteLinesAreNotCut) {
  sharedState s;
  for (int i = 1; i <= 25; ++i) appendLog(s, base::Format("line %d", i));
  ASSERT_EQ(s.logs.size(), 20u);
  EXPECT_EQ(s.logs.front(), "line 6");
  EXPECT_EQ(s.logs.back(), "line 25");

  // Invitation lines are uncut, so the list grows to 22 past the limit.
  inviteSent(s, "desk");
  inviteFailed(s, "no route");
  ASSERT_EQ(s.logs.size(), 22u);
  EXPECT_EQ(s.logs[20], "Invite sent to desk");
  EXPECT_EQ(s.logs[21], "Failed to send invite: no route");

  // The next callback line cuts back to twenty.
  appendLog(s, "after");
  // "after" makes 23 lines, and the cut drops the three oldest in one step.
  ASSERT_EQ(s.logs.size(), 20u);
  EXPECT_EQ(s.logs.back(), "after");
}

// before presets relayStates; statusText "before" means the status was left untouched.
struct StatusCase {
  const char* name;
  Side side;
  ConnectionStatus status;
  Relays before;
  Relays relays;        // relayStates afterwards
  std::string logLine;  // the appended line, "" for none
  std::string statusText;
};

TEST(SharedStateConnection, RelayPhasesRecordTheRelayAndTheLine) {
  const std::string a = "relay.example:7000";
  // Every sender case expects "before" as its status, since only a receiver's relay dialing writes
  // the status. The address-less case expects an empty address in the line and an unchanged table,
  // and the unknown phase expects no change at all.
  const std::vector<StatusCase> cases = {
      {"relay sender",
       Side::kSender,
       {.Phase = "relay", .Address = a},
       {},
       {{a, "dialing"}},
       "[中继 relay.example:7000] 连接中",
       "before"},
      {"relay receiver",
       Side::kReceiver,
       {.Phase = "relay", .Address = a},
       {},
       {{a, "dialing"}},
       "[中继 relay.example:7000] 连接中",
       "Connecting via relay (relay.example:7000)..."},
      {"fail",
       Side::kSender,
       {.Phase = "relay_fail", .Address = a, .Error = "refused"},
       {{a, "dialing"}},
       {{a, "fail"}},
       "[中继 relay.example:7000] 失败: refused",
       "before"},
      {"paired sender",
       Side::kSender,
       {.Phase = "relay_paired", .Address = a},
       {{a, "registered"}},
       {{a, "paired"}},
       "[中继 relay.example:7000] 接收端已找到",
       "before"},
      {"paired receiver",
       Side::kReceiver,
       {.Phase = "relay_paired", .Address = a},
       {},
       {{a, "paired"}},
       "[中继 relay.example:7000] 已找到发送端",
       "before"},
      {"timeout sender",
       Side::kSender,
       {.Phase = "relay_timeout", .Address = a},
       {},
       {{a, "timeout"}},
       "[中继 relay.example:7000] 超时 (60s 无人输码)",
       "before"},
      {"timeout receiver",
       Side::kReceiver,
       {.Phase = "relay_timeout", .Address = a},
       {},
       {{a, "timeout"}},
       "[中继 relay.example:7000] 超时 (60s 未找到发送端)",
       "before"},
      {"registered sender",
       Side::kSender,
       {.Phase = "relay_registered", .Address = a},
       {},
       {{a, "registered"}},
       "[中继 relay.example:7000] 配对码已上线, 等接收端输入",
       "before"},
      {"registered receiver",
       Side::kReceiver,
       {.Phase = "relay_registered", .Address = a},
       {},
       {{a, "registered"}},
       "[中继 relay.example:7000] 已上报配对码, 查找发送端",
       "before"},
      {"no address: line only",
       Side::kSender,
       {.Phase = "relay_fail", .Error = "x"},
       {{a, "dialing"}},
       {{a, "dialing"}},
       "[中继 ] 失败: x",
       "before"},
      {"other phase",
       Side::kReceiver,
       {.Phase = "checking_files", .Address = a},
       {{a, "paired"}},
       {{a, "paired"}},
       "",
       "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharedState s;
    // The preset status shows whether connectionStatus wrote one.
    s.status = "before";
    s.relayStates = c.before;
    connectionStatus(s, c.side, c.status);
    EXPECT_EQ(s.relayStates, c.relays);
    // The state starts with no logs, so exactly one line, or none, must be there.
    EXPECT_EQ(s.logs,
              c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
    EXPECT_EQ(s.status, c.statusText);
  }
}

TEST(SharedStateConnection, DoneKeepsOnlyTheCarryingRelayAndTheConnectionFacts) {
  // Relays tried earlier, which the done phase must clear.
  const Relays tried = {{"r1:1", "paired"}, {"r2:2", "fail"}};
  struct DoneCase {
    const char* name;
    Side side;
    ConnectionStatus status;
    Relays relays;
    std::string statusText, connAddr, peerHost;
  };
  // The receiver's relay case shows RemoteIP beating Address for connAddr, and a missing
  // RemoteHost keeping "old host". "Relay" with a capital fails the exact match, so the table is
  // emptied. With neither IP nor address, connAddr stays "old addr".
  const std::vector<DoneCase> cases = {
      {"relay, sender",
       Side::kSender,
       {.Phase = "done", .Address = "r1:1", .FinalMode = "relay", .RemoteHost = "laptop"},
       {{"r1:1", "ok"}},
       "Connected via relay",
       "r1:1",
       "laptop"},
      {"relay, receiver",
       Side::kReceiver,
       {.Phase = "done", .Address = "r1:1", .FinalMode = "relay", .RemoteIP = "198.51.100.7"},
       {{"r1:1", "ok"}},
       "Connected via relay (r1:1)",
       "198.51.100.7",
       "old host"},
      {"LAN, receiver",
       Side::kReceiver,
       {.Phase = "done", .Address = "10.0.0.2:23000", .FinalMode = "LAN", .RemoteIP = "10.0.0.2"},
       {},
       "Connected!",
       "10.0.0.2",
       "old host"},
      {"mode not exactly relay",
       Side::kSender,
       {.Phase = "done", .Address = "r1:1", .FinalMode = "Relay"},
       {},
       "Connected via Relay",
       "r1:1",
       "old host"},
      {"no IP, no address",
       Side::kSender,
       {.Phase = "done", .FinalMode = "relay"},
       {},
       "Connected via relay",
       "old addr",
       "old host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharedState s;
    s.relayStates = tried;
    s.connAddr = "old addr";
    s.peerHost = "old host";
    connectionStatus(s, c.side, c.status);
    EXPECT_EQ(s.relayStates, c.relays);
    EXPECT_EQ(s.status, c.statusText);
    EXPECT_EQ(s.connMode, c.status.FinalMode);
    EXPECT_EQ(s.connAddr, c.connAddr);
    EXPECT_EQ(s.peerHost, c.peerHost);
    // The done phase writes no log line.
    EXPECT_TRUE(s.logs.empty());
  }
}

TEST(SharedStateProgress, FractionStartAndStatusPerSide) {
  // t1 is not zero because a zero time_point means no start was recorded yet.
  const Clock::time_point t1 = Clock::time_point{} + std::chrono::seconds(10);
  const Clock::time_point t2 = t1 + std::chrono::seconds(5);
  sharedState s;
  // A preset fraction, so the total-0 report can be seen to keep it.
  s.progressPct = 0.25;

  // Total 0 leaves the fraction alone but records the rest.
  progressed(s, Side::kReceiver, 3, 9, 4, 0, "a.txt", t1);
  EXPECT_DOUBLE_EQ(s.progressPct, 0.25);
  EXPECT_EQ(s.transferStart, t1);
  EXPECT_EQ(s.totalSent, 4);
  EXPECT_EQ(s.fileProgress, 3);
  EXPECT_EQ(s.fileSize, 9);
  EXPECT_EQ(s.currentFile, "a.txt");
  EXPECT_EQ(s.status, "Receiving...");

  // The start is the first report; more than the total is capped.
  progressed(s, Side::kSender, 50, 50, 150, 100, "b.bin", t2);
  EXPECT_DOUBLE_EQ(s.progressPct, 1.0);
  // The second report leaves the start at the first report's time.
  EXPECT_EQ(s.transferStart, t1);
  EXPECT_EQ(s.totalSent, 150);
  EXPECT_EQ(s.status, "Transferring...");

  // 25 of 100 gives 0.25: the fraction may go down, so it is not held at its highest value.
  progressed(s, Side::kSender, 1, 50, 25, 100, "b.bin", t2);
  EXPECT_DOUBLE_EQ(s.progressPct, 0.25);

  // fileStarted resets the file's progress to 0.
  fileStarted(s, "c.bin", 77);
  EXPECT_EQ(s.currentFile, "c.bin");
  EXPECT_EQ(s.fileSize, 77);
  EXPECT_EQ(s.fileProgress, 0);

  finished(s, t2);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.transferEnd, t2);
}

// The default empty code makes the device a receiver; a code marks it as a sender.
discovery::DiscoveredDevice device(const std::string& alias, const std::string& fingerprint,
                                   const std::string& code = "") {
  discovery::DiscoveredDevice d;
  d.Alias = alias;
  d.Fingerprint = fingerprint;
  d.LocalCode = code;
  return d;
}

std::vector<std::string> fingerprints(const sharedState& s) {
  std::vector<std::string> out;
  for (const auto& d : s.discoveredDevices) out.push_back(d.fingerprint);
  return out;
}

TEST(SharedStateReceivers, FoundAndLostKeepOrderAndSkipSenders) {
  sharedState s;
  receiverFound(s, device("one", "F1"));
  receiverFound(s, device("two", "F2"));
  receiverFound(s, device("one again", "F1"));         // same fingerprint: nothing
  receiverFound(s, device("sender", "F9", "123456"));  // has a code: never listed
  receiverFound(s, device("three", "F3"));
  EXPECT_EQ(fingerprints(s), (std::vector<std::string>{"F1", "F2", "F3"}));
  // The first alias for F1 is kept, not "one again".
  EXPECT_EQ(s.discoveredDevices[0].alias, "one");

  receiverLost(s, device("", "F7"));               // unknown: nothing
  receiverLost(s, device("two", "F2", "654321"));  // has a code: ignored
  EXPECT_EQ(fingerprints(s), (std::vector<std::string>{"F1", "F2", "F3"}));
  receiverLost(s, device("two", "F2"));
  EXPECT_EQ(fingerprints(s), (std::vector<std::string>{"F1", "F3"}));
}

TEST(SharedStateReceivers, OfflineDeviceLeavesTheListAndIsNamed) {
  struct Case {
    const char* name;
    std::string fingerprint, alias, line;
    std::vector<std::string> left;
  };
  // A 12-character fingerprint is cut to "ABCDEFGH", and an unlisted fingerprint still logs its
  // alias.
  const std::vector<Case> cases = {
      {"alias", "F2", "kitchen", "Device offline: kitchen", {"F1", "ABCDEFGHIJKL"}},
      {"no alias: 8 characters", "ABCDEFGHIJKL", "", "Device offline: ABCDEFGH", {"F1", "F2"}},
      {"no alias, short fingerprint", "F2", "", "Device offline: F2", {"F1", "ABCDEFGHIJKL"}},
      {"not listed any more", "ZZ", "gone", "Device offline: gone", {"F1", "F2", "ABCDEFGHIJKL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharedState s;
    s.discoveredDevices = {{"a", "F1"}, {"b", "F2"}, {"c", "ABCDEFGHIJKL"}};
    deviceOffline(s, c.fingerprint, c.alias);
    EXPECT_EQ(fingerprints(s), c.left);
    // deviceOffline appends exactly one line.
    EXPECT_EQ(s.logs, std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace quorvale::tui
