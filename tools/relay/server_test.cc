/*
 * Exercises a real Server on loopback through the relay client and raw sockets. It covers pairing,
 * two-way forwarding with half-closes, TLS carried end to end, the exact error frames for bad
 * handshakes, keep-alives and early data, the password, the room, connection and per-address
 * limits, timeouts, resets, floods and 200 simultaneous pairs. Each test starts its own server
 * through the fixture, which keeps the password so JoinPair can use it. Raw frames are a four-byte
 * big-endian length followed by the payload, as the `header` lambda and the abort test build them.
 */
#include "server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "crypto/tls_config.h"
#include "loopback_dial.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "relay/client.h"
#include "relay/frame.h"
#include "wire.h"

namespace quorvale::relayserver {
namespace {

using namespace std::chrono_literals;
using Conn = std::unique_ptr<net::TCPConn>;

// Short timings, so a failing handshake or pairing fails the test within seconds instead of
// hanging it.
relay::ClientTimings FastClient() {
  relay::ClientTimings t;
  t.frame_timeout = 2s;
  t.pair_wait = 5s;
  t.read_window = 100ms;
  return t;
}

// Seeded, so a mismatch reproduces with the same bytes.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

base::Status WriteString(net::Conn& c, std::string_view s) {
  return base::WriteAll(c, base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Everything up to the end of the stream, or the error that ended it.
base::Result<std::string> ReadAll(net::Conn& c) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      if (n.error().Is(base::ErrEOF)) return out;
      return base::Fail(n.error());
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Waits (briefly) until `pred` holds for the server's figures.
bool Eventually(const Server& s, const std::function<bool(const ServerStats&)>& pred) {
  // Polls up to 500 times at 10 ms, about five seconds in all, because forwarders report ended
  // pairs asynchronously.
  for (int i = 0; i < 500; ++i) {
    if (pred(s.Stats())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RelayServerTest : public ::testing::Test {
 protected:
  void StartServer(const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.workers = 2;
    if (tweak) tweak(o);
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    password_ = o.password;
  }

  // `on_event` lets a test learn when the client has registered and is waiting.
  base::Result<Conn> Join(const std::string& room, const std::string& password = "",
                          base::ContextPtr ctx = base::Background(),
                          relay::EventCallback on_event = nullptr) {
    return relay::Client(FastClient())
        .ConnectWithEvents(ctx, server_->Addr(), room, password, on_event);
  }

  // Two clients in `room`, joined at the same time.
  std::pair<Conn, Conn> JoinPair(const std::string& room) {
    // One Join runs on another thread because each blocks until its peer has arrived.
    auto a = std::async(std::launch::async, [&] { return Join(room, password_); });
    auto b = Join(room, password_);
    auto ra = a.get();
    EXPECT_TRUE(ra) << ra.error().message();
    EXPECT_TRUE(b) << b.error().message();
    if (!ra || !b) return {};
    return {std::move(*ra), std::move(*b)};
  }

  // A bare TCP connection for sending handcrafted bytes; the 5 s read deadline turns a missing
  // reply into a failure instead of a hang.
  Conn Raw() {
    auto c = net::DialTCP(base::Background(), server_->Addr());
    EXPECT_TRUE(c) << c.error().message();
    (*c)->SetReadDeadline(base::Clock::now() + 5s);
    return std::move(*c);
  }

  std::unique_ptr<Server> server_;
  std::string password_;
};

TEST_F(RelayServerTest, ForwardsBothWaysAndPassesHalfClosesOn) {
  StartServer();
  auto [a, b] = JoinPair("room-a");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(server_->Stats().sessions, 1u);
  // 3 MiB and 2 MiB, far beyond socket buffers.
  const std::string a_to_b = Random(3 << 20, 1), b_to_a = Random(2 << 20, 2);
  // Both directions at once: a relay that forwarded one side at a time would
  // stall here once the socket buffers fill.
  auto a_side = std::async(std::launch::async, [&, a = a.get()] {
    EXPECT_TRUE(WriteString(*a, a_to_b));
    EXPECT_TRUE(a->CloseWrite());
    return ReadAll(*a);
  });
  // Reading b on this thread while a writes on its own is what lets both directions drain.
  auto got_b = ReadAll(*b);  // ends with a's half-close
  ASSERT_TRUE(got_b) << got_b.error().message();
  EXPECT_TRUE(*got_b == a_to_b);
  // b can still send after a stopped sending.
  ASSERT_TRUE(WriteString(*b, b_to_a));
  ASSERT_TRUE(b->CloseWrite());
  auto got_a = a_side.get();
  ASSERT_TRUE(got_a) << got_a.error().message();
  EXPECT_TRUE(*got_a == b_to_a);
  a->Close();
  b->Close();
  // Pairs end asynchronously in the forwarders, so the count is polled.
  EXPECT_TRUE(Eventually(*server_, [](const ServerStats& s) { return s.active_pairs == 0; }));
  EXPECT_GE(server_->Stats().bytes, a_to_b.size() + b_to_a.size());
}

// The relay carries bytes blindly, so a TLS handshake between the two clients succeeds and each
// side sees the other's certificate.
TEST_F(RelayServerTest, TLSAcrossThePairCarriesBytesUnchanged) {
  StartServer();
  auto sender_cert = net::testing::MakeTestCert("sender");
  auto receiver_cert = net::testing::MakeTestCert("receiver");
  auto sender_cfg =
      crypto::NewTLSConfig(crypto::Certificate{sender_cert.cert, sender_cert.key, sender_cert.der});
  auto receiver_cfg = crypto::NewTLSConfig(
      crypto::Certificate{receiver_cert.cert, receiver_cert.key, receiver_cert.der});
  ASSERT_TRUE(sender_cfg && receiver_cfg);
  auto [s_raw, r_raw] = JoinPair("room-tls");
  ASSERT_TRUE(s_raw && r_raw);
  // The sending side is the TLS server, the receiving side the client.
  auto server_side = std::async(std::launch::async, [&, s = std::move(s_raw)]() mutable {
    return net::TLSServer(*sender_cfg, std::move(s));
  });
  auto client = net::TLSClient(*receiver_cfg, std::move(r_raw));
  auto server = server_side.get();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*client)->PeerCertificateDER(), sender_cert.der);
  EXPECT_EQ((*server)->PeerCertificateDER(), receiver_cert.der);
  EXPECT_EQ((*client)->NegotiatedProtocol(), "bep/1.0");

  const std::string down = Random(4 << 20, 3), up = Random(1 << 20, 4);
  auto sender_side = std::async(std::launch::async, [&] {
    EXPECT_TRUE(WriteString(**server, down));
    std::string got(up.size(), '\0');
    EXPECT_TRUE(
        base::ReadFull(**server, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    return got;
  });
  ASSERT_TRUE(WriteString(**client, up));
  std::string got(down.size(), '\0');
  ASSERT_TRUE(
      base::ReadFull(**client, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_TRUE(got == down);
  EXPECT_TRUE(sender_side.get() == up);
}

TEST_F(RelayServerTest, RefusesMalformedFirstFrames) {
  // A short handshake timeout lets the "silence" case end quickly.
  StartServer([](ServerOptions& o) { o.handshake_timeout = 200ms; });
  // Encodes `n` as four big-endian bytes.
  auto header = [](uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  struct Case {
    const char* name;
    std::string send;
    std::string want;
  };
  // "first byte 0x02" has header bytes 02 00 00 05, which read as 0x02000005 = 33554437. "4096" is
  // 5 + 4091 bytes: the length is accepted, but the 4091-byte name exceeds 128. "auth:pw" arrives
  // while a room frame is due.
  std::vector<Case> cases = {
      {"zero length", header(0), "error:invalid frame length: 0"},
      {"4097", header(4097) + std::string(4097, 'r'), "error:invalid frame length: 4097"},
      {"first byte 0x02", std::string("\x02\x00\x00\x05room:", 9),
       "error:invalid frame length: 33554437"},
      // The 4096-byte frame itself is taken; its room name is too long.
      {"4096", header(4096) + "room:" + std::string(4091, 'r'), "error:invalid room name"},
      {"not a room", header(5) + "hello", "error:expected a room frame"},
      {"empty room", header(5) + "room:", "error:invalid room name"},
      {"room with a blank", header(8) + "room:a b", "error:invalid room name"},
      {"password without being asked", header(7) + "auth:pw", "error:expected a room frame"},
      {"silence", "", "error:timed out waiting for the room"},
  };
  // After the error frame the relay shuts its write side and drains what the client sends, so the
  // client sees a clean end of stream with nothing more, not a reset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn = Raw();
    ASSERT_TRUE(WriteString(*conn, c.send));
    auto frame = relay::readFrame(*conn);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(*frame, c.want);
    // Then the relay closes.
    auto rest = ReadAll(*conn);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, "");
  }
  EXPECT_EQ(server_->Stats().waiting, 0u);
}

TEST_F(RelayServerTest, KeepAlivesWhileWaitingAndEarlyBytesReachThePeer) {
  // A 30 ms interval, so keep-alives arrive within the test's read deadline.
  StartServer([](ServerOptions& o) { o.keepalive_interval = 30ms; });
  Conn a = Raw();
  ASSERT_TRUE(relay::writeFrame(*a, "room:early"));
  // Sent before "ok" is read; the relay buffers it as early data for the future peer.
  ASSERT_TRUE(WriteString(*a, "EARLY"));  // before any peer exists
  auto ok = relay::readFrame(*a);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "ok");
  // Raw bytes now: at least two keep-alives, nothing else.
  uint8_t ka[2];
  // Read byte by byte, because keep-alives are bare bytes outside any frame.
  ASSERT_TRUE(base::ReadFull(*a, ka));
  EXPECT_EQ(ka[0], relay::kKeepAliveByte);
  EXPECT_EQ(ka[1], relay::kKeepAliveByte);

  auto b = Join("early");
  ASSERT_TRUE(b) << b.error().message();
  auto paired = relay::readFrame(*a);  // skips the keep-alives in between
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_EQ(*paired, "paired");
  char early[5];
  // b receives the waiter's early bytes first, ahead of anything sent after pairing.
  ASSERT_TRUE(base::ReadFull(**b, base::Bytes(reinterpret_cast<uint8_t*>(early), 5)));
  EXPECT_EQ(std::string(early, 5), "EARLY");
  ASSERT_TRUE(WriteString(**b, "late"));
  char late[4];
  ASSERT_TRUE(base::ReadFull(*a, base::Bytes(reinterpret_cast<uint8_t*>(late), 4)));
  EXPECT_EQ(std::string(late, 4), "late");  // no keep-alive once paired
}

TEST_F(RelayServerTest, Password) {
  StartServer([](ServerOptions& o) { o.password = "s3cret"; });
  struct Case {
    const char* name;
    std::string password;
    std::string want_err;  // empty: paired
  };
  std::vector<Case> cases = {
      {"right", "s3cret", ""},
      {"wrong", "s3cret!", "relay error: invalid password"},
      {"none", "", "relay requires password but none provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate room per case keeps one case's waiter from pairing with another case's client.
    std::string room = std::string("pw-") + c.name;
    if (c.want_err.empty()) {
      auto peer = std::async(std::launch::async, [&] { return Join(room, "s3cret"); });
      auto got = Join(room, c.password);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(peer.get());
      continue;
    }
    auto got = Join(room, c.password);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_err);
  }
  EXPECT_EQ(server_->Stats().waiting, 0u);
  // Only the "right" case pairs.
  EXPECT_EQ(server_->Stats().sessions, 1u);
}

TEST_F(RelayServerTest, ThirdClientInAFullRoomIsRefusedUntilThePairEnds) {
  StartServer();
  auto [a, b] = JoinPair("busy");
  ASSERT_TRUE(a && b);
  auto third = Join("busy");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "relay error: room full");
  a->Close();
  b->Close();
  // Once the forwarder reports the end, the room is freed and can be used again.
  ASSERT_TRUE(Eventually(*server_, [](const ServerStats& s) { return s.active_pairs == 0; }));
  auto [c, d] = JoinPair("busy");
  EXPECT_TRUE(c && d);
}

TEST_F(RelayServerTest, Limits) {
  struct Case {
    const char* name;
    size_t max_rooms, max_conns;
    std::string want;
  };
  // Each case starts a fresh server with one limit at 1. With max_rooms 1, the second client needs
  // a new room. With max_conns 1, the waiter alone already reaches the limit, so the second is
  // refused at accept.
  for (const auto& c :
       std::vector<Case>{{"rooms", 1, 100, "relay error: too many rooms"},
                         {"connections", 100, 1, "relay error: too many connections"}}) {
    SCOPED_TRACE(c.name);
    StartServer([&](ServerOptions& o) {
      o.max_rooms = c.max_rooms;
      o.max_conns = c.max_conns;
    });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::promise<void> registered;
    auto first = std::async(std::launch::async, [&, ctx = ctx] {
      return Join("first", "", ctx, [&](const std::string& e) {
        if (e == "registered") registered.set_value();
      });
    });
    // Waits until the relay has registered the first client, so it counts before the second
    // arrives.
    registered.get_future().wait();
    auto second = Join("second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), c.want);
    // Cancelling makes the first client give up waiting, so its Join fails.
    cancel();
    EXPECT_FALSE(first.get());
  }
}

TEST_F(RelayServerTest, UnpairedClientIsDropped) {
  // With a 200 ms pair timeout, the lone client is refused with the duration in its message.
  StartServer([](ServerOptions& o) { o.pair_timeout = 200ms; });
  auto got = Join("lonely");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "relay error: no peer joined within 200ms");
  EXPECT_EQ(server_->Stats().waiting, 0u);
}

TEST_F(RelayServerTest, WaiterThatLeavesFreesItsRoom) {
  StartServer();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> registered;
  auto first = std::async(std::launch::async, [&, ctx = ctx] {
    return Join("gone", "", ctx, [&](const std::string& e) {
      if (e == "registered") registered.set_value();
    });
  });
  registered.get_future().wait();
  // The cancelled client closes, and the relay's Drop of a waiter frees the room and the waiting
  // count.
  cancel();
  EXPECT_FALSE(first.get());
  ASSERT_TRUE(Eventually(*server_, [](const ServerStats& s) { return s.waiting == 0; }));
  // A newcomer must wait for a live peer, not be paired with the dead one.
  auto [a, b] = JoinPair("gone");
  EXPECT_TRUE(a && b);
  // One session shows the newcomers paired with each other, not with the departed waiter.
  EXPECT_EQ(server_->Stats().sessions, 1u);
}

TEST_F(RelayServerTest, AbortOnOneSideResetsTheOther) {
  StartServer();
  // A plain socket for the side that aborts: closing it with a zero linger
  // sends a reset and no end-of-stream first.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // 0x0a is 10, the length of "room:abort".
  const std::string room(
      "\x00\x00\x00\x0a"
      "room:abort",
      14);
  ASSERT_EQ(::send(fd, room.data(), room.size(), 0), static_cast<ssize_t>(room.size()));
  auto b = Join("abort");
  ASSERT_TRUE(b) << b.error().message();
  // "ok" and "paired", then forwarding.
  std::string control(16, '\0');
  // 16 bytes: the "ok" frame (4 + 2) and the "paired" frame (4 + 6), so bytes 4 and 5 hold "ok"
  // and bytes 10 onward "paired".
  ASSERT_EQ(::recv(fd, control.data(), control.size(), MSG_WAITALL), 16);
  EXPECT_EQ(control.substr(4, 2) + control.substr(10), "okpaired");
  ASSERT_EQ(::send(fd, "partial", 7, 0), 7);
  char buf[7];
  ASSERT_TRUE(base::ReadFull(**b, base::Bytes(reinterpret_cast<uint8_t*>(buf), 7)));
  // Linger on with a zero timeout makes close send a reset and no FIN.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  // The survivor must not take the stream as complete.
  auto rest = ReadAll(**b);
  // b must see the reset as an error, not as end-of-stream.
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(base::ErrConnReset)) << rest.error().message();
}

std::string Frame(std::string_view payload) {
  std::string out;
  AppendFrame(out, payload);
  return out;
}

// One client that sends `opening` and then `chunk` over and over until the
// relay cuts it off or `limit` passes, as fast as the relay takes it.
class Flooder {
 public:
  // The write deadline caps each blocking write at `limit`. The thread sends `opening` once, then
  // repeats `chunk` until a write fails or `limit` passes; an empty chunk sends the opening only.
  // `sent_` is atomic because the test thread polls it.
  Flooder(Conn conn, std::string opening, std::string chunk, base::Duration limit)
      : conn_(std::move(conn)) {
    conn_->SetWriteDeadline(base::Clock::now() + limit);
    done_ = std::async(std::launch::async, [this, opening, chunk, limit] {
      auto start = base::Clock::now();
      if (WriteString(*conn_, opening)) sent_ += opening.size();
      while (!chunk.empty() && base::Clock::now() - start < limit) {
        if (!WriteString(*conn_, chunk)) break;
        sent_ += chunk.size();
      }
      return base::Clock::now() - start;
    });
  }
  // Waits for the sending thread, so it never outlives `conn_`.
  ~Flooder() { Ended(); }
  net::TCPConn& conn() { return *conn_; }
  size_t sent() const { return sent_; }
  // How long it could go on sending.
  base::Duration Ended() { return done_.valid() ? done_.get() : base::Duration{}; }

 private:
  Conn conn_;
  std::atomic<size_t> sent_{0};
  std::future<base::Duration> done_;
};

TEST_F(RelayServerTest, ClientsThatStreamBytesAreCutOffWithoutHoldingUpOthers) {
  constexpr auto kFloodLimit = 4s;
  const std::string ka(256 << 10, '\x01'), junk(256 << 10, 'x');
  struct Case {
    const char* name;
    std::function<void(ServerOptions&)> tweak;
    std::string opening, stream;    // stream empty: no flood
    std::vector<std::string> want;  // frames the client gets, in order
  };
  // The default keep-alive cap admits 1024 bytes before a room frame and refuses 1025.
  std::vector<Case> cases = {
      {"keep-alives past the cap", {}, "", ka, {"error:too many keep-alive bytes"}},
      {"keep-alives under a cap too high to reach: the handshake timeout holds",
       [](ServerOptions& o) { o.max_client_keepalives = size_t{1} << 40; },
       "",
       ka,
       {"error:timed out waiting for the room"}},
      {"keep-alives while the password is due",
       [](ServerOptions& o) { o.password = "pw"; },
       Frame("room:flood-auth"),
       ka,
       {"auth-required", "error:too many keep-alive bytes"}},
      {"garbage", {}, "", junk, {"error:invalid frame length: 2021161080"}},
      {"early bytes after the room",
       {},
       Frame("room:flood-early"),
       junk,
       {"ok", "error:too much data before pairing"}},
      {"keep-alives up to the cap are skipped",
       {},
       std::string(1024, '\x01') + Frame("room:polite"),
       "",
       {"ok"}},
      {"one past the cap",
       {},
       std::string(1025, '\x01') + Frame("room:polite"),
       "",
       {"error:too many keep-alive bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer([&](ServerOptions& o) {
      o.handshake_timeout = 500ms;
      if (c.tweak) c.tweak(o);
    });
    auto start = base::Clock::now();
    Flooder hostile(Raw(), c.opening, c.stream, kFloodLimit);
    // Waits up to a second or until 1 MiB has gone out, then pairs honest clients within 500 ms
    // while the flood goes on, which the per-wake-up read and accept budgets make possible.
    if (!c.stream.empty()) {
      // Pairing goes on at once while the flood runs.
      for (int i = 0; i < 200 && hostile.sent() < (1u << 20); ++i) std::this_thread::sleep_for(5ms);
      auto pairing = base::Clock::now();
      auto [a, b] = JoinPair("honest");
      EXPECT_TRUE(a && b);
      EXPECT_LT(base::Clock::now() - pairing, 500ms);
    }
    hostile.conn().SetReadDeadline(base::Clock::now() + 3s);
    for (const auto& want : c.want) {
      auto got = relay::readFrame(hostile.conn());
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    if (!c.stream.empty()) {
      // Cut off well before the flood would end by itself, and within the
      // handshake timeout where that is what ends it.
      EXPECT_LT(hostile.Ended(), 1s);
      auto rest = ReadAll(hostile.conn());
      EXPECT_TRUE(!rest || rest->empty());
    }
    EXPECT_LT(base::Clock::now() - start, 2s);
    // Stopping the server here, before `hostile` is destroyed at the end of the iteration, closes
    // whatever the relay still holds of that connection.
    server_.reset();
  }
}

TEST_F(RelayServerTest, OneAddressHoldsAtMostItsShareOfRooms) {
  StartServer([](ServerOptions& o) {
    o.max_rooms = 8;
    // A per-address cap of 3 within a room cap of 8.
    o.max_rooms_per_addr = 3;
  });
  // A client from `source` naming `room`, and the relay's answer.
  auto join = [&](const std::string& source, const std::string& room) {
    auto c = relaytest::DialFrom(source, server_->Port());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return std::pair<Conn, std::string>{};
    (*c)->SetReadDeadline(base::Clock::now() + 3s);
    EXPECT_TRUE(relay::writeFrame(**c, "room:" + room));
    auto got = relay::readFrame(**c);
    return std::pair{std::move(*c), got ? *got : "<" + got.error().message() + ">"};
  };
  // Any 127.x address is loopback, so the test can act as several source addresses.
  const std::string squatter = "127.0.0.2";
  std::vector<Conn> held;
  for (int i = 0; i < 3; ++i) {
    auto [c, answer] = join(squatter, "sq-" + std::to_string(i));
    ASSERT_EQ(answer, "ok") << i;
    held.push_back(std::move(c));
  }
  // The source already holds 3 rooms.
  EXPECT_EQ(join(squatter, "sq-3").second, "error:too many rooms from this address");
  // Pairing with its own waiter takes no new room, so it is allowed; the pair
  // then counts against the address instead of the waiter.
  auto [self_peer, answer] = join(squatter, "sq-0");
  ASSERT_EQ(answer, "ok");
  EXPECT_EQ(relay::readFrame(*self_peer).value_or("?"), "paired");
  EXPECT_EQ(join(squatter, "sq-4").second, "error:too many rooms from this address");

  // Other addresses are not affected.
  auto [a, a_ok] = join("127.0.0.3", "honest");
  auto [b, b_ok] = join("127.0.0.4", "honest");
  EXPECT_EQ(a_ok, "ok");
  EXPECT_EQ(b_ok, "ok");
  EXPECT_EQ(relay::readFrame(*a).value_or("?"), "paired");
  EXPECT_EQ(relay::readFrame(*b).value_or("?"), "paired");

  // A waiter that leaves gives its room back, and so does a pair that ends.
  held[1]->Close();
  ASSERT_TRUE(Eventually(*server_, [](const ServerStats& s) { return s.waiting == 1; }));
  auto [again, again_ok] = join(squatter, "sq-5");  // held open
  EXPECT_EQ(again_ok, "ok");
  EXPECT_EQ(join(squatter, "sq-6").second, "error:too many rooms from this address");
  // Ending the sq-0 pair frees its hold; active pairs fall from 2 (sq-0 and honest) to 1, and sq-7
  // fits.
  held[0]->Close();
  self_peer->Close();
  ASSERT_TRUE(Eventually(*server_, [](const ServerStats& s) { return s.active_pairs == 1; }));
  EXPECT_EQ(join(squatter, "sq-7").second, "ok");
}

TEST_F(RelayServerTest, HoldsTwoHundredPairsAtOnce) {
  // 200 pairs need about 800 descriptors in this process: both clients and both relay ends of
  // each.
  RaiseFileLimit();
  constexpr int kPairs = 200;
  // Every client comes from 127.0.0.1 here.
  StartServer([](ServerOptions& o) { o.max_rooms_per_addr = kPairs; });
  constexpr size_t kBytes = 256 << 10;
  std::vector<std::future<bool>> pairs;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<int> ready{0};
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::async(std::launch::async, [&, i] {
      std::string room = "many-" + std::to_string(i);
      auto a = std::async(std::launch::async, [&] { return Join(room); });
      auto b = Join(room);
      auto ra = a.get();
      // Counted even on failure, so the wait loop below cannot hang.
      ++ready;
      if (!ra || !b) return false;
      go_f.wait();  // every pair stays open until all are made
      std::string data = Random(kBytes, i);
      // b echoes what it receives once a has half-closed, then half-closes itself, so a's ReadAll
      // ends.
      auto echo = std::async(std::launch::async, [&] {
        auto got = ReadAll(**b);
        return got && WriteString(**b, *got) && (*b)->CloseWrite();
      });
      if (!WriteString(**ra, data) || !(*ra)->CloseWrite()) return false;
      auto back = ReadAll(**ra);
      return echo.get() && back && *back == data;
    }));
  }
  while (ready < kPairs) std::this_thread::sleep_for(10ms);
  // The relay counts a pair active before handing it to a forwarder, which sends "paired", so
  // every pair the clients see is counted here.
  EXPECT_EQ(server_->Stats().active_pairs, static_cast<uint64_t>(kPairs));
  go.set_value();
  int ok = 0;
  for (auto& p : pairs) ok += p.get() ? 1 : 0;
  EXPECT_EQ(ok, kPairs);
  EXPECT_EQ(server_->Stats().sessions, static_cast<uint64_t>(kPairs));
}

}  // namespace
}  // namespace quorvale::relayserver
