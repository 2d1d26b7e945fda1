// A real sender and a real receiver over a TLS connection on 127.0.0.1: the
// DirectListener hands its connection to SimpleSender::Transfer, DirectConnect
// hands the other end to SimpleReceiver::Receive. Scripted senders cover what
// a real sender never sends (wrong checksums, hostile paths).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "net/test_certs.h"
#include "transfer/direct.h"
#include "transfer/friendly_error.h"
#include "transfer/receiver.h"
#include "transfer/receiver_fake_sender.h"
#include "transfer/receiver_test_util.h"
#include "transfer/sender.h"

namespace quorvale::transfer {
namespace {

namespace fs = std::filesystem;
using testutil::Entry;
using testutil::FakeSender;
using testutil::MakeManifest;
using testutil::ReadFileText;
using testutil::TempDir;
using testutil::WriteFileText;

// Turns the loopback test certificate into the form the transfer code takes; each call makes a
// separate certificate.
crypto::Certificate MakeCert() {
  auto c = net::testing::MakeTestCert();
  return crypto::Certificate{c.cert, c.key, c.der};
}

// Both ends of one direct TLS connection on loopback.
struct Link {
  std::shared_ptr<UnifiedConn> sender_side;
  std::shared_ptr<UnifiedConn> receiver_side;
};

// The sender side listens and the receiver side dials, as in a real direct transfer. The accept
// runs on its own thread while this one dials, and it is joined before returning because the
// lambda writes into the local link. On any failure the matching side stays null.
Link Connect(const crypto::Certificate& sender_cert, const crypto::Certificate& receiver_cert) {
  Link link;
  // Port 0 lets the system pick a free port, read back through Port().
  auto listener = NewDirectListener(sender_cert, {.port = 0});
  EXPECT_TRUE(listener) << listener.error().message();
  if (!listener) return link;
  std::thread accept([&] {
    auto c = (*listener)->Accept(base::Background());
    EXPECT_TRUE(c) << c.error().message();
    if (c) {
      link.sender_side =
          std::make_shared<UnifiedConn>(std::move(c->conn), kConnTypeLAN, c->peer_id, "127.0.0.1");
    }
  });
  const std::string addr = "127.0.0.1:" + std::to_string((*listener)->Port());
  auto d = DirectConnect(base::Background(), addr, receiver_cert);
  EXPECT_TRUE(d) << d.error().message();
  if (d) {
    link.receiver_side =
        std::make_shared<UnifiedConn>(std::move(d->conn), kConnTypeLAN, d->peer_id, addr);
  }
  accept.join();
  return link;
}

// The variable is in MiB and defaults to 300; shifting by 20 gives bytes, for example 2 becomes
// 2097152.
size_t BigSize() {
  const char* env = std::getenv("QUORVALE_E2E_BIG_MIB");
  return (env != nullptr ? std::strtoul(env, nullptr, 10) : 300) << 20;
}

// Content that differs at every offset, so a misplaced byte shows.
void WriteBig(const std::string& path, size_t size) {
  // The buffer holds 1 << 17 words, that is 1 MiB, refilled from an xorshift sequence for each
  // chunk; the last chunk is cut to the bytes still owed.
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 17);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < size;) {
    for (auto& v : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    size_t n = std::min(size - done, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void SetMeta(const std::string& path, int64_t mtime, mode_t mode) {
  // Both the access and the modification time are set to `mtime`, with zero nanoseconds.
  const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Compares two files through one pair of reusable buffers.
bool SameContent(const std::string& a, const std::string& b) {
  // The buffers are static and shared, so calls must not overlap.
  static std::vector<char> ba(1 << 20), bb(1 << 20);
  UniqueFd fa(::open(a.c_str(), O_RDONLY)), fb(::open(b.c_str(), O_RDONLY));
  if (!fa.valid() || !fb.valid()) return false;
  for (;;) {
    ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    ssize_t got = 0;
    // Reads exactly as many bytes from b as a just gave, looping over short reads; b ending early
    // means a difference.
    while (got < na) {
      ssize_t n = ::read(fb.get(), bb.data() + got, static_cast<size_t>(na - got));
      if (n <= 0) return false;
      got += n;
    }
    if (na < 0) return false;
    // At a's end, b must be at its end too, or b is longer.
    if (na == 0) return ::read(fb.get(), bb.data(), 1) == 0;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

// Every entry of `src` is in `dst` with the same kind, bytes, mtime and
// permission bits, and `dst` holds nothing else.
void ExpectSameTree(const std::string& src, const std::string& dst) {
  size_t src_count = 0, dst_count = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    ++src_count;
    // The path relative to `src`, without the separator that follows it.
    const std::string rel = e.path().string().substr(src.size() + 1);
    const std::string other = dst + "/" + rel;
    SCOPED_TRACE(rel);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(e.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0) << "missing";
    ASSERT_EQ(S_ISDIR(a.st_mode), S_ISDIR(b.st_mode));
    // For directories only the kind is compared.
    if (S_ISDIR(a.st_mode)) continue;
    ASSERT_EQ(a.st_size, b.st_size);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
    EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777);
    ASSERT_TRUE(SameContent(e.path(), other)) << "content differs";
  }
  // Counting `dst` too catches extra entries that the walk over `src` cannot see.
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dst)) ++dst_count;
  EXPECT_EQ(src_count, dst_count);
}

// 6000 small files plus the five named ones give the file count the first test expects.
constexpr int kSmallFiles = 6000;
// The large file's mtime, reused where it is restored and in the expected resume record.
constexpr int64_t kBigTime = 1400000003;

// Inverts one byte of a file in place, its time kept aside.
void FlipByte(const std::string& path, off_t at) {
  // Calling it twice at the same offset restores the byte, which the edit test relies on.
  UniqueFd fd(::open(path.c_str(), O_RDWR));
  ASSERT_TRUE(fd.valid()) << path;
  char c = 0;
  ASSERT_EQ(::pread(fd.get(), &c, 1, at), 1);
  c = static_cast<char>(~c);
  ASSERT_EQ(::pwrite(fd.get(), &c, 1, at), 1);
}

// The source tree is built once: nested and empty directories, an empty
// file, a 1-byte file, names with spaces and UTF-8, a large file and 6000
// small files (enough for the receiver's one-walk check).
class TransferE2ETest : public testing::Test {
 protected:
  // The small files are spread over d0 to d59 by i / 100. File i holds i % 1500 copies of one
  // letter, so file 0 is empty. Every 500th file, 12 in all, gets its own mtime and mode 0600.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    const std::string t = root_->path() + "/tree";
    fs::create_directories(t + "/a/b/c");
    fs::create_directories(t + "/empty");
    fs::create_directories(t + "/a/empty too");
    WriteFileText(t + "/a/zero", "");
    WriteFileText(t + "/a/b/one", "1");
    WriteFileText(t + "/a/b/c/deep.txt", "deep");
    WriteFileText(t + "/dir with space/na\xC3\xAFve \xE6\x96\x87\xE4\xBB\xB6.txt", "utf-8 name");
    WriteBig(t + "/big.bin", BigSize());
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string p = t + "/many/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
      WriteFileText(p, std::string(static_cast<size_t>(i % 1500), static_cast<char>('a' + i % 26)));
      if (i % 500 == 0) SetMeta(p, 1500000000 + i, 0600);
    }
    SetMeta(t + "/a/zero", 1400000000, 0600);
    SetMeta(t + "/a/b/one", 1400000001, 0755);
    SetMeta(t + "/a/b/c/deep.txt", 1400000002, 0444);
    SetMeta(t + "/big.bin", kBigTime, 0640);
    SetMeta(t + "/dir with space/na\xC3\xAFve \xE6\x96\x87\xE4\xBB\xB6.txt", 1400000004, 0604);
  }
  static void TearDownTestSuite() {
    // The tree is built once per suite and dropped here after the last test.
    delete root_;
    root_ = nullptr;
  }

  std::string Tree() const { return root_->path() + "/tree"; }

  static SenderOptions FastSender() { return SenderOptions{}; }
  // Zero final linger and short drain and heartbeat times for the receiver.
  static ReceiverOptions FastReceiver() {
    ReceiverOptions o;
    o.final_linger = std::chrono::milliseconds(0);
    o.peer_close.drain = std::chrono::milliseconds(100);
    o.heartbeat_interval = std::chrono::milliseconds(200);
    return o;
  }

  struct Outcome {
    base::Status sent;
    base::Status received;
  };

  // One transfer of the tree into `out` with fresh sender and receiver
  // objects. `during` runs beside it with both of them.
  Outcome Run(const std::string& out, SimpleReceiver** receiver_out = nullptr,
              const std::function<void(SimpleSender&, SimpleReceiver&)>& during = nullptr,
              std::vector<std::string>* receiver_logs = nullptr,
              std::vector<std::string>* started = nullptr) {
    auto sender = NewSimpleSender({Tree()}, nullptr, sender_cert_, FastSender());
    EXPECT_TRUE(sender) << sender.error().message();
    auto receiver = NewSimpleReceiver(out, receiver_cert_, FastReceiver());
    EXPECT_TRUE(receiver) << receiver.error().message();
    (*sender)->SetLogCallback([](const std::string&) {});
    // The callbacks may run on other threads, so they append under one lock.
    std::mutex mu;
    (*receiver)->SetDiscoveryLogCallback([&](const std::string& l) {
      std::lock_guard lock(mu);
      if (receiver_logs) receiver_logs->push_back(l);
    });
    (*receiver)->SetFileStartCallback([&](const std::string& p, int64_t, int, int) {
      std::lock_guard lock(mu);
      if (started) started->push_back(p);
    });
    Link link = Connect(sender_cert_, receiver_cert_);
    Outcome o;
    // `o` and the link are captured by reference, which is why the thread is joined before Run
    // returns.
    std::thread side([&] { o.sent = (*sender)->Transfer(link.sender_side); });
    std::jthread extra;
    if (during) extra = std::jthread([&] { during(**sender, **receiver); });
    o.received = (*receiver)->Receive(link.receiver_side);
    side.join();
    if (extra.joinable()) extra.join();
    last_receiver_ = std::move(*receiver);
    last_sender_ = std::move(*sender);
    if (receiver_out) *receiver_out = last_receiver_.get();
    return o;
  }

  // A transfer into `out` cut by the receiver once a third of the large
  // file is in its .partial file; `kept` is what that file then holds.
  void CutInTheLargeFile(const std::string& out, int64_t* kept) {
    const std::string partial = out + "/tree/big.bin.partial";
    const int64_t cut_at = static_cast<int64_t>(BigSize() / 3);
    auto first = Run(out, nullptr, [&](SimpleSender&, SimpleReceiver& r) {
      for (int i = 0; i < 60000; ++i) {  // at most a minute
        auto size = FileSize(partial);
        if (size && *size >= cut_at) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      r.Close();
    });
    // A cut transfer must fail on both ends.
    ASSERT_FALSE(first.received);
    ASSERT_FALSE(first.sent);
    auto size = FileSize(partial);
    ASSERT_TRUE(size.has_value());
    ASSERT_GE(*size, cut_at);
    // The .partial must be strictly short of the full size, or nothing would be left to resume.
    ASSERT_LT(*size, static_cast<int64_t>(BigSize()));
    *kept = *size;
  }

  static TempDir* root_;
  crypto::Certificate sender_cert_ = MakeCert();
  crypto::Certificate receiver_cert_ = MakeCert();
  std::unique_ptr<SimpleReceiver> last_receiver_;
  std::unique_ptr<SimpleSender> last_sender_;
};

TempDir* TransferE2ETest::root_ = nullptr;

TEST_F(TransferE2ETest, TreeArrivesIdenticalAndSecondRunSkipsAll) {
  TempDir out;
  auto first = Run(out.path());
  ASSERT_TRUE(first.sent) << first.sent.error().message();
  ASSERT_TRUE(first.received) << first.received.error().message();
  ExpectSameTree(Tree(), out.path() + "/tree");
  // The five named files: zero, one, deep.txt, the file with the UTF-8 name and big.bin.
  const int64_t files = kSmallFiles + 5;
  EXPECT_EQ(last_receiver_->FilesReceived, files);
  EXPECT_EQ(last_receiver_->FilesSkipped, 0);

  std::vector<std::string> started;
  auto second = Run(out.path(), nullptr, nullptr, nullptr, &started);
  ASSERT_TRUE(second.sent) << second.sent.error().message();
  ASSERT_TRUE(second.received) << second.received.error().message();
  // Every file already matches, so none is started again and no byte crosses.
  EXPECT_TRUE(started.empty()) << started.size() << " files were sent again";
  EXPECT_EQ(last_sender_->FilesSent, 0);
  EXPECT_EQ(last_sender_->FilesSkipped, files);
  EXPECT_EQ(last_receiver_->FilesSkipped, files);
  EXPECT_EQ(last_receiver_->BytesReceived, 0);
  ExpectSameTree(Tree(), out.path() + "/tree");
}

TEST_F(TransferE2ETest, CutInTheLargeFileResumesFromThePartialSize) {
  TempDir out;
  const std::string partial = out.path() + "/tree/big.bin.partial";
  int64_t kept = 0;
  ASSERT_NO_FATAL_FAILURE(CutInTheLargeFile(out.path(), &kept));
  // On disk from the first byte: a killed receiver leaves the same.
  if (testutil::RecordsSupported(out.path())) {
    EXPECT_EQ(testutil::RecordOf(partial),
              (SourceRecord{static_cast<int64_t>(BigSize()), kBigTime}));
  }

  std::vector<std::string> logs;
  auto second = Run(out.path(), nullptr, nullptr, &logs);
  ASSERT_TRUE(second.sent) << second.sent.error().message();
  ASSERT_TRUE(second.received) << second.received.error().message();
  // The receiver's log must show the resume offset equal to what the .partial held after the cut.
  const std::string want = "  [v8] FileStart tree/big.bin (size=" + std::to_string(BigSize()) +
                           ", resume=" + std::to_string(kept) + ")";
  EXPECT_NE(std::find(logs.begin(), logs.end(), want), logs.end()) << want;
  ExpectSameTree(Tree(), out.path() + "/tree");
}

// The source is edited between the cut and the next transfer, inside the
// part already received: the file starts over, and what arrives is the new
// version whole, not the old head joined to the new tail.
TEST_F(TransferE2ETest, AnEditedSourceStartsOverInsteadOfResuming) {
  TempDir out;
  // Starting over depends on the record kept beside the .partial, so without user xattrs there is
  // nothing to test.
  if (!testutil::RecordsSupported(out.path())) GTEST_SKIP() << "no user xattrs here";
  int64_t kept = 0;
  ASSERT_NO_FATAL_FAILURE(CutInTheLargeFile(out.path(), &kept));

  const std::string big = Tree() + "/big.bin";
  // Half of what was kept, so the changed byte lies inside the part already received.
  const off_t at = kept / 2;
  // Its destructor runs on every way out of the test, even after a failed assertion. It flips the
  // byte back and resets mtime and mode for the shared tree.
  struct Restore {  // the tree is shared with the other tests
    std::string path;
    off_t at;
    ~Restore() {
      FlipByte(path, at);
      SetMeta(path, kBigTime, 0640);
    }
  } restore{big, at};
  FlipByte(big, at);
  // The new mtime differs from the record on the .partial; the byte flip alone would leave the
  // size unchanged.
  SetMeta(big, kBigTime + 60, 0640);

  std::vector<std::string> logs;
  auto second = Run(out.path(), nullptr, nullptr, &logs);
  ASSERT_TRUE(second.sent) << second.sent.error().message();
  ASSERT_TRUE(second.received) << second.received.error().message();
  // resume=0 means the receiver dropped the .partial instead of appending the new tail to the old
  // head.
  const std::string want =
      "  [v8] FileStart tree/big.bin (size=" + std::to_string(BigSize()) + ", resume=0)";
  EXPECT_NE(std::find(logs.begin(), logs.end(), want), logs.end()) << want;
  ExpectSameTree(Tree(), out.path() + "/tree");
}

// A scripted sender over the same kind of TLS link.
class ScriptedE2ETest : public testing::Test {
 protected:
  void Start() {
    // One certificate serves both ends.
    link_ = Connect(cert_, cert_);
    ASSERT_TRUE(link_.sender_side && link_.receiver_side);
    // Bounds every scripted read and write to 30 seconds, so a test whose receiver stops answering
    // fails instead of hanging.
    link_.sender_side->SetDeadline(base::Clock::now() + std::chrono::seconds(30));
    sender_ = std::make_unique<FakeSender>(*link_.sender_side);
    ReceiverOptions o;
    o.final_linger = std::chrono::milliseconds(0);
    o.peer_close.drain = std::chrono::milliseconds(100);
    auto r = NewSimpleReceiver(out_.path() + "/out", cert_, o);
    ASSERT_TRUE(r);
    receiver_ = std::move(*r);
    receiver_->SetDiscoveryLogCallback([](const std::string&) {});
    // The receiver runs on its own thread; result_ is only read after Wait() has joined it.
    thread_ = std::thread([this] { result_ = receiver_->Receive(link_.receiver_side); });
  }
  base::Status Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  void TearDown() override {
    // Closing the sender side ends a receiver still waiting for data, so the join below returns.
    if (link_.sender_side) (void)link_.sender_side->Close();
    Wait();
  }

  crypto::Certificate cert_ = MakeCert();
  TempDir out_;
  Link link_;
  std::unique_ptr<FakeSender> sender_;
  std::unique_ptr<SimpleReceiver> receiver_;
  std::thread thread_;
  base::Status result_;
};

TEST_F(ScriptedE2ETest, WrongChecksumLeavesTheFinalPathUntouched) {
  Start();
  auto f = Entry("doc.txt", 11);
  ASSERT_TRUE(sender_->SendManifest(MakeManifest({f})));
  ASSERT_TRUE(sender_->ReadAck());
  // 0x12345678 is a checksum that does not match the 11 bytes sent.
  ASSERT_TRUE(sender_->SendFile(f, "hello world", 0, 0x12345678));
  auto replies = sender_->ReadReplies();
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("receive file doc.txt: checksum mismatch: expected "))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(", got 12345678"));
  // The data stays in doc.txt.partial and never reaches the final name.
  EXPECT_FALSE(fs::exists(out_.path() + "/out/doc.txt"));
  EXPECT_EQ(ReadFileText(out_.path() + "/out/doc.txt.partial"), "hello world");
  // The receiver reports its failure to the sender in the same friendly form.
  EXPECT_EQ(replies.error, "receiver error: " + FriendlyError(st.error()));
}

TEST_F(ScriptedE2ETest, SenderErrorEndsTheReceiveWithItsText) {
  Start();
  auto f = Entry("a.txt", 3);
  ASSERT_TRUE(sender_->SendManifest(MakeManifest({f, Entry("b.txt", 3)})));
  ASSERT_TRUE(sender_->ReadAck());
  // a.txt is complete before the error, so it must stay at its final path.
  ASSERT_TRUE(sender_->SendFile(f, "abc"));
  ASSERT_TRUE(sender_->SendError("sender cancelled"));
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sender error: sender cancelled");
  EXPECT_EQ(FriendlyError(st.error()), "sender error: sender cancelled");
  EXPECT_EQ(ReadFileText(out_.path() + "/out/a.txt"), "abc");
}

TEST_F(ScriptedE2ETest, HostilePathsStayInsideTheOutputDirectory) {
  struct Case {
    std::string sent;
    std::string lands;  // relative to the output directory
  };
  // These cases expect the following. Leading "..", "." and "/" components are dropped. Reserved
  // device names gain a trailing "_". ":" and "?" become "_". Control bytes below 0x20 are removed
  // while 0x7f stays. Backslashes are plain characters. Trailing dots and spaces are trimmed from
  // each component.
  const std::vector<Case> cases = {
      {"../../etc/passwd", "etc/passwd"},
      {"/abs/file.txt", "abs/file.txt"},
      {"dir/CON.txt", "dir/CON.txt_"},
      {"a:b?.txt", "a_b_.txt"},
      {"ctl\x01\x1f/na\tme\x7f.txt", "ctl/name\x7f.txt"},
      {"..\\..\\win.txt", "..\\..\\win.txt"},
      {"trail. /x. ", "trail/x"},
      {"./../.././lpt1", "lpt1_"},
  };
  Start();
  std::vector<protocol::FileEntry> entries;
  for (const auto& c : cases) entries.push_back(Entry(c.sent, 4));
  // A directory entry with an escaping path, expected at out/up-dir.
  entries.push_back(Entry("../../up-dir", 0, true, 0, 0755));
  ASSERT_TRUE(sender_->SendManifest(MakeManifest(entries)));
  ASSERT_TRUE(sender_->ReadAck());
  for (const auto& c : cases) ASSERT_TRUE(sender_->SendFile(Entry(c.sent, 4), "data"));
  // The count and byte total cover only the files, 4 bytes each; the directory adds nothing.
  ASSERT_TRUE(sender_->SendComplete(static_cast<int32_t>(cases.size()), 4 * cases.size()));
  auto replies = sender_->ReadReplies();
  ASSERT_TRUE(Wait()) << result_.error().message();
  ASSERT_TRUE(replies.ack.has_value());
  const std::string out = out_.path() + "/out";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(ReadFileText(out + "/" + c.lands), "data");
  }
  EXPECT_TRUE(fs::is_directory(out + "/up-dir"));
  // Nothing beside the output directory.
  std::vector<std::string> beside;
  // Any file written outside out/ would show up in this listing of the parent directory.
  for (const auto& e : fs::directory_iterator(out_.path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"out"});
}

}  // namespace
}  // namespace quorvale::transfer
