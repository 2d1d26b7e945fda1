// The quorvale-relay program as users run it: flags, start-up lines, pairing
// real clients, the pool answer, and the exit on SIGTERM.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>

#include "net/tcp.h"
#include "pool/pool.h"
#include "relay/client.h"
#include "relay/room.h"
#include "relay_process.h"

namespace quorvale::relaytest {
namespace {

// The build supplies the path of the relay program.
const std::string kBinary = QUORVALE_RELAY_BINARY;

// Gives -1 when the relay ended by a signal, so a crash never matches any expected exit code.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(RelayProgramTest, PairsClientsServesThePoolAndStopsOnSigterm) {
  // Port 0 on both listeners, so the actual addresses are read back from the start-up lines.
  RelayProcess relay(kBinary, {"--listen", "127.0.0.1:0", "--pool-listen", "127.0.0.1:0"});
  ASSERT_TRUE(relay.started());
  auto addr = relay.WaitForLine("relay listening on ");
  ASSERT_TRUE(addr) << relay.Stderr();
  auto pool_line = relay.WaitForLine("pool listening on ");
  ASSERT_TRUE(pool_line) << relay.Stderr();
  // The pool URL is the pool line's text up to "/relays".
  std::string pool_url = pool_line->substr(0, pool_line->find("/relays"));

  const std::string room = relay::RoomName("123456");
  // Each Connect waits for its partner, so one runs on another thread while this one runs here.
  auto other = std::async(std::launch::async,
                          [&] { return relay::Connect(base::Background(), *addr, room, ""); });
  auto me = relay::Connect(base::Background(), *addr, room, "");
  auto peer = other.get();
  ASSERT_TRUE(me) << me.error().message();
  ASSERT_TRUE(peer) << peer.error().message();
  // "ping" written by one client and read by the other proves the relay paired them.
  ASSERT_TRUE(base::WriteAll(**me, base::ConstBytes(reinterpret_cast<const uint8_t*>("ping"), 4)));
  uint8_t buf[4];
  ASSERT_TRUE(base::ReadFull(**peer, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");

  auto relays = pool::QueryRelays(pool_url);
  ASSERT_TRUE(relays) << relays.error().message();
  // One relay, listed with the address it printed and one session for the live pair.
  ASSERT_EQ(relays->size(), 1u);
  EXPECT_EQ((*relays)[0].Address, *addr);
  EXPECT_EQ((*relays)[0].Sessions, 1);
  // LastSeen must exceed a fixed lower bound.
  EXPECT_GT((*relays)[0].LastSeen, 1700000000);

  (*me)->Close();
  (*peer)->Close();
  // Both clients are closed before SIGTERM, which must lead to exit code 0.
  EXPECT_EQ(ExitCode(relay.Stop(SIGTERM)), 0);
  std::string log = relay.AllStderr();
  // The log tags a room with the first 8 characters of its name.
  EXPECT_NE(log.find("[" + room.substr(0, 8) + "] paired "), std::string::npos) << log;
}

TEST(RelayProgramTest, PasswordFromTheEnvironment) {
  // The password comes only from the environment. --quiet turns off the per-connection lines.
  RelayProcess relay(kBinary, {"--listen", "127.0.0.1:0", "--quiet"},
                     {"QUORVALE_RELAY_PASSWORD=s3cret"});
  auto addr = relay.WaitForLine("relay listening on ");
  ASSERT_TRUE(addr) << relay.Stderr();
  auto none = relay::Connect(base::Background(), *addr, "room", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "relay requires password but none provided");
  auto wrong = relay::Connect(base::Background(), *addr, "room", "guess");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "relay error: invalid password");
  // Short timings make the correct password fail fast: it is accepted, then no partner comes
  // within 300 ms.
  relay::ClientTimings t;
  t.pair_wait = std::chrono::milliseconds(300);
  t.read_window = std::chrono::milliseconds(100);
  auto right = relay::Client(t).Connect(base::Background(), *addr, "room", "s3cret");
  ASSERT_FALSE(right);  // accepted, then nobody came
  EXPECT_TRUE(right.error().Is(relay::ErrPairWaitTimeout)) << right.error().message();
  // SIGINT must also give exit code 0.
  EXPECT_EQ(ExitCode(relay.Stop(SIGINT)), 0);
  // Quiet: no line per connection.
  EXPECT_EQ(relay.AllStderr().find("refused"), std::string::npos);
}

TEST(RelayProgramTest, RoomsPerAddressFromTheCommandLine) {
  RelayProcess relay(kBinary, {"--listen", "127.0.0.1:0", "--max-rooms-per-addr", "1"});
  auto addr = relay.WaitForLine("relay listening on ");
  ASSERT_TRUE(addr) << relay.Stderr();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> registered;
  // The first client registers room "first" and then waits for a partner. Its event callback
  // reports when the registration happened.
  auto first = std::async(std::launch::async, [&, ctx = ctx] {
    return relay::ConnectWithEvents(ctx, *addr, "first", "", [&](const std::string& e) {
      if (e == "registered") registered.set_value();
    });
  });
  // The second attempt must start after registration, so the first room is already counted.
  registered.get_future().wait();
  auto second = relay::Connect(base::Background(), *addr, "second", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "relay error: too many rooms from this address");
  // Cancelling the context ends the first client's wait, and its result must be a failure.
  cancel();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(ExitCode(relay.Stop(SIGTERM)), 0);
  EXPECT_NE(relay.AllStderr().find("refused: too many rooms from this address"), std::string::npos);
}

TEST(RelayProgramTest, CommandLineOutcomes) {
  // Holding this port open produces the "port taken" case.
  auto busy = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy);
  std::string busy_addr = "127.0.0.1:" + std::to_string((*busy)->Port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_code;
    std::string want_out;  // in standard output
    std::string want_err;  // in standard error
  };
  std::vector<Case> cases = {
      {"help", {"--help"}, 0, "--max-rooms-per-addr", ""},
      {"no listen address", {}, 106, "", "--listen is required"},
      {"port taken",
       {"--listen", busy_addr},
       1,
       "",
       "quorvale-relay: listen " + busy_addr + ": address already in use"},
      {"no port", {"--listen", "127.0.0.1"}, 1, "", "missing port in address"},
      {"bad number", {"--listen", "127.0.0.1:0", "--max-rooms", "lots"}, 105, "", "--max-rooms"},
      {"zero rooms per address",
       {"--listen", "127.0.0.1:0", "--max-rooms-per-addr", "0"},
       105,
       "",
       "--max-rooms-per-addr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess p(kBinary, c.args);
    // No signal is sent: each case must make the relay exit on its own with the expected code.
    EXPECT_EQ(ExitCode(p.Wait()), c.want_code);
    std::string out = p.AllStdout(), err = p.AllStderr();
    EXPECT_NE(out.find(c.want_out), std::string::npos) << out;
    EXPECT_NE(err.find(c.want_err), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace quorvale::relaytest
