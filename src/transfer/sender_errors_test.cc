// The sender against receivers that misbehave, fall silent, refuse, or are
// cut off, and local files that vanish or cannot be read.
#include <gtest/gtest.h>

#include <regex>

#include "base/context.h"
#include "transfer/friendly_error.h"
#include "transfer/sender.h"
#include "transfer/sender_test_fixture.h"
#include "transfer/skip_report.h"

namespace quorvale::transfer {
namespace {

using testing::Ack;
using testing::PipeConn;
using testing::SenderTest;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Writes one raw byte, used to send a bare message type or the start of a malformed message.
base::Status WriteByte(net::Conn& c, uint8_t b) { return base::WriteAll(c, {&b, 1}); }

// Reads the manifest and answers that every file is needed.
void AckEverything(PipeConn& peer) {
  // The ack uses the manifest's own TotalFiles, so it asks for exactly the files announced.
  auto m = protocol::ReadManifest(peer);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(protocol::WriteManifestAckV2(peer, Ack(m->TotalFiles)));
}

// Five files, scanned in name order: gone.txt is deleted after the scan, while locked.txt and
// racy.txt fail only when opened.
TEST_F(SenderTest, VanishedAndUnreadableFilesAreReported) {
  Write("d/a.txt", "A");
  Write("d/gone.txt", "GONE!!");
  Write("d/locked.txt", "LOCKED");
  Write("d/racy.txt", "RACY");
  Write("d/z.txt", "Z");
  SenderOptions options = Fast();
  // Root opens anything: make the opener fail the way a locked file and a
  // file deleted between its check and its opening would.
  options.open_file = [](const std::string& path) -> base::Result<int> {
    if (path.ends_with("locked.txt")) return base::Fail(base::ErrnoError("open " + path, EACCES));
    if (path.ends_with("racy.txt")) return base::Fail(base::ErrnoError("open " + path, ENOENT));
    return OpenForReading(path);
  };
  auto* sender = MakeSender({Path("d")}, options);
  ASSERT_TRUE(sender);
  // Removed after MakeSender, so the scan lists the file but the sender later finds it missing.
  fs::remove(Path("d/gone.txt"));

  auto peer = Start(*sender);
  AckEverything(*peer);
  auto got = testing::ReadFiles(*peer);
  ASSERT_FALSE(got.failure) << got.failure->message();
  std::vector<std::tuple<std::string, int, std::string, int, uint32_t>> files;
  for (const auto& f : got.files) {
    files.emplace_back(f.start.Path, f.start.Index, f.data, f.data_messages, f.checksum);
  }
  using T = std::tuple<std::string, int, std::string, int, uint32_t>;
  // Index 2 (gone.txt) never gets a FileStart. The two files that fail to open are still announced
  // and then ended with no data and checksum 0.
  EXPECT_EQ(files, (std::vector<T>{
                       T{"d/a.txt", 1, "A", 1, testing::Crc("A")},
                       T{"d/locked.txt", 3, "", 0, 0},  // announced, closed empty
                       T{"d/racy.txt", 4, "", 0, 0},
                       T{"d/z.txt", 5, "Z", 1, testing::Crc("Z")},
                   }));
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(got.complete->FilesTransferred, 4);
  // 1 byte from a.txt, 6 from the vanished gone.txt and 1 from z.txt; the files that failed to
  // open add nothing.
  EXPECT_EQ(got.complete->BytesTransferred, 1 + 6 + 1);  // the vanished size counts as done
  ASSERT_TRUE(protocol::WriteTransferAck(*peer, 4, 2));
  ASSERT_TRUE(Result());

  EXPECT_EQ(Completed(),
            (std::vector<std::string>{"d/a.txt", "d/locked.txt", "d/racy.txt", "d/z.txt"}));
  // Files that failed to open still count as sent; only gone.txt counts as skipped. Among the
  // failures, only the permission error counts as an error skip, because racy.txt's ENOENT is
  // filed under Deleted/Missing together with gone.txt.
  EXPECT_EQ(sender->FilesSent, 4);
  EXPECT_EQ(sender->FilesSkipped, 1);
  EXPECT_EQ(sender->BytesSkipped, 0);
  EXPECT_EQ(sender->SkippedErrorCount(), 1);
  const std::string report_path = Path(kSkipReportName);
  EXPECT_EQ(sender->SkipReportPath(), report_path);

  std::ifstream in(report_path, std::ios::binary);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The timestamp is replaced so that the rest of the report can be compared exactly.
  report = std::regex_replace(
      report, std::regex("Time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"), "Time: T\n");
  EXPECT_EQ(report,
            "Quorvale Transfer Skip Report\n"
            "Time: T\n"
            "Files sent: 4, Files skipped: 1\n"
            "========================================\n"
            "\n"
            "[Open Error] 1 files (virus/locked/permission)\n"
            "----------------------------------------\n"
            "d/locked.txt | open " +
                Path("d/locked.txt") +
                ": permission denied\n"
                "\n"
                "[Deleted/Missing] 2 files\n"
                "----------------------------------------\n"
                "d/gone.txt\n"
                "d/racy.txt\n"
                "\n");
  for (const std::string& line : {
           std::string("\n  ⚠️ 跳过已删除的文件: d/gone.txt"),
           "  ⚠️ 跳过无法访问的文件: d/locked.txt (open " + Path("d/locked.txt") +
               ": permission denied)",
           std::string("  ⚠️ 跳过 2 个已删除的文件"),
           std::string("  ⚠️ 跳过 1 个无法访问的文件 (杀毒/锁定等)"),
           "  📄 跳过文件报告: " + report_path,
       }) {
    EXPECT_TRUE(HasLog(line)) << line;
  }
}

// Both files are marked skipped, with SkippedSize 5 (3 + 2). No FileStart follows, the completion
// still reports 5 bytes, BytesSent includes them, and no skip report is written.
TEST_F(SenderTest, ReceiverHasEverything) {
  Write("d/a", "aaa");
  Write("d/b", "bb");
  auto* sender = MakeSender({Path("d")});
  ASSERT_TRUE(sender);
  auto peer = Start(*sender);
  ASSERT_TRUE(protocol::ReadManifest(*peer));
  auto ack = Ack(2);
  ack.SetSkipped(0);
  ack.SetSkipped(1);
  ack.SkippedSize = 5;
  ASSERT_TRUE(protocol::WriteManifestAckV2(*peer, ack));
  auto got = testing::ReadFiles(*peer);
  EXPECT_TRUE(got.files.empty());
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(got.complete->FilesTransferred, 0);
  EXPECT_EQ(got.complete->BytesTransferred, 5);
  ASSERT_TRUE(protocol::WriteTransferAck(*peer, 2, 0));
  ASSERT_TRUE(Result());
  EXPECT_EQ(sender->FilesSkipped, 2);
  EXPECT_EQ(sender->BytesSent, 5);
  EXPECT_FALSE(fs::exists(Path(kSkipReportName)));
}

// After TransferComplete the receiver does something other than confirm.
TEST_F(SenderTest, FinalWaitFailures) {
  Write("d/a.txt", "A");
  Write("e/a.txt", "A");
  Write("e/big", testing::RandomBytes(4 << 20, 8));
  struct Case {
    const char* name;
    std::function<void(PipeConn&)> reply;
    // Each want is appended to that fixed prefix, so every case differs only in the cause.
    std::string want;  // after "transfer unconfirmed: all 1 files sent but no ack from receiver: "
  };
  const Case cases[] = {
      {"peer error",
       [](PipeConn& p) { ASSERT_TRUE(protocol::WriteError(p, "receiver error: disk full")); },
       "peer error: receiver error: disk full"},
      {"silence", [](PipeConn&) {}, "read msg type: i/o timeout"},
      {"closed", [](PipeConn& p) { p.CloseWrite(); }, "read msg type: EOF"},
      {"unknown type", [](PipeConn& p) { ASSERT_TRUE(WriteByte(p, 99)); },
       "unexpected msg type while waiting for TransferAck: 99"},
      {"error without body",
       [](PipeConn& p) {
         ASSERT_TRUE(WriteByte(p, protocol::kMsgError));
         p.CloseWrite();
       },
       "peer error (failed to read details): EOF"},
      {"short ack",
       [](PipeConn& p) {
         // Two bytes after the type, too few to complete FilesReceived.
         const uint8_t b[] = {protocol::kMsgTransferAck, 0, 0};
         ASSERT_TRUE(base::WriteAll(p, b));
         p.CloseWrite();
       },
       "read TransferAck.FilesReceived: unexpected EOF"},
      {"short ack bytes",
       [](PipeConn& p) {
         // The first four bytes after the type complete FilesReceived; the two that follow end
         // inside BytesReceived.
         const uint8_t b[] = {protocol::kMsgTransferAck, 0, 0, 0, 1, 0, 0};
         ASSERT_TRUE(base::WriteAll(p, b));
         p.CloseWrite();
       },
       "read TransferAck.BytesReceived: unexpected EOF"},
      {"short chunk ack",
       [](PipeConn& p) {
         // A ChunkAck whose body is cut short, so even the drain of progress messages fails.
         const uint8_t b[] = {protocol::kMsgChunkAck, 0, 0, 0};
         ASSERT_TRUE(base::WriteAll(p, b));
         p.CloseWrite();
       },
       "drain ChunkAck: unexpected EOF"},
  };
  for (const auto& c : cases) {
    // The reply also comes while the files still stream, where the sender
    // reads it during the files; the final wait answers it all the same. A
    // receiver's error there ends the send early instead (tested apart).
    for (bool early : {false, true}) {
      if (early && c.want.starts_with("peer error")) continue;
      SCOPED_TRACE(std::string(c.name) + (early ? ", during the files" : ""));
      SenderOptions options = Fast();
      // A short silence limit makes the "silence" case fail within the test.
      options.ack_silence = milliseconds(100);
      // Directory e holds a 4 MiB file, so the early reply arrives while data still streams; d
      // holds one small file. This is why the counts differ: 2 files against 1, and 1 + 4 MiB
      // bytes against 1.
      auto* sender = MakeSender({Path(early ? "e" : "d")}, options);
      ASSERT_TRUE(sender);
      auto peer = Start(*sender);
      AckEverything(*peer);
      if (early) c.reply(*peer);
      auto got = testing::ReadFiles(*peer);
      ASSERT_TRUE(got.complete);
      if (!early) c.reply(*peer);
      auto result = Result();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), base::Format("transfer unconfirmed: all %d files sent "
                                                       "but no ack from receiver: ",
                                                       early ? 2 : 1) +
                                              c.want);
      EXPECT_EQ(FriendlyError(result.error()),
                "transfer unconfirmed (files sent, no confirmation from receiver)");
      EXPECT_EQ(testing::ReadClosingError(*peer),
                "sender error: transfer unconfirmed (files sent, no confirmation from receiver)");
      // BytesSent still counts what went out, while the running totals stay at zero because no
      // confirmation came.
      EXPECT_EQ(sender->BytesSent, early ? 1 + (4 << 20) : 1);
      EXPECT_EQ(sender->TotalFilesSent, 0);
      EXPECT_EQ(sender->TotalByteSent, 0);
    }
  }
}

// The result error and the closing message to the peer can differ: EOF is sent as "peer
// disconnected", and a timeout as the friendlier network text.
TEST_F(SenderTest, ManifestAckFailures) {
  Write("d/a.txt", "A");
  struct Case {
    const char* name;
    std::function<void(PipeConn&)> reply;
    std::string want;
    std::string closing;
  };
  const Case cases[] = {
      {"receiver refuses",
       [](PipeConn& p) { ASSERT_TRUE(protocol::WriteError(p, "receiver cancelled")); },
       "read manifest ack: receiver cancelled",
       "sender error: read manifest ack: receiver cancelled"},
      {"receiver leaves", [](PipeConn& p) { p.CloseWrite(); }, "read manifest ack: EOF",
       "sender error: peer disconnected"},
      {"wrong message", [](PipeConn& p) { ASSERT_TRUE(WriteByte(p, protocol::kMsgFileStart)); },
       "read manifest ack: expected ManifestAckV2, got type 3",
       "sender error: read manifest ack: expected ManifestAckV2, got type 3"},
      {"silence", [](PipeConn&) {}, "read manifest ack: i/o timeout",
       "sender error: connection timed out (network may be down)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderOptions options = Fast();
    // A short acknowledgement wait, so the "silence" case times out quickly.
    options.manifest_ack_timeout = milliseconds(100);
    auto* sender = MakeSender({Path("d")}, options);
    ASSERT_TRUE(sender);
    auto peer = Start(*sender);
    ASSERT_TRUE(protocol::ReadManifest(*peer));
    c.reply(*peer);
    auto result = Result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
    EXPECT_EQ(testing::ReadClosingError(*peer), c.closing);
    // The log line carries the cause without the "read manifest ack: " prefix.
    EXPECT_TRUE(HasLog("  [传输] ❌ ReadManifestAck 失败: " +
                       c.want.substr(std::string("read manifest ack: ").size())));
  }
}

// Progress during the disk check and heartbeats during the final wait each
// give the receiver its full time again.
TEST_F(SenderTest, ReceiverActivityRenewsDeadlines) {
  Write("d/a.txt", "A");
  SenderOptions options = Fast();
  options.manifest_ack_timeout = milliseconds(400);
  options.ack_min = options.ack_max = milliseconds(400);
  options.ack_silence = milliseconds(400);
  auto* sender = MakeSender({Path("d")}, options);
  ASSERT_TRUE(sender);
  auto peer = Start(*sender);
  ASSERT_TRUE(protocol::ReadManifest(*peer));
  // 15 × 40 ms = 600 ms, past the 400 ms acknowledgement limit, so the test passes only if each
  // progress message renews the deadline.
  for (int i = 0; i < 15; ++i) {  // 600 ms in all, 40 ms apart
    ASSERT_TRUE(protocol::WriteManifestProgress(*peer, {1, 0, 0, 0}));
    std::this_thread::sleep_for(milliseconds(40));
  }
  ASSERT_TRUE(protocol::WriteManifestAckV2(*peer, Ack(1)));
  ASSERT_TRUE(testing::ReadFiles(*peer).complete);
  // The wait is shown as 400 ms because ack_min and ack_max are both 400 ms; one byte shows as
  // 0.0MB.
  ASSERT_TRUE(WaitForLog("  [传输] 等待接收端确认 (总超时 400ms, 数据量 0.0MB)..."));
  // Each kind alone outlasts the 400 ms limit.
  for (int i = 0; i < 24; ++i) {
    if (i < 12) {
      ASSERT_TRUE(WriteByte(*peer, protocol::kMsgHeartbeat));
    } else {
      ASSERT_TRUE(protocol::WriteChunkAck(*peer, 1));
    }
    std::this_thread::sleep_for(milliseconds(40));
  }
  ASSERT_TRUE(protocol::WriteTransferAck(*peer, 1, 1));
  auto result = Result();
  ASSERT_TRUE(result) << result.error().message();
  // Only the 12 heartbeats are counted in the log; the chunk acks that followed kept the wait
  // alive without being counted there.
  EXPECT_TRUE(HasLog("  [传输] 收到对端写盘心跳 #12 (overallDeadline 续 400ms)"));
  EXPECT_TRUE(HasLog("  [传输] 已收到 ack (经 12 次心跳续期)"));
}

// The cancel fires in the first file's start callback, so the first file ends before any chunk and
// nothing counts as sent.
TEST_F(SenderTest, CancelledContextStopsBeforeNextChunk) {
  Write("d/a.txt", "A");
  Write("d/b.txt", "B");
  auto* sender = MakeSender({Path("d")});
  ASSERT_TRUE(sender);
  auto [ctx, cancel_func] = base::WithCancel(base::Background());
  base::CancelFunc cancel = cancel_func;  // a binding cannot be captured (clang 14)
  sender->setContext(ctx);
  sender->SetFileStartCallback([&cancel](const std::string&, int64_t, int, int) { cancel(); });
  auto peer = Start(*sender);
  AckEverything(*peer);
  auto got = testing::ReadFiles(*peer);
  EXPECT_FALSE(got.complete);
  // The peer receives the sender's cancellation instead of a TransferComplete.
  EXPECT_EQ(got.error, "sender cancelled");
  auto result = Result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "send file d/a.txt: context canceled");
  EXPECT_EQ(sender->FilesSent, 0);
}

TEST_F(SenderTest, CancelMessageStartsOnAMessageBoundary) {
  // Many small files with long names fill the 1 MiB write buffer with file
  // headers, so a flush leaves the tail of a header in the buffer. The
  // closing error message must follow that tail, not cut into it.
  const std::string long_name(180, 'n');
  // Each header carries a name of about 186 bytes ("d/", 180 characters, up to 4 digits), and 6000
  // of them come to about 1.1 MB, more than the 1 MiB buffer.
  constexpr int kFiles = 6000;
  for (int i = 0; i < kFiles; ++i) Write("d/" + long_name + std::to_string(i), "x");
  auto* sender = MakeSender({Path("d")});
  ASSERT_TRUE(sender);
  auto [ctx, cancel_func] = base::WithCancel(base::Background());
  base::CancelFunc cancel = cancel_func;  // a binding cannot be captured (clang 14)
  sender->setContext(ctx);
  sender->SetFileStartCallback([&cancel](const std::string&, int64_t, int index, int) {
    // Cancelling at index 5900 comes well after the first buffer flush, so a partial header is
    // likely to be waiting when the error message is written.
    if (index == kFiles - 100) cancel();
  });
  auto peer = Start(*sender);
  AckEverything(*peer);
  auto got = testing::ReadFiles(*peer);
  // No parse failure means every header and the closing error were read whole, so the error began
  // on a message boundary.
  EXPECT_FALSE(got.failure) << got.failure->message();
  EXPECT_EQ(got.error, "sender cancelled");
  EXPECT_FALSE(got.complete);
  EXPECT_GT(got.files.size(), 1000u);
  EXPECT_FALSE(Result());
}

TEST_F(SenderTest, CloseCutsABlockedTransfer) {
  // 16 MiB is more than the pipe holds once the peer stops reading, so the sender blocks inside a
  // write.
  Write("d/big", testing::RandomBytes(16 << 20, 2));
  struct Case {
    const char* name;
    bool ack;  // answer the manifest, then stop reading
    std::string want;
  };
  const Case cases[] = {
      {"waiting for the acknowledgement", false,
       "read manifest ack: use of closed network connection"},
      {"writing file data", true, "send file d/big: use of closed network connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderOptions options = Fast();
    // Both limits are two minutes, so within the test only Close can end the wait.
    options.manifest_ack_timeout = std::chrono::seconds(120);
    options.write_timeout = std::chrono::seconds(120);
    auto* sender = MakeSender({Path("d")}, options);
    ASSERT_TRUE(sender);
    auto peer = Start(*sender);
    if (c.ack) {
      AckEverything(*peer);
      // Waiting for these log lines ensures the sender is already blocked in the intended step
      // before Close is called.
      ASSERT_TRUE(WaitForLog("  [传输] 发送文件 1/1: d/big (16.00 MB)"));
    } else {
      ASSERT_TRUE(WaitForLog("  [传输] 等待接收端 ManifestAck (超时 2m0s)..."));
    }
    ASSERT_TRUE(sender->Close());
    // Without the cut this would wait for the two-minute limits.
    auto result = Result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
  }
}

// Close comes before any connection exists; the connection that Start registers is cut as soon as
// it is set, so the manifest flush fails first.
TEST_F(SenderTest, CloseBeforeTransferWins) {
  Write("d/a", "a");
  auto* sender = MakeSender({Path("d")});
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->Close());
  auto peer = Start(*sender);
  auto result = Result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "flush manifest: use of closed network connection");
  EXPECT_FALSE(protocol::ReadMessageType(*peer));  // nothing reached the peer
}

}  // namespace
}  // namespace quorvale::transfer
