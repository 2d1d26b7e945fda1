/*
 * Drives a SimpleReceiver end to end over the loopback TCP connection that ReceiverFixture sets
 * up, with the test playing the sender through FakeSender or raw bytes, then checks the files left
 * on disk, the replies sent back and the status returned. Start launches receive on its own
 * thread, most tests then send a manifest and read the acknowledgement before any file, and Wait
 * joins the thread and hands back the status. Tests that loop over cases call TearDown themselves
 * between runs, so that each Start gets a fresh connection and thread. FaultyFileOps makes chosen
 * file calls fail, and ReceiverStreamTest pushes one prebuilt byte stream through reads capped by
 * PiecewiseConn.
 */
#include "transfer/receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "net/tcp.h"
#include "transfer/friendly_error.h"
#include "transfer/receiver_fake_sender.h"
#include "transfer/receiver_test_fixture.h"
#include "transfer/receiver_test_util.h"

namespace quorvale::transfer {
namespace {

namespace fs = std::filesystem;
using protocol::FileEntry;
using testutil::Entry;
using testutil::FakeSender;
using testutil::MakeManifest;
using testutil::ReadFileText;
using testutil::TempDir;
using testutil::WriteFileText;

using testutil::FakeCert;
using testutil::FastOptions;

// An empty subclass of the fixture, so that the TEST_F names read as receiver tests and
// ReceiverStreamTest can derive from it.
class ReceiverTest : public testutil::ReceiverFixture {};

// Covers in one transfer: directories, an empty file, a skipped file that already exists, a
// resumed .partial file, a large file sent as a single message, and the mode and time applied to
// each.
TEST_F(ReceiverTest, WritesTreeSkipsAndResumes) {
  // Three MiB plus 7 bytes, so the content does not end on a MiB boundary.
  const std::string big(3 * 1048576 + 7, 'b');
  // Only the six non-directory entries count as files, numbered from zero in order: d/a.txt 0,
  // zero 1, one 2, skip.txt 3, resume.bin 4, big.bin 5.
  std::vector<FileEntry> entries = {
      Entry("d", 0, true, 0, 0750),
      Entry("empty", 0, true, 0, 0710),
      Entry("d/a.txt", 5, false, 1600000000, 0640),
      Entry("zero", 0),
      Entry("one", 1, false, 1700000001, 04755),  // special bits must not stick
      Entry("skip.txt", 3),
      Entry("resume.bin", 8),
      Entry("big.bin", static_cast<int64_t>(big.size())),
  };
  dir_.path();  // out_ is set by Start; prepare the disk first
  out_ = dir_.path() + "/out";
  // Same 3-byte size as its entry, so the receiver reports it as already present and skips it.
  WriteFileText(dir_.path() + "/out/skip.txt", "xyz");
  // Four bytes of the 8-byte resume.bin, tagged as started for a source of size 8 with the entry's
  // own time. That makes offset 4 the agreed resume point.
  if (!testutil::WritePartial(dir_.path() + "/out/resume.bin.partial", "head",
                              SourceRecord{8, entries[6].ModTime})) {
    GTEST_SKIP() << "no user xattrs here";
  }

  std::vector<int> ordinals;
  int64_t last_file_done = -1, last_done = -1;
  ReceiverOptions opts = FastOptions();
  Start(opts);
  // With one file skipped up front, the five files actually sent are numbered 2 through 6, out of
  // a count of 6.
  receiver_->SetFileStartCallback([&](const std::string&, int64_t, int ordinal, int count) {
    ordinals.push_back(ordinal);
    EXPECT_EQ(count, 6);
  });
  // The total covers every file, including the 3 skipped bytes and all 8 bytes of resume.bin. So
  // the final progress report also reaches that total.
  receiver_->SetProgressCallback([&](int64_t file_done, int64_t, int64_t done, int64_t total, int,
                                     int, const std::string& path, int64_t, int64_t) {
    if (path == "resume.bin") last_file_done = file_done;
    last_done = done;
    EXPECT_EQ(total, 5 + 0 + 1 + 3 + 8 + static_cast<int64_t>(big.size()));
  });
  std::string peer;
  receiver_->SetPeerHostnameCallback([&](const std::string& name) { peer = name; });

  auto m = MakeManifest(entries);
  ASSERT_TRUE(sender_->SendManifest(m));
  std::vector<protocol::ManifestProgress> progress;
  auto ack = sender_->ReadAck(&progress);
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(ack->TotalFiles, 6);
  EXPECT_EQ(ack->SkipBitmap, std::vector<uint8_t>{0b0000'1000});  // file 3 = skip.txt
  EXPECT_EQ(ack->SkippedSize, 3);
  ASSERT_EQ(ack->ResumeEntries.size(), 1u);
  EXPECT_EQ(ack->ResumeEntries[0].Index, 4);
  EXPECT_EQ(ack->ResumeEntries[0].Offset, 4);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0].TotalFiles, 6);

  // "hello" in pieces of 2 bytes, so the file arrives over several FileData messages.
  ASSERT_TRUE(sender_->SendFile(entries[2], "hello", 0, std::nullopt, 2));
  ASSERT_TRUE(sender_->SendFile(entries[3], ""));
  ASSERT_TRUE(sender_->SendFile(entries[4], "1"));
  // Offset 4: "head" is already on disk, so only "tail" travels. The whole string is passed here
  // so that its checksum covers the full file.
  ASSERT_TRUE(sender_->SendFile(entries[6], "headtail", 4));
  ASSERT_TRUE(sender_->SendFile(entries[7], big, 0, std::nullopt, big.size()));  // one message
  ASSERT_TRUE(sender_->SendComplete(5, 0));
  auto replies = sender_->ReadReplies();
  ASSERT_TRUE(Wait()) << result_.error().message();

  ASSERT_TRUE(replies.ack.has_value());
  // The acknowledgement counts the skipped file among the six, while the receiver's own
  // FilesReceived below counts five.
  EXPECT_EQ(replies.ack->FilesReceived, 6);  // five received, one skipped
  // Only the 4 bytes of the resumed file that actually arrived count, and the skipped file's 3
  // bytes count not at all.
  EXPECT_EQ(replies.ack->BytesReceived, 5 + 0 + 1 + 4 + static_cast<int64_t>(big.size()));
  EXPECT_FALSE(replies.error.has_value());
  EXPECT_EQ(receiver_->FilesReceived, 5);
  EXPECT_EQ(receiver_->FilesSkipped, 1);
  EXPECT_EQ(receiver_->BytesSkipped, 3);
  EXPECT_EQ(ordinals, (std::vector<int>{2, 3, 4, 5, 6}));
  // After the resume the file counter reaches the full 8 bytes, not just the 4 that were sent.
  EXPECT_EQ(last_file_done, 8);  // the final report of the resumed file
  EXPECT_EQ(last_done, 5 + 0 + 1 + 3 + 8 + static_cast<int64_t>(big.size()));
  EXPECT_EQ(peer, "fake-sender");

  EXPECT_EQ(ReadFileText(out_ + "/d/a.txt"), "hello");
  EXPECT_EQ(ReadFileText(out_ + "/one"), "1");
  EXPECT_EQ(ReadFileText(out_ + "/resume.bin"), "headtail");
  EXPECT_EQ(ReadFileText(out_ + "/skip.txt"), "xyz");
  EXPECT_EQ(ReadFileText(out_ + "/big.bin"), big);
  EXPECT_TRUE(fs::exists(out_ + "/zero"));
  EXPECT_EQ(fs::file_size(out_ + "/zero"), 0u);
  EXPECT_TRUE(fs::is_directory(out_ + "/empty"));
  // After success no .partial file may remain anywhere in the tree, the resumed one included.
  for (const auto& e : fs::recursive_directory_iterator(out_)) {
    EXPECT_FALSE(e.path().string().ends_with(".partial")) << e.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat((out_ + "/d/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((out_ + "/one").c_str(), &st), 0);
  // The entry asked for 04755. The 07777 mask would reveal any special bit that was kept.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1700000001);
  // Permissions | 0700 (less the umask), whether "d" was made by the
  // directory thread or first as the parent of d/a.txt.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_EQ(::stat((out_ + "/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0710u & ~mask);
  ASSERT_EQ(::stat((out_ + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  std::lock_guard lock(mu_);
  // phases_ is filled from the receiver thread, hence the lock. Wait has already joined that
  // thread, so the list is complete.
  EXPECT_EQ(phases_.front(), "receiving_manifest");
  EXPECT_EQ(phases_.back(), "checked_files");
}

// A wrong checksum fails the file and leaves what arrived in the .partial
// file; the final path never receives it, also when the file had to be
// written there directly.
TEST_F(ReceiverTest, ChecksumMismatch) {
  // Two runs: one where the .partial file opens normally, and one where every open of a .partial
  // file fails, so the receiver has to write to a.txt directly.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "written to the final path" : "written to .partial");
    testutil::FaultyFileOps ops({{"open", ".partial", -1}});
    ReceiverOptions opts = FastOptions();
    if (direct) opts.file_ops = &ops;
    Start(opts);
    auto f = Entry("a.txt", 5);
    ASSERT_TRUE(sender_->SendManifest(MakeManifest({f})));
    ASSERT_TRUE(sender_->ReadAck());
    // A checksum that does not match "hello", so the file fails after all of its content has
    // arrived.
    ASSERT_TRUE(sender_->SendFile(f, "hello", 0, 0xdead));
    auto replies = sender_->ReadReplies();
    auto st = Wait();
    ASSERT_FALSE(st);
    const std::string want =
        "receive file a.txt: checksum mismatch: expected 3610a686, got 0000dead";
    EXPECT_EQ(st.error().message(), want);
    // The sender gets the same text as the returned error, prefixed with "receiver error: ".
    EXPECT_EQ(replies.error, "receiver error: " + want);
    EXPECT_FALSE(fs::exists(out_ + "/a.txt"));
    if (!direct) {
      EXPECT_EQ(ReadFileText(out_ + "/a.txt.partial"), "hello");
    }
    // Closes the sender and joins the receiver, so that the next iteration's Start does not
    // overwrite a running thread. Removing out_ then clears what the last run left.
    TearDown();
    fs::remove_all(out_);
  }
}

// After the acknowledgement the receiver decides by what ends the stream.
TEST_F(ReceiverTest, EndOfStream) {
  // Neither TransferComplete nor a sender error is sent in any case. Only the half-close ends the
  // stream after the files.
  struct Case {
    std::string name;
    int existing;            // files already on disk (skipped)
    int sent;                // files the fake sender sends before closing
    std::string want_error;  // "" = success
  };
  // Success needs every file accounted for, whether received or skipped. A stream that ends with
  // nothing after the acknowledgement fails on reading the next message type, while one that ends
  // with files missing reports the count.
  const std::vector<Case> cases = {
      {"all files arrived", 0, 2, ""},
      {"all skipped", 2, 0, ""},
      {"one of two", 0, 1, "sender disconnected (1/2 files received)"},
      {"one skipped, none sent", 1, 0, "sender disconnected (1/2 files received)"},
      {"nothing", 0, 0, "read message type: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = dir_.path() + "/out";
    fs::remove_all(out_);
    std::vector<FileEntry> files = {Entry("f0", 2), Entry("f1", 2)};
    // Writes the first `existing` files with the 2 bytes of their entries, so they are skipped.
    // The loop below sends the ones after them.
    for (int i = 0; i < c.existing; ++i) WriteFileText(out_ + "/f" + std::to_string(i), "ab");
    Start();
    ASSERT_TRUE(sender_->SendManifest(MakeManifest(files)));
    ASSERT_TRUE(sender_->ReadAck());
    for (int i = c.existing; i < c.existing + c.sent; ++i) {
      ASSERT_TRUE(sender_->SendFile(files[i], "ab"));
    }
    // Half-closes only the sender's writing side, so the receiver's replies can still be read.
    ASSERT_TRUE(sender_conn_->CloseWrite());
    auto replies = sender_->ReadReplies();
    auto st = Wait();
    // No case sends TransferComplete, so no TransferAck may come back, even on success.
    EXPECT_FALSE(replies.ack.has_value());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_FALSE(replies.error.has_value());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    TearDown();
  }
}

TEST_F(ReceiverTest, SenderErrorsAndStrayMessages) {
  struct Case {
    std::string name;
    // When true, a FileStart for a.txt is sent first, so the bytes arrive while a file is open.
    bool start_file;    // the stray bytes come inside a.txt
    std::string bytes;  // what the sender sends then
    std::string want;
  };
  // The same raw error message bytes serve both the "between files" and the "inside a file" cases.
  // Only the surrounding state changes the reported text.
  std::string err_msg = std::string("\x0a\x01\x00\x0c", 4) + "disk on fire";
  const std::vector<Case> cases = {
      {"error between files", false, err_msg, "sender error: disk on fire"},
      {"error inside a file", true, err_msg, "receive file a.txt: disk on fire"},
      {"unknown type", false, "\x63", "unexpected message type: 99"},
      {"file start inside a file", true, std::string("\x03\x00\x01x", 4),
       "receive file a.txt: expected FileData, got type 3"},
      {"cut error message", false, "\x0a\x01", "read error: unexpected EOF"},
      {"cut error inside a file", true, "\x0a\x01",
       "receive file a.txt: peer disconnected (failed to read details)"},
      {"cut file start", false, std::string("\x03\x00", 2), "read file start: unexpected EOF"},
      {"cut transfer complete", false, std::string("\x06\x00\x00", 3),
       "read transfer complete: unexpected EOF"},
      {"cut file data", true,
       std::string("\x04\x00\x00\x00\x09"
                   "abc",
                   8),
       "receive file a.txt: unexpected EOF"},
  };
  // Each case ends in ExpectFailure, which half-closes the sender, checks the returned error and
  // checks the error reply sent back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto f = Entry("a.txt", 5);
    ASSERT_TRUE(sender_->SendManifest(MakeManifest({f})));
    ASSERT_TRUE(sender_->ReadAck());
    if (c.start_file) {
      ASSERT_TRUE(sender_->SendFileStart(f));
    }
    ASSERT_TRUE(sender_->SendRaw(c.bytes));
    ASSERT_NO_FATAL_FAILURE(ExpectFailure(c.want));
    TearDown();
  }
}

// A sender that stops in the middle of a FileData and then writes its
// reason: those bytes arrive as content and must not stay in the .partial
// file that a later transfer resumes from.
TEST_F(ReceiverTest, CutMessageIsNotKept) {
  // The entry promises 200 bytes. "whole" arrives as a complete FileData, and then a header
  // announces 100 bytes of which only 40 follow before the error message.
  Start();
  auto f = Entry("a.bin", 200);
  ASSERT_TRUE(sender_->SendManifest(MakeManifest({f})));
  ASSERT_TRUE(sender_->ReadAck());
  ASSERT_TRUE(sender_->SendFileStart(f));
  ASSERT_TRUE(sender_->SendData("whole"));
  ASSERT_TRUE(protocol::WriteFileDataHeader(*sender_conn_, 100));
  ASSERT_TRUE(sender_->SendRaw("first forty bytes of the message........"));
  ASSERT_TRUE(sender_->SendError("sender cancelled"));
  ASSERT_TRUE(sender_conn_->CloseWrite());
  auto st = Wait();
  ASSERT_FALSE(st);
  // The 40 cut bytes and the error bytes read as content are dropped. Only the complete message's
  // 5 bytes stay.
  EXPECT_EQ(ReadFileText(out_ + "/a.bin.partial"), "whole");
}

// What the receiver says when the manifest does not arrive as one.
TEST_F(ReceiverTest, ManifestErrors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other message", std::string("\x03", 1), "read manifest: expected Manifest, got type 3"},
      {"sender error", std::string("\x0a\x01\x00\x04", 4) + "busy", "read manifest: busy"},
      {"nothing", "", "read manifest: EOF"},
      {"cut envelope", std::string("\x01\x00\x00\x00\x10gz", 7), "read manifest: unexpected EOF"},
  };
  // Each case writes its raw bytes in place of a manifest. ExpectFailure then half-closes the
  // stream and checks both the status and the reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    ASSERT_TRUE(sender_->SendRaw(c.bytes));
    ASSERT_NO_FATAL_FAILURE(ExpectFailure(c.want));
    TearDown();
  }
}

TEST_F(ReceiverTest, FailedPlacementIsReported) {
  // Renaming a.partial always fails, and so does opening any path ending in "/a". The second rule
  // matches the final file but not "a.partial", so the copy-replace fallback fails only at its
  // destination.
  testutil::FaultyFileOps ops({{"rename", ".partial", -1}, {"open", "/a", -1}});
  ReceiverOptions opts = FastOptions();
  opts.file_ops = &ops;
  Start(opts);
  auto f = Entry("a", 1);
  ASSERT_TRUE(sender_->SendManifest(MakeManifest({f})));
  ASSERT_TRUE(sender_->ReadAck());
  ASSERT_TRUE(sender_->SendFile(f, "x"));
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "receive file a: rename partial file: copy-replace open dst: open " + out_ +
                "/a: permission denied");
  // Both ways of placing the file failed, so the received byte stays in a.partial.
  EXPECT_EQ(ReadFileText(out_ + "/a.partial"), "x");
}

TEST_F(ReceiverTest, PathThatNamesNothingIsRefused) {
  Start();
  // A path that resolves to the output directory's parent rather than to any file inside it.
  auto f = Entry("../.", 1);
  ASSERT_TRUE(sender_->SendManifest(MakeManifest({f})));
  ASSERT_TRUE(sender_->ReadAck());
  ASSERT_TRUE(sender_->SendFile(f, "x"));
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "receive file ../.: path traversal detected: ../.");
  // Neither a partial file for the output directory itself nor one beside it may be created.
  EXPECT_FALSE(fs::exists(out_ + ".partial"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/out.partial"));
}

// Over "relay" a ChunkAck follows the FileData that brings the amount since
// the last one to the interval, across files; other connections get none.
TEST_F(ReceiverTest, ChunkAcksOnlyOverRelay) {
  // Chunk acks are expected only for kConnTypeRelay. LAN relay and direct connections must produce
  // none.
  for (ConnType type : {kConnTypeRelay, kConnTypeLANRelay, kConnTypeDirect}) {
    SCOPED_TRACE(type);
    out_ = dir_.path() + "/out";
    fs::remove_all(out_);
    // Seven bytes matching the first entry, so "skip" is skipped, and its 7 bytes still count
    // toward the acknowledged amount.
    WriteFileText(out_ + "/skip", "1234567");
    ReceiverOptions opts = FastOptions();
    opts.relay_chunk_ack_interval = 1000;
    Start(opts, type);
    std::vector<FileEntry> files = {Entry("skip", 7), Entry("a", 1200), Entry("b", 1000)};
    ASSERT_TRUE(sender_->SendManifest(MakeManifest(files)));
    ASSERT_TRUE(sender_->ReadAck());
    // Pieces of 600 and 500 bytes. The running amount goes 7, 607, 1207 (1200 since the last ack,
    // so one ack at 1207), then 1707, 2207 (1000 since, so an ack at 2207).
    ASSERT_TRUE(sender_->SendFile(files[1], std::string(1200, 'a'), 0, std::nullopt, 600));
    ASSERT_TRUE(sender_->SendFile(files[2], std::string(1000, 'b'), 0, std::nullopt, 500));
    ASSERT_TRUE(sender_->SendComplete(2, 2207));
    auto replies = sender_->ReadReplies();
    ASSERT_TRUE(Wait()) << result_.error().message();
    if (std::string(type) == kConnTypeRelay) {
      EXPECT_EQ(replies.chunk_acks, (std::vector<int64_t>{1207, 2207}));
    } else {
      EXPECT_TRUE(replies.chunk_acks.empty());
    }
    ASSERT_TRUE(replies.ack.has_value());
    // The TransferAck must arrive after every chunk ack.
    EXPECT_EQ(replies.order.back(), protocol::kMsgTransferAck);
    TearDown();
  }
}

TEST_F(ReceiverTest, HeartbeatsFromVersionNine) {
  // The second argument to MakeManifest sets the manifest version. Heartbeats are expected from 9
  // up and not at 8.
  for (uint8_t version : {9, 8}) {
    SCOPED_TRACE(static_cast<int>(version));
    ReceiverOptions opts = FastOptions();
    opts.heartbeat_interval = std::chrono::milliseconds(5);
    Start(opts);
    auto f = Entry("a", 1);
    ASSERT_TRUE(sender_->SendManifest(MakeManifest({f}, version)));
    ASSERT_TRUE(sender_->ReadAck());
    ASSERT_TRUE(sender_->SendFile(f, "a"));
    // Twelve heartbeat intervals of 5 ms pass while the receiver waits for TransferComplete.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(sender_->SendComplete(1, 1));
    auto replies = sender_->ReadReplies();
    ASSERT_TRUE(Wait()) << result_.error().message();
    ASSERT_TRUE(replies.ack.has_value());
    if (version >= 9) {
      EXPECT_GE(replies.heartbeats, 1);
    } else {
      EXPECT_EQ(replies.heartbeats, 0);
      EXPECT_TRUE(Logged("  [心跳] 未启用 (Manifest.Version=8, 需要 >= 9)"));
    }
    TearDown();
  }
}

// The sender sends only what follows the agreed offset; if the .partial file
// is gone by then, that tail must not become the file.
TEST_F(ReceiverTest, ResumeWithoutItsPartialFails) {
  out_ = dir_.path() + "/out";
  auto f = Entry("r.bin", 8);
  // Records "head" as the first 4 bytes of an 8-byte source with the entry's time, so the
  // acknowledgement offers a resume.
  if (!testutil::WritePartial(out_ + "/r.bin.partial", "head", SourceRecord{8, f.ModTime})) {
    GTEST_SKIP() << "no user xattrs here";
  }
  Start();
  ASSERT_TRUE(sender_->SendManifest(MakeManifest({f})));
  auto ack = sender_->ReadAck();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->ResumeEntries.size(), 1u);
  // Removed after the acknowledgement, so the receiver has already promised the offset when the
  // file turns out to be gone.
  fs::remove(out_ + "/r.bin.partial");
  ASSERT_TRUE(sender_->SendFile(f, "headtail", 4));
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "receive file r.bin: open partial file for resume: open " + out_ +
                                      "/r.bin.partial: no such file or directory");
  EXPECT_FALSE(fs::exists(out_ + "/r.bin"));
  // Neither a file built from the 4 tail bytes alone nor a fresh partial may appear.
  EXPECT_FALSE(fs::exists(out_ + "/r.bin.partial"));
}

// A .partial file says from its first byte which version of the source it
// holds, so that whatever stops the receiver (a cut, a kill) leaves it
// resumable; files below the threshold carry nothing and start over.
TEST_F(ReceiverTest, PartialFilesCarryTheirSourceFromTheThreshold) {
  ReceiverOptions opts = FastOptions();
  // Records only for files of 10 bytes or more: "small" at 9 bytes gets none, while "large" at
  // exactly 10 and "cut" at 20 do.
  opts.resume_record_min_bytes = 10;
  Start(opts);
  if (!testutil::RecordsSupported(dir_.path())) GTEST_SKIP() << "no user xattrs here";
  std::vector<FileEntry> files = {Entry("small", 9, false, 1600000000),
                                  Entry("large", 10, false, 1600000001), Entry("cut", 20)};
  ASSERT_TRUE(sender_->SendManifest(MakeManifest(files)));
  ASSERT_TRUE(sender_->ReadAck());
  // Only 4 bytes of each promised size are sent. "cut" is then left open after 5 bytes when the
  // stream ends, so all three stay partial.
  ASSERT_TRUE(sender_->SendFile(files[0], "1234"));  // both end short
  ASSERT_TRUE(sender_->SendFile(files[1], "1234"));
  ASSERT_TRUE(sender_->SendFileStart(files[2]));
  ASSERT_TRUE(sender_->SendData("12345"));
  ASSERT_TRUE(sender_conn_->CloseWrite());
  ASSERT_FALSE(Wait());
  EXPECT_EQ(testutil::RecordOf(out_ + "/small.partial"), std::nullopt);
  EXPECT_EQ(testutil::RecordOf(out_ + "/large.partial"), (SourceRecord{10, 1600000001}));
  // The record holds the manifest's size and time, not what has arrived so far.
  EXPECT_EQ(testutil::RecordOf(out_ + "/cut.partial"), (SourceRecord{20, files[2].ModTime}));
  EXPECT_EQ(ReadFileText(out_ + "/cut.partial"), "12345");
}

// The receiver's own executable and CONFIG.json are read off the stream and thrown away, while the
// other file lands.
TEST_F(ReceiverTest, ProtectedFilesAreReadAndDiscarded) {
  out_ = dir_.path() + "/out";
  WriteFileText(out_ + "/prog", "ORIGINAL");
  ReceiverOptions opts = FastOptions();
  opts.executable = out_ + "/prog";
  Start(opts);
  std::vector<FileEntry> files = {Entry("prog", 5), Entry("CONFIG.json", 2), Entry("ok", 2)};
  ASSERT_TRUE(sender_->SendManifest(MakeManifest(files)));
  ASSERT_TRUE(sender_->ReadAck());
  ASSERT_TRUE(sender_->SendFile(files[0], "EVIL!"));
  ASSERT_TRUE(sender_->SendFile(files[1], "{}"));
  ASSERT_TRUE(sender_->SendFile(files[2], "ok"));
  ASSERT_TRUE(sender_->SendComplete(3, 9));
  auto replies = sender_->ReadReplies();
  ASSERT_TRUE(Wait()) << result_.error().message();
  // Discarded files still count as received in the acknowledgement.
  EXPECT_EQ(replies.ack->FilesReceived, 3);
  // The existing file keeps its content, and no .partial is left for it either.
  EXPECT_EQ(ReadFileText(out_ + "/prog"), "ORIGINAL");
  EXPECT_FALSE(fs::exists(out_ + "/CONFIG.json"));
  EXPECT_FALSE(fs::exists(out_ + "/prog.partial"));
  EXPECT_EQ(ReadFileText(out_ + "/ok"), "ok");
  EXPECT_TRUE(Logged("  [保护] 跳过受保护文件: " + out_ + "/prog"));
}

TEST_F(ReceiverTest, CancelledContextTellsTheSender) {
  // The context is cancelled after the acknowledgement and before any file arrives, so the
  // receiver notices the cancellation mid-transfer.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Start();
  receiver_->setContext(ctx);
  auto f = Entry("a", 1);
  ASSERT_TRUE(sender_->SendManifest(MakeManifest({f, Entry("b", 1)})));
  ASSERT_TRUE(sender_->ReadAck());
  cancel();
  ASSERT_TRUE(sender_->SendFile(f, "a"));
  auto replies = sender_->ReadReplies();
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
  // A cancellation is reported with its own text, without the "receiver error: " prefix used for
  // failures.
  EXPECT_EQ(replies.error, "receiver cancelled");
}

// Nothing is sent after the acknowledgement, so the receive thread waits on a read that only Close
// can end.
TEST_F(ReceiverTest, CloseCutsABlockedReceive) {
  Start();
  ASSERT_TRUE(sender_->SendManifest(MakeManifest({Entry("a", 1)})));
  ASSERT_TRUE(sender_->ReadAck());
  ASSERT_TRUE(receiver_->Close());
  auto st = Wait();  // would block for the 10 s message timeout otherwise
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("use of closed network connection"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace quorvale::transfer

namespace quorvale::transfer {
namespace {

// An empty certificate fails at device ID lookup. Valid ones show how the output path is made
// absolute and normalized.
TEST(NewSimpleReceiverTest, OutputPathAndIdentity) {
  auto bad = NewSimpleReceiver("/tmp/x", crypto::Certificate{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "get device ID: no certificate");

  struct Case {
    std::string given;
    std::string want;
  };
  const std::string cwd = std::filesystem::current_path().string();
  // Empty and "." both give the working directory. Dot-dot parts and a trailing slash are resolved
  // away, and relative paths are joined to the working directory.
  const std::vector<Case> cases = {
      {"", cwd}, {".", cwd}, {"/tmp/a/../b/", "/tmp/b"}, {"rel/dir", cwd + "/rel/dir"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = NewSimpleReceiver(c.given, FakeCert());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->OutputPath(), c.want);
    EXPECT_FALSE((*r)->DeviceID().IsEmpty());
  }
}

// Collects what is written, so that a whole stream can go out in one write.
class StreamBytes : public base::Writer {
 public:
  // Appends every byte and reports the full size, so a single call never writes less than asked.
  base::Result<size_t> Write(base::ConstBytes buf) override {
    bytes.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  std::string bytes;
};

// Small files one after another, and one file whose content crosses the
// receiver's pieces, all sent after the acknowledgement as one stream, read
// either many messages at a time or one byte at a time: every file lands
// whole, in place, with its time and mode.
class ReceiverStreamTest : public ReceiverTest {
 protected:
  // `max_read` 0 passes the connection through unchanged, and any other value caps each read at
  // that many bytes.
  void ReceiveOneStream(size_t max_read);
};

void ReceiverStreamTest::ReceiveOneStream(size_t max_read) {
  std::vector<FileEntry> entries;
  std::vector<std::string> contents;
  // Thirty files of sizes 0 to 29 spread over d0, d1 and d2 by i % 3, each filled with one letter.
  // File 0 is empty.
  for (int i = 0; i < 30; ++i) {
    entries.push_back(Entry(base::Format("d%d/f%02d", i % 3, i), i, false, 1600000000 + i, 0600));
    contents.emplace_back(static_cast<size_t>(i), static_cast<char>('a' + i % 26));
  }
  std::string large(100000, 'L');
  // Every 7th byte is set from its own index, so a misplaced or repeated block changes the
  // content.
  for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i);
  entries.push_back(Entry("d0/large", static_cast<int64_t>(large.size()), false, 1700000000, 0640));
  contents.push_back(large);
  // Sent over kConnTypeLAN, so no chunk acks are interleaved with the replies.
  Start(FastOptions(), kConnTypeLAN, max_read);
  ASSERT_TRUE(sender_->SendManifest(MakeManifest(entries)));
  ASSERT_TRUE(sender_->ReadAck());

  StreamBytes stream;
  int64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Ordinals are 1-based out of 31, matching the manifest order.
    ASSERT_TRUE(protocol::WriteFileStart(stream, protocol::FileStartFor(entries[i], i + 1, 31)));
    // The large file in two messages, the first cut inside a piece.
    std::string_view rest = contents[i];
    // Only the large file is longer than 70000 bytes, so it goes as 70000 plus 30000. Smaller
    // files go whole in the first message, and the second is skipped with n at 0.
    for (size_t cut : {size_t{70000}, rest.size()}) {
      const size_t n = std::min(cut, rest.size());
      // Also drops both messages for the empty f00, which goes straight from FileStart to FileEnd.
      if (n == 0) continue;
      ASSERT_TRUE(protocol::WriteFileDataHeader(stream, static_cast<uint32_t>(n)));
      ASSERT_TRUE(base::WriteAll(stream, testutil::AsBytes(rest.substr(0, n))));
      rest.remove_prefix(n);
    }
    ASSERT_TRUE(protocol::WriteFileEnd(stream, protocol::Crc32(0, testutil::AsBytes(contents[i]))));
    // Sum of 0 through 29 is 435, plus 100000 for the large file, so total ends at 100435.
    total += static_cast<int64_t>(contents[i].size());
  }
  ASSERT_TRUE(protocol::WriteTransferComplete(stream, {31, total, 5}));
  // The whole stream leaves in one write, so the receiver sees it either in large reads or one
  // byte at a time.
  ASSERT_TRUE(sender_->SendRaw(stream.bytes));

  auto replies = sender_->ReadReplies();
  auto st = Wait();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(replies.ack);
  EXPECT_EQ(replies.ack->FilesReceived, 31);
  EXPECT_EQ(replies.ack->BytesReceived, total);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].Path);
    const std::string path = out_ + "/" + entries[i].Path;
    // Comparing as a bool keeps a failure from printing the 100000-byte content.
    EXPECT_EQ(ReadFileText(path) == contents[i], true);
    EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, entries[i].ModTime);
    // Modes were written as 0600 and 0640. The 0777 mask checks the permission bits only.
    EXPECT_EQ(st.st_mode & 0777, entries[i].Permissions & 0777);
  }
}

// A max_read of 0 applies no cap, so one read can hold many messages.
TEST_F(ReceiverStreamTest, ManyMessagesInOneRead) { ReceiveOneStream(0); }

// Every read returns a single byte, so each message header and body arrives split across reads.
TEST_F(ReceiverStreamTest, EveryMessageSplitOverOneByteReads) { ReceiveOneStream(1); }

}  // namespace
}  // namespace quorvale::transfer
