// The HTTP endpoint and the HTTP client calls. Handlers are called directly
// where only their answer matters; servers listen on loopback only (a free
// port), and everything that needs other addresses runs in a fresh network
// namespace.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "discovery/local_discovery.h"
#include "discovery/local_discovery_test_peer.h"
#include "discovery/test_netns.h"
#include "discovery/test_support.h"
#include "net/http_client.h"
#include "net/tcp.h"

namespace quorvale::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::IsEmpty;
using testing::LogSink;
using testing::SenderAnnouncement;
using Peer = LocalDiscoveryTestPeer;

constexpr const char* kInfo = "/api/localsend/v1/info";
constexpr const char* kRegister = "/api/localsend/v1/register";

// One object, offline, with its log; optionally with its endpoint on a free
// loopback port.
struct Node {
  // Declared before d on purpose: members are destroyed in reverse order, so d, which holds &clock
  // through its options and writes into log through its callback, is gone before either of them.
  FakeClock clock;
  LogSink log;
  std::unique_ptr<LocalDiscovery> d;
  // The log callback captures this, so every line the object logs lands in this Node's own sink.
  explicit Node(uint8_t id, DiscoveryOptions o) {
    d = NewLocalDiscovery(testing::TestID(id), 23000, std::move(o));
    d->SetLogCallback([this](const std::string& l) { log.Add(l); });
  }
  // peerPort is both the port Serve binds and the port the client calls post to, since both read
  // options_.http.port; 0 leaves the bind to the system.
  explicit Node(uint8_t id, int peerPort = 0) : Node(id, Options(peerPort)) {}
  DiscoveryOptions Options(int peerPort) {
    auto o = testing::OfflineOptions(&clock);
    o.http.listenHost = "127.0.0.1";
    o.http.port = peerPort;
    return o;
  }
  // Serves on 127.0.0.1 (a free port when the options left it 0).
  int Serve() {
    Peer::StartHTTP(*d);
    return Peer::HTTPPort(*d);
  }
};

std::string URL(int port, const char* path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A transport failure is recorded as a test failure and yields an empty response. The test then
// goes on and fails at its own expectations instead of dereferencing an empty result; each call
// has a two-second limit.
net::HttpResponse Call(const std::string& method, const std::string& url,
                       const std::string& body = "") {
  auto res = net::HttpClient(2s).Do(net::HttpRequest{method, url, {}, body});
  EXPECT_TRUE(res) << res.error().message();
  return res ? *res : net::HttpResponse{};
}

// The two addresses are fixed so that the register handler's reordering can be checked: with a
// readable caller and a nonzero port, the caller's tcp address is put in front of them.
MulticastMessage Invitation(uint8_t id, int port) {
  MulticastMessage m = SenderAnnouncement(testing::TestID(id).String(), "Sender", "654321", port);
  m.Announce = false;
  m.Type = "invite";
  m.Addresses = {"tcp://10.9.9.9:23000", "tcp://10.8.8.8:23000"};
  return m;
}

// from is the caller's host:port as the handler sees it; the handlers take the caller's IP from
// it.
HttpExchange Post(const std::string& from, const std::string& body) {
  return HttpExchange{"POST", from, body};
}

// --- the handlers ---

TEST(HttpEndpointTest, ErrorAnswersAndTheirExactBodies) {
  Node n(1);
  // The object's own message is valid JSON, so the last case gets past parsing to the fingerprint
  // check. It is answered 200 with an empty body and is not admitted.
  const std::string own = EncodeMulticastMessage(n.d->BuildMulticastMessage(false));
  struct Case {
    const char* name;
    bool hidden;
    bool info;
    HttpExchange req;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET register", false, false, {"GET", "10.0.0.9:4000", ""}, 405, "method not allowed\n"},
      {"PUT register", false, false, {"PUT", "10.0.0.9:4000", own}, 405, "method not allowed\n"},
      {"hidden register", true, false, Post("10.0.0.9:4000", own), 503, "busy\n"},
      {"hidden info", true, true, {"GET", "10.0.0.9:4000", ""}, 503, "busy\n"},
      {"not JSON", false, false, Post("10.0.0.9:4000", "{nope"), 400, "invalid JSON\n"},
      {"JSON array", false, false, Post("10.0.0.9:4000", "[1]"), 400, "invalid JSON\n"},
      {"own message", false, false, Post("10.0.0.9:4000", own), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hidden is set in every case, so a hidden case cannot leak into the one after it.
    n.d->SetHiddenQuiet(c.hidden);
    HttpAnswer a = c.info ? n.d->handleInfo(c.req) : n.d->handleRegister(c.req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Only error answers are plain text; a 200 carries JSON or nothing.
    if (c.status != 200) EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  }
  // None of them admitted anything.
  EXPECT_THAT(n.d->GetDevices(), IsEmpty());
}

TEST(HttpEndpointTest, InfoAnswersTheMessageWithoutAnnounceAndLearnsTheCallersSubnetOnce) {
  FakeClock clock;
  auto o = testing::OfflineOptions(&clock);
  std::atomic<int> scans{0};
  // The scan hook only counts calls, so the test can see that learning a subnet starts exactly one
  // scan.
  o.scan = [&](LocalDiscovery&, bool) { ++scans; };
  Node n(1, std::move(o));
  n.d->SetLocalCode("123456");
  // Two calls from the same caller: the subnet is learnt and the scan started only on the first,
  // while both requests are logged.
  for (int i = 0; i < 2; ++i) {
    HttpAnswer a = n.d->handleInfo(HttpExchange{"GET", "10.0.5.7:40000", ""});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    ASSERT_TRUE(a.body.ends_with("}\n"));
    // A message built without announce carries no announce key at all, not a false one.
    EXPECT_EQ(a.body.find("announce"), std::string::npos) << a.body;
    auto m = DecodeMulticastMessage(a.body);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Fingerprint, testing::TestID(1).String());
    EXPECT_EQ(m->LocalCode, "123456");
  }
  EXPECT_THAT(n.d->GetExtraSubnets(), ElementsAre("10.0.5"));
  EXPECT_EQ(n.log.Count("[HTTP扫描] 自动学习到新子网: 10.0.5 (来自 10.0.5.7)"), 1u);
  EXPECT_EQ(n.log.Count("[HTTP] handleInfo 收到请求 (来自: 10.0.5.7:40000, busy=false)"), 2u);
  // The scan runs off the handler's thread, so this waits up to one second (100 × 10 ms) for it
  // before counting.
  for (int i = 0; i < 100 && scans.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(scans.load(), 1);
}

TEST(HttpEndpointTest, RegisterAdmitsTheCallerAndAGoodbyeRemovesIt) {
  Node n(1);
  std::vector<std::string> lost;
  n.d->SetDeviceLostCallback([&](const DevicePtr& d) { lost.push_back(d->Alias); });
  MulticastMessage m = SenderAnnouncement(testing::TestID(2).String(), "Laptop", "222222", 23000);
  HttpAnswer a = n.d->handleRegister(Post("10.0.0.9:4000", EncodeMulticastMessage(m)));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  auto answer = DecodeMulticastMessage(a.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Fingerprint, testing::TestID(1).String());
  EXPECT_FALSE(answer->Announce);
  auto dev = n.d->GetDeviceCached(m.Fingerprint);
  ASSERT_TRUE(dev);
  // The IP is the host part of the exchange's from field. No UDP address is kept, because the
  // message did not arrive by UDP.
  EXPECT_EQ(dev->RemoteIP, "10.0.0.9");
  EXPECT_FALSE(dev->RemoteAddr);
  EXPECT_TRUE(n.log.Has("[局域网] 发现设备(HTTP): Laptop (配对码: 222222, 来自: 10.0.0.9)"));
  EXPECT_TRUE(n.log.Has("[局域网] 设备上线 [HTTP-register]"));

  // Built like the goodbye SendGoodbye sends: type, fingerprint and Busy set, nothing else.
  MulticastMessage bye;
  bye.Type = "goodbye";
  bye.Fingerprint = m.Fingerprint;
  bye.Busy = true;
  EXPECT_EQ(n.d->handleRegister(Post("10.0.0.9:4000", EncodeMulticastMessage(bye))).status, 200);
  EXPECT_EQ(n.d->GetDeviceCached(m.Fingerprint), nullptr);
  EXPECT_THAT(lost, ElementsAre("Laptop"));
}

TEST(HttpEndpointTest, AnInvitationPutsTheCallersAddressFirstWhenItNamesAPort) {
  struct Case {
    const char* name;
    int port;
    std::string from;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"port 23000",
       23000,
       "10.77.0.1:41000",
       {"tcp://10.77.0.1:23000", "tcp://10.9.9.9:23000", "tcp://10.8.8.8:23000"}},
      {"no port", 0, "10.77.0.1:41000", {"tcp://10.9.9.9:23000", "tcp://10.8.8.8:23000"}},
      {"unreadable caller", 23000, "?", {"tcp://10.9.9.9:23000", "tcp://10.8.8.8:23000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(1);
    std::vector<MulticastMessage> got;
    n.d->SetInviteReceivedCallback([&](const MulticastMessage& m) { got.push_back(m); });
    HttpAnswer a = n.d->handleRegister(Post(c.from, EncodeMulticastMessage(Invitation(2, c.port))));
    EXPECT_EQ(a.status, 200);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Type, "invite");
    EXPECT_EQ(got[0].LocalCode, "654321");
    EXPECT_EQ(got[0].Alias, "Sender");
    EXPECT_EQ(got[0].Addresses, c.want);
    EXPECT_TRUE(n.log.Has("[局域网] 收到邀请(HTTP): Sender (来自: "));
  }
}

TEST(HttpEndpointTest, AnInvitationWithoutCallbackAdmitsOnlyAndAThrowingCallbackIsLogged) {
  Node n(1);
  const std::string body = EncodeMulticastMessage(Invitation(2, 23000));
  // Without a callback the invitation still admits the sender as a device, but the invitation
  // itself is neither passed on nor logged.
  EXPECT_EQ(n.d->handleRegister(Post("10.77.0.1:41000", body)).status, 200);
  EXPECT_TRUE(n.d->GetDeviceCached(testing::TestID(2).String()));
  EXPECT_FALSE(n.log.Has("收到邀请"));

  // An exception from the callback is caught inside the handler. The caller still gets 200 with a
  // decodable message, and the exception's text is logged.
  n.d->SetInviteReceivedCallback(
      [](const MulticastMessage&) { throw std::runtime_error("connector exploded"); });
  HttpAnswer a = n.d->handleRegister(Post("10.77.0.1:41000", body));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(DecodeMulticastMessage(a.body));
  EXPECT_TRUE(n.log.Has("[局域网] 邀请回调 panic: connector exploded"));
}

// --- the server ---

TEST(HttpServerTest, RoutesMethodsAndLimitsOverTheWire) {
  Node n(1);
  const int port = n.Serve();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(Peer::HTTPUp(*n.d));
  EXPECT_FALSE(n.d->GetHTTPBindError());
  EXPECT_TRUE(n.log.Has("[局域网] HTTP 发现服务启动 127.0.0.1:"));

  auto r = Call("GET", URL(port, kRegister));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed\n");
  // The info path answers every method, while register takes POST only (GET gave 405 above).
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    r = Call(method, URL(port, kInfo));
    EXPECT_EQ(r.status, 200);
    auto m = DecodeMulticastMessage(r.body);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->Announce);
  }
  EXPECT_EQ(Call("GET", URL(port, "/api/localsend/v1/other")).status, 404);
  EXPECT_EQ(Call("POST", URL(port, kRegister), "not json").body, "invalid JSON\n");

  // A body above the limit is refused; the server goes on.
  auto big = net::HttpClient(2s).Post(URL(port, kRegister), "application/json",
                                      std::string(65 * 1024, ' '));
  // The server may close the connection before the client has sent all 65 KiB, so a failed post is
  // allowed; only an answer that does arrive must be 413.
  if (big) EXPECT_EQ(big->status, 413);
  // The refused body leaves the server serving.
  EXPECT_EQ(Call("GET", URL(port, kInfo)).status, 200);

  // A real caller is admitted with its loopback address.
  MulticastMessage m = SenderAnnouncement(testing::TestID(2).String(), "Laptop", "222222", 23000);
  r = Call("POST", URL(port, kRegister), EncodeMulticastMessage(m));
  EXPECT_EQ(r.status, 200);
  auto dev = n.d->GetDeviceCached(m.Fingerprint);
  ASSERT_TRUE(dev);
  // Over the wire the admitted IP is the loopback peer address of the TCP connection.
  EXPECT_EQ(dev->RemoteIP, "127.0.0.1");
}

// A raw connection to the server that sends `data` and stays open.
int OpenRaw(int port, const std::string& data) {
  // The caller owns the returned descriptor and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  if (!data.empty())
    EXPECT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  return fd;
}

TEST(HttpServerTest, StopEndsIdleAndHalfSentConnectionsAtOnce) {
  Node n(1);
  const int port = n.Serve();
  ASSERT_GT(port, 0);
  // A kept-alive connection after one answered request, one that sent half
  // a request, one that sent nothing.
  int kept = OpenRaw(port, "GET /api/localsend/v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[4096];
  // Reading the first answer makes sure the request was served, so this connection is now idle in
  // keep-alive.
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
  int half =
      OpenRaw(port, "POST /api/localsend/v1/register HTTP/1.1\r\nContent-Length: 50\r\n\r\n{");
  int silent = OpenRaw(port, "");
  // Gives the server time to accept all three before the stop is timed.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  Peer::StopHTTP(*n.d);
  auto took = std::chrono::steady_clock::now() - t0;
  std::printf(
      "[ figure ] endpoint stop with 3 open connections: %lld us\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  // Stop must close all three at once rather than wait for their read or idle limits.
  EXPECT_LT(took, 100ms);
  EXPECT_FALSE(Peer::HTTPUp(*n.d));
  for (int fd : {kept, half, silent}) {
    // Each sees the end of its connection (possibly after an answer).
    ssize_t got;
    // Drain until end of stream or error; kept may still have bytes queued.
    while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_LE(got, 0);
    ::close(fd);
  }
}

TEST(HttpServerTest, SlowClientsHoldNoWorkerBeyondTheirLimits) {
  FakeClock clock;
  auto o = testing::OfflineOptions(&clock);
  o.http.listenHost = "127.0.0.1";
  o.http.port = 0;
  // Two workers and a queue of two make the capacity exactly four connections.
  o.http.server.workers = 2;
  o.http.server.queue = 2;
  o.http.server.read = 200ms;
  o.http.server.idle = 10s;
  Node n(1, std::move(o));
  const int port = n.Serve();
  // Two connections that never send take both workers until the read
  // limit; two more wait in the queue; beyond that connections are closed.
  std::vector<int> fds;
  // Six silent connections: the first two occupy the workers, the next two wait in the queue, and
  // the last two have no room.
  for (int i = 0; i < 6; ++i) fds.push_back(OpenRaw(port, ""));
  char buf[4096];
  // recv returning 0 is an orderly close with no answer written.
  for (int i : {4, 5}) EXPECT_EQ(::recv(fds[i], buf, 1, 0), 0) << "no room: closed unanswered";
  // Once their read limits passed (two rounds of 200 ms), the server answers
  // again; until then a newcomer may find no room.
  auto t0 = std::chrono::steady_clock::now();
  auto r = net::HttpClient(3s).Get(URL(port, kInfo));
  // Worked timing: the first pair is released at about 200 ms, the queued pair then take the
  // workers until about 400 ms. Retrying for up to 1.5 s covers both rounds with margin.
  while (!r && std::chrono::steady_clock::now() - t0 < 1500ms) {
    std::this_thread::sleep_for(20ms);
    r = net::HttpClient(3s).Get(URL(port, kInfo));
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);

  // Two kept-alive connections idle after their first answer hold both
  // workers; a newcomer takes one over at once instead of waiting 10 s.
  for (int i = 0; i < 2; ++i) {
    // Each of these gets its answer and then sits idle with a 10 s idle limit, holding a worker.
    fds.push_back(OpenRaw(port, "GET /api/localsend/v1/info HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_GT(::recv(fds.back(), buf, sizeof buf, 0), 0);
  }
  t0 = std::chrono::steady_clock::now();
  r = net::HttpClient(3s).Get(URL(port, kInfo));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Answered well under 500 ms, far below the 10 s idle limit, so an idle connection gave its
  // worker up to the newcomer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  for (int fd : fds) ::close(fd);
}

TEST(HttpServerTest, ABindFailureIsKeptAndLogged) {
  Node a(1);
  const int port = a.Serve();
  // Given a's bound port, so b's bind has to fail.
  Node b(2, port);
  Peer::StartHTTP(*b.d);
  auto err = b.d->GetHTTPBindError();
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message(), ::testing::HasSubstr("address already in use"));
  EXPECT_TRUE(
      b.log.Has("[局域网] HTTP 发现服务绑定失败: " + err->message() + " (仍通过 UDP 工作)"));
  // Discovery goes on by UDP: the health check does not hold the failure
  // against the object.
  EXPECT_TRUE(Peer::HTTPUp(*b.d));
  // Stopping reports the endpoint down even though it never bound.
  Peer::StopHTTP(*b.d);
  EXPECT_FALSE(Peer::HTTPUp(*b.d));
}

// --- the client calls, between two objects on loopback ---

TEST(HttpClientCallsTest, ProbeReplyAndGoodbyeBetweenTwoObjects) {
  Node b(2);
  const int port = b.Serve();
  // a gets b's port, so a's client calls all reach b's endpoint.
  Node a(1, port);
  const std::string fa = testing::TestID(1).String(), fb = testing::TestID(2).String();

  // One probe admits in both directions: a learns b from the answer, and b learns a from the
  // posted message.
  EXPECT_TRUE(a.d->httpProbeIP("127.0.0.1", 500ms));
  ASSERT_TRUE(a.d->GetDeviceCached(fb));
  EXPECT_EQ(a.d->GetDeviceCached(fb)->RemoteIP, "127.0.0.1");
  EXPECT_TRUE(a.log.Has("[HTTP扫描] 发现设备: " + fb.substr(0, 8) + " (127.0.0.1) alias=Quorvale"));
  EXPECT_TRUE(b.d->GetDeviceCached(fa)) << "the probe registered the prober";

  // Known already: still true.
  EXPECT_TRUE(a.d->QuickProbe("127.0.0.1"));
  // Both lists are cleared, so what follows shows that sendHTTPReply alone admits at both ends.
  a.d->ClearDevices();
  b.d->ClearDevices();
  a.d->sendHTTPReply("127.0.0.1");
  EXPECT_TRUE(a.d->GetDeviceCached(fb));
  EXPECT_TRUE(b.d->GetDeviceCached(fa));
  EXPECT_TRUE(a.log.Has("[局域网] 发现设备(HTTP回复): Quorvale (配对码: "));

  // The goodbye removes a at b.
  std::atomic<int> lost{0};
  b.d->SetDeviceLostCallback([&](const DevicePtr&) { ++lost; });
  MulticastMessage bye;
  bye.Type = "goodbye";
  bye.Fingerprint = fa;
  bye.Busy = true;
  // The posts run on a's pool, so the test polls b's callback for up to one second (200 × 5 ms).
  a.d->httpBroadcastGoodbye(EncodeMulticastMessage(bye));
  // One target, because b's address is the only RemoteIP a knows.
  EXPECT_TRUE(a.log.Has("[局域网] 已发送 HTTP goodbye 兜底 (1 targets)"));
  for (int i = 0; i < 200 && lost.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(b.d->GetDeviceCached(fa), nullptr);

  // Hidden: b answers busy, a's probe fails and its invitation is refused.
  b.d->SetHiddenQuiet(true);
  // Hidden b answers 503 with "busy\n", which does not decode as a message, so the probe fails.
  EXPECT_FALSE(a.d->httpProbeIP("127.0.0.1", 500ms));
  MulticastMessage inv = a.d->BuildMulticastMessage(false);
  auto st = a.d->SendInviteHTTP("127.0.0.1", inv);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device busy");
  // Type is set to invite before the post, so it stays changed even when the call fails.
  EXPECT_EQ(inv.Type, "invite");
  b.d->SetHiddenQuiet(false);
  // Rebuilt because SendInviteHTTP changed the message's type in place.
  inv = a.d->BuildMulticastMessage(false);
  EXPECT_TRUE(a.d->SendInviteHTTP("127.0.0.1", inv));
  EXPECT_TRUE(a.log.Has("[局域网] 已发送邀请到 127.0.0.1 (HTTP)"));
}

TEST(HttpClientCallsTest, CallsToNobodyFailWithinTheirLimits) {
  auto closed = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closed);
  const int port = (*closed)->Port();
  (void)(*closed)->Close();
  Node a(1, port);
  EXPECT_FALSE(a.d->httpProbeIP("127.0.0.1", 300ms));
  MulticastMessage inv = a.d->BuildMulticastMessage(false);
  auto st = a.d->SendInviteHTTP("127.0.0.1", inv);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("HTTP invite failed: Post \"http://127.0.0.1:"));
  // Failed calls admit nothing.
  EXPECT_THAT(a.d->GetDevices(), IsEmpty());

  // A server that accepts and never answers: the whole-request limit ends the call.
  auto mute = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(mute);
  Node c(3, (*mute)->Port());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.d->httpProbeIP("127.0.0.1", 200ms));
  auto took = std::chrono::steady_clock::now() - t0;
  // The probe takes about its whole 200 ms limit, and no more than that plus slack.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 600ms);
}

TEST(HttpClientCallsTest, UdpInvitationGoesTwiceAndNeedsAnAddressAndASocket) {
  auto sender = net::UdpSocket::ListenReuseAddr("127.0.0.1", 0);
  auto receiver = net::UdpSocket::ListenReuseAddr("127.0.0.1", 0);
  ASSERT_TRUE(sender && receiver);
  Node a(1);
  MulticastMessage inv = a.d->BuildMulticastMessage(false);
  auto st = a.d->SendInviteTo(std::nullopt, *sender, inv);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no UDP address for device");
  // The type is set before the address check, so even a refused call has changed it.
  EXPECT_EQ(inv.Type, "invite");
  const net::UdpAddress to{"127.0.0.1", (*receiver)->LocalAddr().port};
  // A missing socket is refused with the same message as a missing address.
  st = a.d->SendInviteTo(to, nullptr, inv);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no UDP address for device");

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.d->SendInviteTo(to, *sender, inv));
  // Sending two copies includes one inviteSpacing wait between them, which shows in the elapsed
  // time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
  char buf[2048];
  // Both copies arrive as separate datagrams, each a whole invitation.
  for (int i = 0; i < 2; ++i) {
    auto got = (*receiver)->ReadFrom(buf, sizeof buf);
    ASSERT_TRUE(got);
    auto m = DecodeMulticastMessage(std::string_view(buf, got->size));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, "invite");
  }
  EXPECT_TRUE(a.log.Has("(UDP)"));
}

// Both run in a fresh namespace: the object is started (it multicasts and
// its endpoint listens on every address).
DiscoveryOptions NamespaceOptions(const net::Interface& iface) {
  DiscoveryOptions o;
  // Exactly one interface and a default route through its first address, so the object binds only
  // what the namespace has.
  o.interfaces = [iface] { return base::Result<std::vector<net::Interface>>({iface}); };
  o.defaultRouteIP = [ip = iface.addrs.front().ip] { return std::optional<std::string>(ip); };
  // No file exists for the object, whatever path it asks about.
  o.fileExists = [](const std::string&) { return false; };
  for (auto& w : o.timing.initialAnnounce) w = 60s;  // no announcements of its own
  return o;
}

TEST(HttpInNamespaceTest, AReplyToAnUnreachableEndpointGoesByUDPToTheDiscoveryPort) {
  RUN_IN_FRESH_NETNS([&] {
    LogSink log;
    auto o = NamespaceOptions(testing::LabInterface("va", "10.77.0.1"));
    // Its endpoint on its own address only: nothing answers HTTP at the
    // announcer's address in this namespace.
    o.http.listenHost = "10.77.0.1";
    auto d = NewLocalDiscovery(testing::TestID(1), 0, std::move(o));
    d->SetLogCallback([&](const std::string& l) { log.Add(l); });
    ASSERT_TRUE(d->Start());
    EXPECT_TRUE(Peer::HTTPUp(*d));
    // The announcer: a bare UDP socket on the discovery port, no endpoint.
    auto announcer = net::UdpSocket::ListenReuseAddr("10.77.0.2", 23317);
    ASSERT_TRUE(announcer);
    d->sendHTTPReply("10.77.0.2");
    pollfd p{(*announcer)->NativeFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "no UDP reply";
    char buf[4096];
    auto got = (*announcer)->ReadFrom(buf, sizeof buf);
    ASSERT_TRUE(got);
    auto m = DecodeMulticastMessage(std::string_view(buf, got->size));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Fingerprint, testing::TestID(1).String());
    EXPECT_FALSE(m->Announce);
    // The reply leaves from the object's own interface address.
    EXPECT_EQ(got->from.ip, "10.77.0.1");
    d->Stop();
    EXPECT_FALSE(Peer::HTTPUp(*d));
  });
}

TEST(HttpInNamespaceTest, ASecondObjectKeepsItsBindErrorAndStillHearsTheFirstByUDP) {
  RUN_IN_FRESH_NETNS([&] {
    auto va = testing::LabInterface("va", "10.77.0.1");
    LogSink log;  // outlives the objects, which log until they are gone
    auto first = NewLocalDiscovery(testing::TestID(1), 0, NamespaceOptions(va));
    auto o = NamespaceOptions(va);
    // The second's first announcement comes after 10 ms instead of 60 s, so the first can hear it
    // quickly.
    o.timing.initialAnnounce[0] = 10ms;
    auto second = NewLocalDiscovery(testing::TestID(2), 0, std::move(o));
    second->SetLogCallback([&](const std::string& l) { log.Add(l); });
    ASSERT_TRUE(first->Start());
    // Both start successfully: a failed HTTP bind is kept, not returned by Start.
    ASSERT_TRUE(second->Start());
    EXPECT_FALSE(first->GetHTTPBindError());
    auto err = second->GetHTTPBindError();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "listen tcp :23317: bind: address already in use");
    EXPECT_TRUE(
        log.Has("[局域网] HTTP 发现服务绑定失败: listen tcp :23317: bind: address already "
                "in use (仍通过 UDP 工作)"));
    // The second's announcement reaches the first by multicast loopback,
    // and it is healthy on UDP alone.
    for (int i = 0; i < 200 && !first->GetDeviceCached(testing::TestID(2).String()); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(first->GetDeviceCached(testing::TestID(2).String()));
    EXPECT_TRUE(second->IsHealthy());
  });
}

}  // namespace
}  // namespace quorvale::discovery
