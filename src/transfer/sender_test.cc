/*
 * Tests of SimpleSender, built on the SenderTest fixture. Each test builds a sender over a
 * temporary tree and runs Transfer on its own thread over a socketpair, while the test plays the
 * receiver with the protocol's read and write helpers. They check how the given paths become
 * manifest paths, how the acknowledgement timeout scales, a full transfer mixing whole, resumed,
 * skipped and empty files with its callbacks, progress and log lines, and how small files share
 * writes. The scripted receiver must keep the sender's order: it reads the manifest, acknowledges
 * it, reads the files, then sends TransferAck; a step out of order leaves the sender waiting until
 * a timeout.
 */
#include "transfer/sender.h"

#include <gtest/gtest.h>

#include <map>

#include "transfer/sender_test_fixture.h"
#include "transfer/skip_report.h"

namespace quorvale::transfer {
namespace {

using testing::Ack;
using testing::Crc;
using testing::FakeCert;
using testing::RandomBytes;
using testing::SenderTest;
namespace fs = std::filesystem;

// BasePath is the parent of the first path, so later paths are named relative to "x" or by their
// own name.
TEST_F(SenderTest, NewSimpleSenderBasesAndErrors) {
  Write("x/photos/a.jpg", "aaaa");
  Write("x/photos/sub/b.jpg", "bb");
  Write("y/docs/c.txt", "c");
  Write("z/f.txt", "fff");
  auto s = MakeSender({Path("x/photos"), Path("y/docs"), Path("z/f.txt")});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->BasePath(), Path("x"));
  std::vector<std::string> paths;
  for (const auto& f : s->Files()) paths.push_back(f.Path);
  // A later directory stays relative to the first path's parent; a later
  // file is named on its own.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"photos", "photos/a.jpg", "photos/sub", "photos/sub/b.jpg",
                                      "../y/docs", "../y/docs/c.txt", "f.txt"}));
  // Only file contents count here: a.jpg 4, b.jpg 2, c.txt 1 and f.txt 3 make 10, and directory
  // entries add nothing.
  EXPECT_EQ(s->TotalSize(), 4 + 2 + 1 + 3);
  // Four files; photos, photos/sub and ../y/docs are listed in Files but are not counted.
  EXPECT_EQ(s->FileCount(), 4);
  // The sender's device ID is derived from the same fake certificate it was given.
  EXPECT_EQ(s->DeviceID(), protocol::DeviceIDFromCert(FakeCert()).value());

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    crypto::Certificate cert;
    std::string want;
  };
  // Messages are compared whole, so the missing path's case also pins the wrapped stat error's
  // wording.
  const Case cases[] = {
      {"no paths", {}, FakeCert(), "no paths provided"},
      {"missing path",
       {Path("x/photos"), Path("nope")},
       FakeCert(),
       "stat path " + Path("nope") + ": stat " + Path("nope") + ": no such file or directory"},
      {"no certificate",
       {Path("x/photos")},
       crypto::Certificate{},
       "get device ID: no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewSimpleSender(c.paths, nullptr, c.cert);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// These rows fit one second per whole 5 MiB unit plus one, held between 60 and 1800 seconds. 100
// units give 101; 59 units less a byte give 59, which is raised to 60; 10 GiB is 2048 units, which
// is cut to 1800.
TEST(AckTimeout, OneSecondPerFiveMiBClamped) {
  struct Case {
    int64_t bytes;
    int64_t seconds;
  };
  const Case cases[] = {
      {0, 60},
      {5242880LL * 59 - 1, 60},
      {5242880LL * 100, 101},
      {10737418240LL, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(AckTimeout(c.bytes), std::chrono::seconds(c.seconds));
  }
}

// Every kind of file in one transfer: sent whole in several chunks, resumed,
// skipped, empty; the receiver checks its disk slowly and keeps the final
// wait alive with a heartbeat and a chunk acknowledgement.
TEST_F(SenderTest, FullTransferWithSkipResumeAndCallbacks) {
  // Two MiB plus 123 bytes, which reaches the receiver as three FileData messages below.
  const std::string big = RandomBytes(2 * 1048576 + 123, 1);
  Write("d/a.txt", "hello");
  Write("d/b.bin", big);
  Write("d/c.txt", "0123456789");
  Write("d/e.txt", "exists already");
  Write("d/f.empty", "");
  auto sender = MakeSender({Path("d")});
  ASSERT_TRUE(sender);
  // The alias replaces the hostname in the manifest, as the check on Hostname shows.
  sender->SetAlias("my-alias");

  // The callbacks run on the transfer's thread while the test reads the socket, so every record
  // goes through mu.
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<ConnectionStatus> statuses;
  std::vector<std::tuple<std::string, int64_t, int64_t, int64_t>> progress;  // path, file, done
  auto record = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  sender->SetFileStartCallback([&](const std::string& p, int64_t size, int ord, int count) {
    record(base::Format("start %s %d %d/%d", p, size, ord, count));
  });
  sender->SetFileCompleteCallback([&](const std::string& p, int64_t size, int ord, int count) {
    record(base::Format("complete %s %d %d/%d", p, size, ord, count));
  });
  sender->SetFileSkipCallback(
      [&](const std::string& p, int64_t size, int ord, int count, const std::string& why) {
        record(base::Format("skip %s %d %d/%d %s", p, size, ord, count, why));
      });
  sender->SetPeerHostnameCallback([&](const std::string& n) { record("peer " + n); });
  sender->SetWaitingConfirmCallback([&](const std::string& text, int64_t bytes) {
    record(base::Format("waiting %q %d", text, bytes));
  });
  sender->SetConnectionStatusCallback([&](ConnectionStatus st) {
    std::lock_guard lock(mu);
    statuses.push_back(st);
  });
  sender->SetProgressCallback([&](int64_t file_done, int64_t file_size, int64_t done, int64_t total,
                                  int, int, const std::string& p, int64_t, int64_t) {
    std::lock_guard lock(mu);
    EXPECT_EQ(total, sender->TotalSize());
    progress.emplace_back(p, file_done, file_size, done);
  });

  auto peer = Start(*sender);
  auto manifest = protocol::ReadManifest(*peer);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // TotalFiles counts five files, while the manifest lists six paths, the directory "d" among
  // them.
  EXPECT_EQ(manifest->Version, 9);
  EXPECT_EQ(manifest->TotalFiles, 5);
  EXPECT_EQ(manifest->TotalSize, sender->TotalSize());
  EXPECT_EQ(manifest->Hostname, "my-alias");
  std::vector<std::string> paths;
  for (const auto& f : manifest->Files) paths.push_back(f.Path);
  ASSERT_EQ(paths, (std::vector<std::string>{"d", "d/a.txt", "d/b.bin", "d/c.txt", "d/e.txt",
                                             "d/f.empty"}));

  // Two ManifestProgress messages, sent while the receiver checks its disk; they show up below as
  // the 0/5 and 3/5 checking_files statuses, after one at 0/0.
  ASSERT_TRUE(protocol::WriteManifestProgress(*peer, {5, 0, 0, 0}));
  ASSERT_TRUE(protocol::WriteManifestProgress(*peer, {5, 3, 1, 1}));
  auto ack = Ack(5);
  ack.SetSkipped(3);  // d/e.txt
  ack.SkippedSize = 14;
  // Index 2 is d/c.txt in manifest order among the files (a 0, b 1, c 2, e 3, f 4), so it resumes
  // at byte 2 and only "23456789" is sent.
  ack.ResumeEntries = {{2, 2}, {5, 7}, {-1, 3}};  // the last two point nowhere
  ASSERT_TRUE(protocol::WriteManifestAckV2(*peer, ack));

  auto got = testing::ReadFiles(*peer);
  ASSERT_FALSE(got.failure) << got.failure->message();
  ASSERT_EQ(got.files.size(), 4u);
  struct Want {
    std::string path, data;
    int64_t size;
    int index, data_messages;
  };
  // FileStart indexes count from one: d/e.txt's index 4 never appears, because it was skipped.
  const Want want[] = {
      {"d/a.txt", "hello", 5, 1, 1},
      {"d/b.bin", big, static_cast<int64_t>(big.size()), 2, 3},
      {"d/c.txt", "23456789", 10, 3, 1},  // full size, content from the offset
      {"d/f.empty", "", 0, 5, 0},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].path);
    const auto& f = got.files[i];
    EXPECT_EQ(f.start.Path, want[i].path);
    EXPECT_EQ(f.start.Size, want[i].size);
    EXPECT_EQ(f.start.Index, want[i].index);
    EXPECT_EQ(f.start.Total, 5);
    // Compared with == so that a mismatch prints a bool instead of two 2 MiB strings.
    EXPECT_EQ(f.data == want[i].data, true);
    EXPECT_EQ(f.data_messages, want[i].data_messages);
    EXPECT_EQ(f.checksum, Crc(want[i].data));
  }
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(got.complete->FilesTransferred, 4);
  // The byte count covers resume offsets and skipped sizes as well: 5 + big + 10 (2 resumed, 8
  // sent) + 14 skipped + 0 equals TotalSize.
  EXPECT_EQ(got.complete->BytesTransferred, sender->TotalSize());
  EXPECT_GE(got.complete->Duration, 0);

  // Heartbeats of the final wait: sent once the sender waits for the ack.
  ASSERT_TRUE(WaitForLog("  [传输] 等待接收端确认 (总超时 1m0s, 数据量 2.0MB)..."));
  // A heartbeat and a chunk acknowledgement come before the TransferAck; the log lines below count
  // one heartbeat renewal.
  uint8_t heartbeat = protocol::kMsgHeartbeat;
  ASSERT_TRUE(base::WriteAll(*peer, {&heartbeat, 1}));
  ASSERT_TRUE(protocol::WriteChunkAck(*peer, 12345));
  ASSERT_TRUE(protocol::WriteTransferAck(*peer, 5, 12345));
  auto result = Result();
  ASSERT_TRUE(result) << result.error().message();
  // After a successful ack the sender has closed its end, so the peer reads the stream's end and
  // no ErrorMsg.
  EXPECT_TRUE(sender_end_->closed());
  EXPECT_EQ(testing::ReadClosingError(*peer), std::nullopt);  // success says nothing more

  const int64_t total = sender->TotalSize();
  EXPECT_EQ(sender->FilesSent, 4);
  EXPECT_EQ(sender->FilesSkipped, 1);
  EXPECT_EQ(sender->BytesSkipped, 14);
  EXPECT_EQ(sender->BytesSent, total);
  EXPECT_EQ(sender->TotalFilesSent, 4);
  EXPECT_EQ(sender->TotalByteSent, total);
  // This transfer's one skip, for "exists", leaves no skip report on disk.
  EXPECT_EQ(sender->SkipReportPath(), "");
  EXPECT_FALSE(fs::exists(Path(kSkipReportName)));

  // Events follow manifest order, so the skip falls between c.txt and f.empty; the wait for
  // confirmation comes last, with empty text and the full total.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "peer peer-host",
                        "start d/a.txt 5 1/5",
                        "complete d/a.txt 5 1/5",
                        base::Format("start d/b.bin %d 2/5", big.size()),
                        base::Format("complete d/b.bin %d 2/5", big.size()),
                        "start d/c.txt 10 3/5",
                        "complete d/c.txt 10 3/5",
                        "skip d/e.txt 14 4/5 exists",
                        "start d/f.empty 0 5/5",
                        "complete d/f.empty 0 5/5",
                        base::Format("waiting \"\" %d", total),
                    }));
  ASSERT_EQ(statuses.size(), 3u);
  for (const auto& st : statuses) EXPECT_EQ(st.Phase, "checking_files");
  EXPECT_EQ(std::make_pair(statuses[0].Index, statuses[0].Total), std::make_pair(0, 0));
  EXPECT_EQ(std::make_pair(statuses[1].Index, statuses[1].Total), std::make_pair(0, 5));
  EXPECT_EQ(std::make_pair(statuses[2].Index, statuses[2].Total), std::make_pair(3, 5));

  // Each file's last report shows it complete; the skipped file gets exactly
  // one report, with the counter already past it.
  std::map<std::string, std::tuple<std::string, int64_t, int64_t, int64_t>> last;
  int skipped_reports = 0;
  for (const auto& p : progress) {
    last[std::get<0>(p)] = p;
    if (std::get<0>(p) == "d/e.txt") skipped_reports++;
  }
  EXPECT_EQ(skipped_reports, 1);
  // When d/e.txt is reported, the counter has passed a.txt 5, all of b.bin and c.txt's full 10,
  // and adds its own 14.
  EXPECT_EQ(last["d/e.txt"],
            std::make_tuple(std::string("d/e.txt"), int64_t{14}, int64_t{14},
                            int64_t{5 + static_cast<int64_t>(big.size()) + 10 + 14}));
  EXPECT_EQ(last["d/b.bin"],
            std::make_tuple(std::string("d/b.bin"), static_cast<int64_t>(big.size()),
                            static_cast<int64_t>(big.size()),
                            int64_t{5 + static_cast<int64_t>(big.size())}));
  EXPECT_EQ(std::get<1>(last["d/c.txt"]), 10);
  // The empty file comes last, so its final report already shows the whole total.
  EXPECT_EQ(std::get<3>(last["d/f.empty"]), total);

  // "6 个文件" counts the manifest entries with the directory; "resume=3" counts all three entries,
  // though only one applies; 2 bytes of offset print as 0.00 MB; the 1m0s limit is AckTimeout's 60
  // second floor for about 2 MB.
  for (const char* line : {
           "  [传输] transfer() 开始, connType=LAN, remoteAddr=127.0.0.1:2",
           "  [传输] 正在发送文件列表 (6 个文件)...",
           "  [传输] 等待接收端 ManifestAck (超时 10s)...",
           "  [传输] ✅ ManifestAck 收到",
           "  [传输] ManifestAckV2 (bitmap): skip=1 (0.00 MB), resume=3",
           "  [传输] 开始传输 5 个文件 (need=4, skip=1)...",
           "  [传输] 发送文件 2/5: d/b.bin (2.00 MB)",
           "  [传输] 续传 d/c.txt (从 0.00 MB)",
           "\r  [5/5] ✅ 0.00 MB | 总: 100.0%",
           "  [传输] 发送 TransferComplete (sent=4, skipped=1)...",
           "  [传输] 等待接收端确认 (总超时 1m0s, 数据量 2.0MB)...",
           "  [传输] 收到对端写盘心跳 #1 (overallDeadline 续 1m0s)",
           "  [传输] 已收到 ack (经 1 次心跳续期)",
           "\n\n  ✅ 传输完成 (接收端已确认): sent=4, skipped=1, 2.00 MB",
       }) {
    EXPECT_TRUE(HasLog(line)) << line;
  }
}

// Small files gather into shared writes; whatever a batch still holds goes
// out with TransferComplete, so no file is lost or reordered, and with no
// delay allowed every file is written out on its own as before.
TEST_F(SenderTest, SmallFilesShareWritesAndAllArriveBeforeTheEnd) {
  // Forty files of 1 to 40 bytes, 820 bytes in all, far below the 1 MiB batch size.
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    Write(base::Format("d/f%02d", i), std::string(static_cast<size_t>(i + 1), 'a' + i % 26));
  }
  struct Case {
    const char* name;
    SenderBatch batch;
    int min_writes, max_writes;  // the sender's writes after the manifest
  };
  // With an hour's delay allowed, all 40 files and TransferComplete leave in one write; with none,
  // each file is a write of its own, with at most one more.
  const Case cases[] = {
      {"batched", {1 << 20, std::chrono::hours(1)}, 1, 1},
      {"a write per file", {1 << 20, base::Duration::zero()}, kFiles, kFiles + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Logs are cleared so that WaitForLog matches this case's sender, not the line left by the
      // previous case.
      std::lock_guard lock(mu_);
      logs_.clear();
    }
    SenderOptions options = Fast();
    options.batch = c.batch;
    auto* sender = MakeSender({Path("d")}, options);
    ASSERT_TRUE(sender);
    auto peer = Start(*sender);
    auto m = protocol::ReadManifest(*peer);
    ASSERT_TRUE(m) << m.error().message();
    // Logged once the manifest's write has returned.
    ASSERT_TRUE(WaitForLog("  [传输] 等待接收端 ManifestAck (超时 10s)..."));
    // Writes counted so far include the manifest's; only the writes after it are compared.
    const int after_manifest = sender_end_->writes();
    ASSERT_TRUE(protocol::WriteManifestAckV2(*peer, Ack(m->TotalFiles)));
    auto got = testing::ReadFiles(*peer);
    ASSERT_FALSE(got.failure) << got.failure->message();
    ASSERT_TRUE(got.complete);
    ASSERT_EQ(got.files.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      const std::string want(static_cast<size_t>(i + 1), 'a' + i % 26);
      EXPECT_EQ(got.files[i].start.Path, base::Format("d/f%02d", i));
      EXPECT_EQ(got.files[i].data, want);
      EXPECT_EQ(got.files[i].checksum, Crc(want));
    }
    ASSERT_TRUE(protocol::WriteTransferAck(*peer, kFiles, 0));
    auto result = Result();
    ASSERT_TRUE(result) << result.error().message();
    // Counted once the transfer is over: a write is counted after its bytes
    // can be read.
    const int writes = sender_end_->writes() - after_manifest;
    EXPECT_GE(writes, c.min_writes);
    EXPECT_LE(writes, c.max_writes);
  }
}

}  // namespace
}  // namespace quorvale::transfer
