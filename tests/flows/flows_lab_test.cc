// `quorvale send` and `quorvale receive` as a user runs them, each in its own
// namespace of the network lab with a HOME of its own; the pairing code is
// read from the sender's output. Every relay list is explicit: "none", or a
// quorvale-relay inside the lab.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lab/lab.h"

namespace quorvale::testlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSeparator(40, '=');
constexpr int kRelayPort = 7788;
constexpr int kDirectPort = 23000;
constexpr int kDiscoveryPort = 23317;
constexpr int64_t kMiB = 1048576;

// The texts a failed transfer may be reduced to when the peer went away.
const std::set<std::string> kPeerGoneTexts = {
    "peer disconnected",
    "connection reset by peer (peer may have exited)",
    "connection lost (peer may have exited)",
    "connection closed",
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- trees on disk ---

// Writes `size` bytes of a pseudo-random stream (xorshift, from `seed`).
void WritePattern(const fs::path& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t x = seed | 1;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const int64_t n = std::min<int64_t>(left, kMiB);
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

void SetModeAndTime(const fs::path& path, mode_t mode, time_t mtime) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct FileFacts {
  bool dir = false;
  int64_t size = 0;
  mode_t mode = 0;
  time_t mtime = 0;
  bool operator==(const FileFacts&) const = default;
};

std::map<std::string, FileFacts> Facts(const fs::path& root) {
  std::map<std::string, FileFacts> facts;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    FileFacts f;
    f.dir = S_ISDIR(st.st_mode);
    if (!f.dir) {  // directories: only that they exist
      f.size = st.st_size;
      f.mode = st.st_mode & 07777;
      f.mtime = st.st_mtime;
    }
    facts[fs::relative(e.path(), root).string()] = f;
  }
  return facts;
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(kMiB), bb(kMiB);
  for (;;) {
    fa.read(ba.data(), kMiB);
    fb.read(bb.data(), kMiB);
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
  }
}

// Same entries, and for every file the same bytes, size, permission bits and
// modification time.
testing::AssertionResult SameTree(const fs::path& want, const fs::path& got) {
  if (!fs::is_directory(got)) return testing::AssertionFailure() << got << " is missing";
  const auto a = Facts(want), b = Facts(got);
  std::string diff;
  for (const auto& [rel, f] : a) {
    auto it = b.find(rel);
    if (it == b.end()) {
      diff += "  missing " + rel + "\n";
    } else if (!(it->second == f)) {
      diff += "  differs " + rel + ": size " + std::to_string(it->second.size) + " vs " +
              std::to_string(f.size) + ", mode " + std::to_string(it->second.mode) + " vs " +
              std::to_string(f.mode) + ", mtime " + std::to_string(it->second.mtime) + " vs " +
              std::to_string(f.mtime) + "\n";
    } else if (!f.dir && !SameContent(want / rel, got / rel)) {
      diff += "  other bytes in " + rel + "\n";
    }
  }
  for (const auto& [rel, f] : b)
    if (!a.contains(rel)) diff += "  extra " + rel + "\n";
  if (!diff.empty()) return testing::AssertionFailure() << "trees differ:\n" << diff;
  return testing::AssertionSuccess();
}

// A new directory for one test's files. A resumable ".partial" file carries
// a user extended attribute, which some tmpfs kernels refuse: then the build
// directory (on disk) is used instead of /tmp.
fs::path ScratchDir(const std::string& name) {
  for (const std::string base : {std::string("/tmp"), std::string(FLOWS_SCRATCH_FALLBACK)}) {
    std::string tmpl = base + "/" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) continue;
    const std::string probe = tmpl + "/probe";
    std::ofstream(probe).close();
    const bool keeps = ::setxattr(probe.c_str(), "user.qvflows", "1", 1, 0) == 0;
    fs::remove(probe);
    if (keeps) return tmpl;
    fs::remove(tmpl);
  }
  return {};
}

// --- the programs ---

// One run of the quorvale program in a lab namespace.
class Quorvale {
 public:
  // `cwd`: the directory the program starts in (empty: ours).
  Quorvale(Lab& lab, int k, const fs::path& home, std::vector<std::string> args,
           const fs::path& cwd = {})
      : started_(Clock::now()) {
    std::vector<std::string> argv;
    if (cwd.empty()) {
      argv.push_back(QUORVALE_BIN);
    } else {
      argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", QUORVALE_BIN,
              cwd.string()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = lab.Spawn(k, argv, {"HOME=" + home.string()});
    EXPECT_TRUE(p) << p.error().message();
    if (p) process_.emplace(std::move(*p));
  }

  bool ok() const { return process_.has_value(); }
  Clock::time_point started() const { return started_; }

  // The first line (ever printed) that satisfies `match`, waiting for it.
  std::optional<std::string> Line(const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds limit) {
    if (!process_) return std::nullopt;
    for (const auto& l : process_->Lines())
      if (match(l)) return l;
    auto line = process_->WaitForLine(match, limit);
    if (!line) return std::nullopt;
    return *line;
  }
  std::optional<std::string> LineStarting(const std::string& prefix,
                                          std::chrono::milliseconds limit) {
    return Line([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  }
  std::optional<std::string> LineHolding(const std::string& part, std::chrono::milliseconds limit) {
    return Line([&](const std::string& l) { return l.find(part) != std::string::npos; }, limit);
  }

  // The pairing code between the markers of the sender's code block.
  std::string Code() {
    auto line = LineStarting("  >>> ", 30s);
    if (!line) return "";
    std::smatch m;
    if (!std::regex_match(*line, m, std::regex(R"(  >>> (\d{6}) <<<)"))) return "";
    return m[1];
  }

  // Reads the rest of the output and waits for the end: the exit status,
  // or -1 when it did not end within `limit`.
  int Finish(std::chrono::milliseconds limit) {
    if (!process_) return -1;
    const auto deadline = Clock::now() + limit;
    (void)process_->WaitForLine([](const std::string&) { return false; }, limit);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto status = process_->Wait(std::max(left, 100ms));
    return status ? *status : -1;
  }

  base::Status Signal(int sig) { return process_->Signal(sig); }

  const std::vector<std::string>& Lines() const {
    static const std::vector<std::string> none;
    return process_ ? process_->Lines() : none;
  }
  // Everything read so far, lines joined again with their line feeds.
  std::string Output() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  Clock::time_point started_;
  std::optional<LabProcess> process_;
};

// A TCP listener inside a namespace that only counts who knocks: it stands
// where a relay is configured, to show that nobody contacts it.
class KnockCounter {
 public:
  KnockCounter(Lab& lab, int k, int port) {
    auto fd = lab.ListenTCP(k, port);
    EXPECT_TRUE(fd) << fd.error().message();
    if (fd) fd_ = *fd;
  }
  ~KnockCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Connections that reached the backlog so far.
  int Knocks() {
    int n = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, 0) <= 0) return n;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }

 private:
  int fd_ = -1;
};

// --- the fixture ---

class FlowsLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto lab = Lab::Create(3);  // 0 sends, 1 receives, 2 holds a relay
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    root_ = ScratchDir("qvflows");
    ASSERT_FALSE(root_.empty());
    for (const char* d : {"home-send", "home-recv", "out"}) fs::create_directories(root_ / d);
  }
  void TearDown() override {
    lab_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path SenderHome() const { return root_ / "home-send"; }
  fs::path ReceiverHome() const { return root_ / "home-recv"; }
  fs::path Out() const { return root_ / "out"; }

  // A tree with nested directories, an empty directory, an empty file, a
  // file of a few MiB and files with different permission bits and times.
  fs::path MakeTree() {
    const fs::path src = root_ / "payload";
    fs::create_directories(src / "nested/a/b");
    fs::create_directories(src / "nested/empty-dir");
    fs::create_directories(src / "bin");
    std::ofstream(src / "top.txt") << "hello\n";
    std::ofstream(src / "name with spaces.txt") << "spaces are kept\n";
    std::ofstream(src / "bin/run.sh") << "#!/bin/sh\necho hi\n";
    std::ofstream(src / "empty").close();
    WritePattern(src / "nested/a/b/deep.dat", 200 * 1024 + 7, 11);
    WritePattern(src / "nested/a/big.bin", 3 * kMiB + 123, 12);
    SetModeAndTime(src / "top.txt", 0644, 1600000000);
    SetModeAndTime(src / "name with spaces.txt", 0600, 1600000100);
    SetModeAndTime(src / "bin/run.sh", 0755, 1500000000);
    SetModeAndTime(src / "empty", 0640, 1400000000);
    SetModeAndTime(src / "nested/a/b/deep.dat", 0444, 1700000000);
    SetModeAndTime(src / "nested/a/big.bin", 0664, 1234567890);
    return src;
  }

  // Egress of namespace k limited to `rate` (tc syntax), so that a large
  // file takes long enough to be cut in the middle. False when tc refused.
  bool Throttle(int k, const std::string& rate) {
    auto r = lab_->Run(k, {"tc", "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", rate,
                           "burst", "1mb", "latency", "200ms"});
    if (!r) std::fprintf(stderr, "no throttle (%s)\n", r.error().message().c_str());
    return r.has_value();
  }
  void Unthrottle(int k) { (void)lab_->Run(k, {"tc", "qdisc", "del", "dev", "eth0", "root"}); }

  // Bytes namespace k has received on eth0.
  int64_t ReceivedBytes(int k) {
    auto r = lab_->Run(k, {"cat", "/sys/class/net/eth0/statistics/rx_bytes"});
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::stoll(*r) : 0;
  }

  // Waits until `path` holds at least `bytes`; its size then, or -1.
  static int64_t WaitForSize(const fs::path& path, int64_t bytes, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && st.st_size >= bytes) return st.st_size;
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // A sender of `path` in namespace 0 whose code block has been printed.
  std::unique_ptr<Quorvale> StartSender(const fs::path& path, const std::string& relay) {
    auto s = std::make_unique<Quorvale>(*lab_, 0, SenderHome(),
                                        std::vector<std::string>{"send", "--relay", relay, path});
    code_ = s->Code();
    EXPECT_EQ(code_.size(), 6u) << s->Output();
    // The code block is printed after the listener started.
    EXPECT_TRUE(s->LineStarting("(Press Ctrl+C to cancel)", 10s)) << s->Output();
    return s;
  }

  std::unique_ptr<Quorvale> StartReceiver(std::vector<std::string> flags,
                                          const fs::path& cwd = {}) {
    std::vector<std::string> args = {"receive"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(code_);
    return std::make_unique<Quorvale>(*lab_, 1, ReceiverHome(), args, cwd);
  }

  // Both ran to a completed transfer, exit 0, and the tree arrived.
  void ExpectCompleted(Quorvale& sender, Quorvale& receiver, const fs::path& src,
                       const std::string& savedTo) {
    EXPECT_EQ(receiver.Finish(120s), 0) << receiver.Output();
    EXPECT_EQ(sender.Finish(30s), 0) << sender.Output();
    EXPECT_NE(sender.Output().find("\n\nTransfer complete!\n"), std::string::npos)
        << sender.Output();
    EXPECT_NE(receiver.Output().find("\n\nTransfer complete!\nFiles saved to: " + savedTo + "\n"),
              std::string::npos)
        << receiver.Output();
    EXPECT_TRUE(SameTree(src, Out() / src.filename()));
  }

  // Seconds from the receiver's start to its "connected" line.
  static double ConnectSeconds(Quorvale& receiver, const std::string& line) {
    auto got = receiver.Line([&](const std::string& l) { return l == line; }, 60s);
    EXPECT_TRUE(got) << "no \"" << line << "\" in\n" << receiver.Output();
    return Seconds(Clock::now() - receiver.started());
  }

  void WriteConfig(const fs::path& home, const std::string& json) {
    fs::create_directories(home / ".quorvale");
    std::ofstream(home / ".quorvale/config.json") << json;
  }

  std::unique_ptr<Lab> lab_;
  fs::path root_;
  std::string code_;
};

// The lines both flows start with.
std::vector<std::string> Heading() {
  return {"Quorvale - File Transfer", kSeparator, "", "[1/3] Loading certificate..."};
}

void ExpectLinesFrom(const std::vector<std::string>& lines, size_t at,
                     const std::vector<std::string>& want, const std::string& output) {
  ASSERT_GE(lines.size(), at + want.size()) << output;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(lines[at + i], want[i]) << "line " << at + i << " of\n" << output;
}

// The whole of a sender's output up to the wait, and its progress lines.
TEST_F(FlowsLabTest, ByCodeWithMulticastPrintsEveryStepAndTheTreeArrives) {
  // A relay is configured in both homes; --relay none must keep everyone
  // away from it.
  KnockCounter configuredRelay(*lab_, 2, kRelayPort);
  const std::string config = R"({"relays": ["10.77.0.3:7788"]})";
  WriteConfig(SenderHome(), config);
  WriteConfig(ReceiverHome(), config);
  const fs::path src = MakeTree();

  auto sender = StartSender(src, "none");
  auto receiver = StartReceiver({"--relay", "none", "-o", Out().string()});
  const double connected = ConnectSeconds(*receiver, "  ✅ Connected via LAN (remote: 10.77.0.1)");
  ExpectCompleted(*sender, *receiver, src, Out().string());
  std::printf("connected by code (multicast) after %.2f s\n", connected);

  const auto& s = sender->Lines();
  const std::string sout = sender->Output();
  ExpectLinesFrom(s, 0, Heading(), sout);
  ExpectLinesFrom(s, 4, {"[2/3] Scanning files..."}, sout);
  // The scan line overwrites itself: one or more reports, no line feed.
  ASSERT_GT(s.size(), 5u);
  EXPECT_TRUE(std::regex_match(s[5], std::regex("(\r  Scanning: \\d+ files - )+"))) << sout;
  EXPECT_TRUE(s[5].ends_with("\r  Scanning: 12 files - ")) << sout;  // 6 files, 6 directories
  const std::string total = [] {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB",
                  (6 + 16 + 18 + 0 + 200 * 1024 + 7 + 3 * kMiB + 123) / double(kMiB));
    return std::string(text);
  }();
  ExpectLinesFrom(s, 6,
                  {"  Found 6 files, total size: " + total, "[3/3] Starting listener...",
                   "  Relay: disabled", "  Direct listener on port 23000", "", kSeparator,
                   "Share this PAIRING CODE with the receiver:", "", "  >>> " + code_ + " <<<", "",
                   kSeparator, "", "Local addresses (for LAN transfer):", "  - 10.77.0.1", "",
                   "Waiting for receiver to connect...", "(Press Ctrl+C to cancel)"},
                  sout);

  const auto& r = receiver->Lines();
  const std::string rout = receiver->Output();
  ExpectLinesFrom(r, 0, Heading(), rout);
  ExpectLinesFrom(r, 4,
                  {"  Relay: disabled", "[2/2] Connecting (LAN + relay)...", "  Relay servers: []"},
                  rout);

  // Progress overwrites itself with a carriage return on both sides; the
  // last report of the 3 MiB file shows all of it.
  const std::regex bigDone(
      "\r  \\[\\d/6\\] 🔄 3\\.00 / 3\\.00 MB \\| Total: \\d{1,3}\\.\\d{4}%    ");
  EXPECT_TRUE(std::regex_search(sout, bigDone)) << sout;
  EXPECT_TRUE(std::regex_search(rout, bigDone)) << rout;
  EXPECT_NE(rout.find("\r  [6/6] 🔄 "), std::string::npos) << rout;
  EXPECT_NE(rout.find("| Total: 100.0000%    "), std::string::npos) << rout;

  EXPECT_EQ(configuredRelay.Knocks(), 0);
}

// Without multicast the receiver finds the sender by its HTTP scan of the
// subnet.
TEST_F(FlowsLabTest, ByCodeWithMulticastDroppedFindsTheSenderByScan) {
  ASSERT_TRUE(lab_->DropMulticast(0));
  ASSERT_TRUE(lab_->DropMulticast(1));
  const fs::path src = MakeTree();
  auto sender = StartSender(src, "none");
  auto receiver = StartReceiver({"--relay", "none", "-o", Out().string()});
  const double connected = ConnectSeconds(*receiver, "  ✅ Connected via LAN (remote: 10.77.0.1)");
  ExpectCompleted(*sender, *receiver, src, Out().string());
  std::printf("connected by code (HTTP scan) after %.2f s\n", connected);
  EXPECT_LT(connected, 15.0);
}

// The address given with -a, a private one: type "LAN". The receiver runs
// in its output directory with "-o .", and names that directory in full.
TEST_F(FlowsLabTest, GivenAddressConnectsAsLAN) {
  const fs::path src = MakeTree();
  auto sender = StartSender(src, "none");
  auto receiver = StartReceiver({"--relay", "none", "-a", "10.77.0.1", "-o", "."}, Out());
  const double connected = ConnectSeconds(*receiver, "  ✅ Connected via LAN (remote: 10.77.0.1)");
  ExpectCompleted(*sender, *receiver, src, Out().string());
  ExpectLinesFrom(receiver->Lines(), 4,
                  {"  Relay: disabled", "[2/2] Connecting to 10.77.0.1 (direct mode)..."},
                  receiver->Output());
  std::printf("connected by address after %.2f s\n", connected);
}

// A given address that is not private makes a "direct" connection. The two
// namespaces get documentation addresses (203.0.113.0/24) on their own
// bridge; nothing leaves the lab.
TEST_F(FlowsLabTest, GivenPublicAddressConnectsAsDirect) {
  ASSERT_TRUE(lab_->SetAddress(0, "eth0", "203.0.113.1/24"));
  ASSERT_TRUE(lab_->SetAddress(1, "eth0", "203.0.113.2/24"));
  const fs::path src = MakeTree();
  auto sender = StartSender(src, "none");
  EXPECT_TRUE(sender->LineStarting("  - 203.0.113.1", 1s)) << sender->Output();
  auto receiver =
      StartReceiver({"--relay", "none", "-a", "203.0.113.1:23000", "-o", Out().string()});
  const double connected =
      ConnectSeconds(*receiver, "  ✅ Connected via direct (remote: 203.0.113.1)");
  std::printf("connected by a public address after %.2f s\n", connected);
  ExpectCompleted(*sender, *receiver, src, Out().string());
}

// A dead address costs about a second; then the local network finds the
// sender by its code. Measured against a receive by code alone in the same
// lab, which the second run repeats (everything is already in place).
TEST_F(FlowsLabTest, DeadGivenAddressFallsBackToTheLocalNetworkQuickly) {
  const fs::path src = MakeTree();
  const std::string connectedLine = "  ✅ Connected via LAN (remote: 10.77.0.1)";
  double byCode = 0, afterDead = 0;
  {
    auto sender = StartSender(src, "none");
    auto receiver = StartReceiver({"--relay", "none", "-o", Out().string()});
    byCode = ConnectSeconds(*receiver, connectedLine);
    ExpectCompleted(*sender, *receiver, src, Out().string());
  }
  {
    auto sender = StartSender(src, "none");
    auto receiver = StartReceiver({"--relay", "none", "-a", "10.77.0.99", "-o", Out().string()});
    afterDead = ConnectSeconds(*receiver, connectedLine);
    ExpectCompleted(*sender, *receiver, src, Out().string());
    EXPECT_NE(receiver->Output().find("[2/2] Connecting to 10.77.0.99 (direct mode)...\n"),
              std::string::npos)
        << receiver->Output();
  }
  std::printf("connected by code in %.2f s, after a dead address in %.2f s\n", byCode, afterDead);
  EXPECT_LT(afterDead - byCode, 1.6);
}

// Neither the direct port nor discovery passes between the two: they meet
// in a room of the relay in namespace 2. The relay's address is private, so
// the connection is "LAN-relay".
TEST_F(FlowsLabTest, WithoutADirectPathTheyMeetThroughTheRelay) {
  auto relay =
      lab_->Spawn(2, {"/bin/sh", "-c", "exec \"$0\" --listen :7788 2>&1", QUORVALE_RELAY_BIN});
  ASSERT_TRUE(relay) << relay.error().message();
  ASSERT_TRUE(relay->WaitForLine(
      [](const std::string& l) { return l.find("relay listening on") != std::string::npos; }, 10s));
  for (int k : {0, 1}) {
    ASSERT_TRUE(lab_->DropTcp(k, kDirectPort));
    ASSERT_TRUE(lab_->DropTcp(k, kDiscoveryPort));
    ASSERT_TRUE(lab_->DropUdp(k, kDiscoveryPort));
  }
  const std::string relayAddr = "10.77.0.3:" + std::to_string(kRelayPort);
  const fs::path src = MakeTree();
  auto sender = StartSender(src, relayAddr);
  EXPECT_TRUE(sender->LineHolding("  Relay servers: [" + relayAddr + "]", 1s)) << sender->Output();
  auto receiver = StartReceiver({"--relay", relayAddr, "-o", Out().string()});
  auto connected = receiver->LineStarting("  ✅ Connected via ", 60s);
  ASSERT_TRUE(connected) << receiver->Output();
  EXPECT_TRUE(connected->starts_with("  ✅ Connected via LAN-relay")) << *connected;
  ExpectCompleted(*sender, *receiver, src, Out().string());
  const std::string rout = receiver->Output();
  EXPECT_NE(rout.find("[2/2] Connecting (LAN + relay)...\n  Relay servers: [" + relayAddr + "]\n"),
            std::string::npos)
      << rout;
  EXPECT_NE(rout.find("  [relay] Connecting to " + relayAddr + "...\n"), std::string::npos) << rout;
}

// The text of "Transfer interrupted" in `output`, or "" when none came.
std::string Interrupted(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("\n\n  ❌ Transfer interrupted: (.*)\n"))) return "";
  return m[1];
}

// Nobody sends: the receiver gives up after its local search and still
// exits 0. With a network the search runs to its limit; without one it fails
// at once and the receiver says what to check.
TEST_F(FlowsLabTest, NoSenderEndsTheReceiveWithAReason) {
  code_ = "123456";
  {
    auto receiver = StartReceiver({"--relay", "none", "-o", Out().string()});
    EXPECT_EQ(receiver->Finish(60s), 0) << receiver->Output();
    const double took = Seconds(Clock::now() - receiver->started());
    const std::string text = Interrupted(receiver->Output());
    // The search ends by its time limit; the text still says what to check.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("(.*: )?connection failed: .* \\(check: 1\\. sender is running with "
                         "correct code 2\\. both on same network or relay available\\)")))
        << receiver->Output();
    EXPECT_GT(took, 6.0);
    std::printf("no sender: gave up after %.2f s: %s\n", took, text.c_str());
  }
  ASSERT_TRUE(lab_->Run(1, {"ip", "link", "set", "eth0", "down"}));
  {
    auto receiver = StartReceiver({"--relay", "none", "-o", Out().string()});
    EXPECT_EQ(receiver->Finish(60s), 0) << receiver->Output();
    const double took = Seconds(Clock::now() - receiver->started());
    const std::string text = Interrupted(receiver->Output());
    EXPECT_TRUE(
        std::regex_match(text, std::regex("(.*: )?unable to connect \\(check: 1\\. sender is "
                                          "running 2\\. both on same network 3\\. firewall "
                                          "not blocking\\)")))
        << receiver->Output();
    EXPECT_LT(took, 2.0);
    std::printf("no network: gave up after %.2f s: %s\n", took, text.c_str());
  }
  EXPECT_TRUE(fs::is_empty(Out()));
}

// Transfers cut in the middle, over one large file (made once).
class FlowsInterruptTest : public FlowsLabTest {
 protected:
  static constexpr int64_t kBigSize = 1024 * kMiB;

  static void SetUpTestSuite() {
    if (!Lab::SkipReason().empty()) return;
    const fs::path dir = ScratchDir("qvflows-big");
    ASSERT_FALSE(dir.empty());
    bigRoot_ = new fs::path(dir);
    const fs::path src = *bigRoot_ / "large";
    fs::create_directories(src);
    WritePattern(src / "big.bin", kBigSize, 77);
    std::ofstream(src / "note.txt") << "a small file beside the large one\n";
    SetModeAndTime(src / "big.bin", 0640, 1650000000);
    SetModeAndTime(src / "note.txt", 0600, 1650000001);
  }
  static void TearDownTestSuite() {
    if (bigRoot_ != nullptr) fs::remove_all(*bigRoot_);
    delete bigRoot_;
    bigRoot_ = nullptr;
  }
  static fs::path Large() { return *bigRoot_ / "large"; }
  fs::path Partial() const { return Out() / "large/big.bin.partial"; }

  static fs::path* bigRoot_;
};
fs::path* FlowsInterruptTest::bigRoot_ = nullptr;

// Ctrl+C on the sender ends it at once (the default action); the receiver
// says so in a few words and exits 0.
TEST_F(FlowsInterruptTest, CtrlCOnTheSenderEndsTheReceiverWithAFriendlyText) {
  ASSERT_NE(bigRoot_, nullptr);
  Throttle(0, "1gbit");
  auto sender = StartSender(Large(), "none");
  auto receiver = StartReceiver({"--relay", "none", "-a", "10.77.0.1", "-o", Out().string()});
  ASSERT_GT(WaitForSize(Partial(), 32 * kMiB, 60s), 0) << receiver->Output();
  ASSERT_TRUE(sender->Signal(SIGINT));
  EXPECT_EQ(sender->Finish(10s), 128 + SIGINT) << sender->Output();
  EXPECT_EQ(receiver->Finish(60s), 0) << receiver->Output();
  const std::string text = Interrupted(receiver->Output());
  EXPECT_TRUE(kPeerGoneTexts.contains(text)) << "\"" << text << "\" in\n" << receiver->Output();
  // What is left: the small file, and the large one as ".partial" only.
  const std::set<std::string> allowed = {"large", "large/note.txt", "large/big.bin.partial"};
  for (const auto& e : fs::recursive_directory_iterator(Out()))
    EXPECT_TRUE(allowed.contains(fs::relative(e.path(), Out()).string())) << e.path();
  EXPECT_TRUE(fs::exists(Partial()));
  std::printf("receiver after Ctrl+C on the sender: %s\n", text.c_str());
}

// The receiver is killed in the middle of the large file: the sender says
// the transfer was interrupted and exits 0; a new receive into the same
// directory resumes the ".partial" file and moves only what was missing; one
// more receive finds everything in place and moves nothing.
TEST_F(FlowsInterruptTest, ReceiverKilledInTheMiddleThenResumesAcrossProcesses) {
  ASSERT_NE(bigRoot_, nullptr);
  Throttle(0, "2gbit");
  {
    auto sender = StartSender(Large(), "none");
    auto receiver = StartReceiver({"--relay", "none", "-a", "10.77.0.1", "-o", Out().string()});
    ASSERT_GT(WaitForSize(Partial(), 256 * kMiB, 60s), 0) << receiver->Output();
    ASSERT_TRUE(receiver->Signal(SIGKILL));
    EXPECT_EQ(receiver->Finish(10s), 128 + SIGKILL);
    EXPECT_EQ(sender->Finish(60s), 0) << sender->Output();
    const std::string text = Interrupted(sender->Output());
    EXPECT_FALSE(text.empty()) << sender->Output();
    std::printf("sender after the receiver was killed: %s\n", text.c_str());
  }
  Unthrottle(0);
  struct stat st {};
  ASSERT_EQ(::stat(Partial().c_str(), &st), 0) << "no .partial left";
  const int64_t kept = st.st_size;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kBigSize);
  EXPECT_FALSE(fs::exists(Out() / "large/big.bin"));

  {
    const int64_t before = ReceivedBytes(1);
    auto sender = StartSender(Large(), "none");
    auto receiver = StartReceiver({"--relay", "none", "-a", "10.77.0.1", "-o", Out().string()});
    ExpectCompleted(*sender, *receiver, Large(), Out().string());
    const int64_t moved = ReceivedBytes(1) - before;
    std::printf("resume: %.1f MiB kept, %.1f MiB moved of %.1f MiB\n", kept / double(kMiB),
                moved / double(kMiB), kBigSize / double(kMiB));
    EXPECT_LT(moved, kBigSize - kept + 64 * kMiB) << receiver->Output();
    EXPECT_FALSE(fs::exists(Partial()));
  }
  {
    const int64_t before = ReceivedBytes(1);
    auto sender = StartSender(Large(), "none");
    auto receiver = StartReceiver({"--relay", "none", "-a", "10.77.0.1", "-o", Out().string()});
    ExpectCompleted(*sender, *receiver, Large(), Out().string());
    const int64_t moved = ReceivedBytes(1) - before;
    std::printf("complete directory: %lld bytes moved\n", static_cast<long long>(moved));
    EXPECT_LT(moved, 1 * kMiB) << receiver->Output();
  }
}

}  // namespace
}  // namespace quorvale::testlab
