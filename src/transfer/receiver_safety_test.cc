// What a receive leaves on disk when the sender's files change under it, when
// the sender (or the connection) fails, and when links inside the output
// directory point elsewhere: after every case, the output directory holds
// exactly what it should, and nothing beside it changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/crc32.h"
#include "transfer/receiver.h"
#include "transfer/receiver_fake_sender.h"
#include "transfer/receiver_test_fixture.h"
#include "transfer/receiver_test_util.h"

// Cases list only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvale::transfer {
namespace {

namespace fs = std::filesystem;
using protocol::FileEntry;
using testutil::DescribeTree;
using testutil::Entry;
using testutil::FakeSender;
using testutil::MakeManifest;
using testutil::WriteFileText;

// A record planted with kTime matches an entry made with the default mtime. kTime - 60 stands for
// a record of an older version of the source.
constexpr int64_t kTime = 1700000000;  // Entry's default mtime

// The two directories a case works in, both under the fixture's temporary directory. Expand puts
// them in place of <out> and <away> in expected texts.
struct Paths {
  std::string out;   // the output directory
  std::string away;  // beside it: what links inside it point at
};

// One scenario: the manifest, what to plant before the receiver starts, what the fake sender
// sends, and what the receiver must report and leave on disk. Fields a case leaves out keep their
// defaults: TransferComplete is sent, success is expected, with no resume offsets, no ack and no
// incomplete files.
struct Case {
  std::string name;
  std::vector<FileEntry> files;  // the manifest
  // Runs before the unrelated file is written and before the tree is snapshotted, so whatever it
  // makes counts as already present.
  std::function<void(const Paths&)> plant;
  // Set when the case depends on source records kept as user extended attributes. Such cases are
  // skipped where the file system has none.
  bool needs_records = false;
  std::vector<std::pair<int, int64_t>> want_resume;  // (index, offset) asked for
  // Gets only the manifest's files, with directories filtered out, so f[0] is the first
  // non-directory entry.
  std::function<void(FakeSender&, const std::vector<FileEntry>&)> send;
  bool complete = true;         // TransferComplete after the files, else just the end
  std::string want_error;       // "" = success; "<out>" stands for the output path
  // Checked both ways: when unset, the receiver must send no TransferAck at all.
  std::optional<int> want_ack;  // FilesReceived of the TransferAck; none: no ack
  // Compared with the receiver's FilesIncomplete counter after Wait.
  int want_incomplete = 0;
  // Run adds the "unrelated" file itself, so a case lists only its own entries.
  std::map<std::string, std::string> want_out;  // DescribeTree without metadata
  std::vector<std::string> want_placed;         // finished: manifest mode and mtime, no record
  // Extra checks that run after the standard ones, such as on the record left on a .partial.
  std::function<void(const Paths&)> also;
};

// Formats the CRC-32 of s as eight lowercase hex digits, the form the checksum-mismatch message
// uses (0xdead prints as 0000dead). Sixteen bytes hold the eight digits and the terminator.
std::string Crc(std::string_view s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", protocol::Crc32(0, testutil::AsBytes(s)));
  return buf;
}

// Makes the parent directories first, so a link can be planted several levels down, as at out/d/e.
void Link(const std::string& target, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  fs::create_symlink(target, at);
}

// Writes a file with or without a source record. A failure ends only the calling lambda, which Run
// catches through ASSERT_NO_FATAL_FAILURE.
void Plant(const std::string& path, const std::string& text,
           std::optional<SourceRecord> record = std::nullopt) {
  ASSERT_TRUE(testutil::WritePartial(path, text, record)) << path;
}

std::vector<Case> Cases() {
  // A 10-byte file "a" with the default mtime. Cases that send fewer or more than 10 bytes show
  // the receiver catching a source that changed size.
  const auto a10 = Entry("a", 10);
  return {
      // A final file is always a whole copy of one version of its source.
      {.name = "the source shrank after the scan",
       .files = {a10, Entry("b", 2)},
       .send =
           [](FakeSender& s, const auto& f) {
             // Six bytes for a 10-byte entry leave a as a.partial, while b, sent whole afterwards,
             // is still placed. One short file does not stop the rest, and the ack counts 1
             // received.
             ASSERT_TRUE(s.SendFile(f[0], "123456") && s.SendFile(f[1], "bb"));
           },
       .want_error = "1 of 2 files incomplete (kept as .partial)",
       .want_ack = 1,
       .want_incomplete = 1,
       .want_out = {{"a.partial", "file 123456"}, {"b", "file bb"}},
       .want_placed = {"b"}},
      {.name = "the sender could not read the file",
       .files = {a10},
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "", 0, 0)); },
       .want_error = "1 of 1 files incomplete (kept as .partial)",
       .want_ack = 0,
       .want_incomplete = 1,
       .want_out = {{"a.partial", "file "}}},
      {.name = "the source grew after the scan",
       .files = {Entry("a", 3)},
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "12345")); },
       .want_error = "1 of 1 files incomplete (kept as .partial)",
       .want_ack = 0,
       .want_incomplete = 1,
       .want_out = {{"a.partial", "file 12345"}}},
      {.name = "short, and the checksum does not match: never resumed",
       .files = {a10},
       .needs_records = true,
       .send = [](FakeSender& s,
                  const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "123", 0, 0xdead)); },
       .want_error = "1 of 1 files incomplete (kept as .partial)",
       .want_ack = 0,
       .want_incomplete = 1,
       .want_out = {{"a.partial", "file 123"}},
       .also =
           [](const Paths& p) {
             // A .partial whose checksum failed keeps no record, so no later transfer resumes from
             // its bytes.
             EXPECT_EQ(testutil::RecordOf(p.out + "/a.partial"), std::nullopt);
           }},
      {.name = "a resumed file the sender could not read",
       .files = {Entry("a", 8)},
       .plant =
           [](const Paths& p) {
             // Four bytes with a record that matches Entry("a", 8) at kTime, so the receiver asks
             // to resume at offset 4. The sender then fails to read and sends nothing more.
             Plant(p.out + "/a.partial", "head", SourceRecord{8, kTime});
           },
       .needs_records = true,
       .want_resume = {{0, 4}},
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "head", 4, 0)); },
       .want_error = "1 of 1 files incomplete (kept as .partial)",
       .want_ack = 0,
       .want_incomplete = 1,
       .want_out = {{"a.partial", "file head"}},
       .also =
           [](const Paths& p) {
             // Still the head of the same version: a later transfer resumes it.
             EXPECT_EQ(testutil::RecordOf(p.out + "/a.partial"), (SourceRecord{8, kTime}));
           }},
      {.name = "an empty file is whole",
       .files = {Entry("z", 0)},
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "")); },
       .want_ack = 1,
       .want_out = {{"z", "file "}},
       .want_placed = {"z"}},
      {.name = "incomplete, and the sender closes without TransferComplete",
       .files = {a10, Entry("b", 2)},
       .send =
           [](FakeSender& s, const auto& f) {
             // The same files as the first case but without TransferComplete. The receiver still
             // counts one incomplete file, yet sends no TransferAck.
             ASSERT_TRUE(s.SendFile(f[0], "123456") && s.SendFile(f[1], "bb"));
           },
       .complete = false,
       .want_error = "1 of 2 files incomplete (kept as .partial)",
       .want_incomplete = 1,
       .want_out = {{"a.partial", "file 123456"}, {"b", "file bb"}},
       .want_placed = {"b"}},

      // The old file stays until the new one is in place.
      {.name = "a short copy of an existing file",
       .files = {a10},
       .plant = [](const Paths& p) { WriteFileText(p.out + "/a", "OLD!"); },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "123456")); },
       .want_error = "1 of 1 files incomplete (kept as .partial)",
       .want_ack = 0,
       .want_incomplete = 1,
       .want_out = {{"a", "file OLD!"}, {"a.partial", "file 123456"}}},
      {.name = "cut in the middle of a file that exists in another size",
       .files = {a10},
       .plant = [](const Paths& p) { WriteFileText(p.out + "/a", "OLDOLD"); },
       .send = [](FakeSender& s,
                  const auto& f) { ASSERT_TRUE(s.SendFileStart(f[0]) && s.SendData("12345")); },
       .complete = false,
       .want_error = "receive file a: EOF",
       .want_out = {{"a", "file OLDOLD"}, {"a.partial", "file 12345"}}},
      {.name = "a wrong checksum over an existing file",
       .files = {a10},
       .plant = [](const Paths& p) { WriteFileText(p.out + "/a", "OLDOLD"); },
       .send = [](FakeSender& s,
                  const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "0123456789", 0, 0xdead)); },
       .want_error =
           "receive file a: checksum mismatch: expected " + Crc("0123456789") + ", got 0000dead",
       .want_out = {{"a", "file OLDOLD"}, {"a.partial", "file 0123456789"}}},
      {.name = "an existing file replaced once the new copy is verified",
       .files = {Entry("a", 10, false, kTime, 0640)},
       .plant =
           [](const Paths& p) {
             WriteFileText(p.out + "/a", "OLD");
             // The old copy is left readable only by its owner. The replacement must still succeed
             // and end with the manifest's 0640.
             fs::permissions(p.out + "/a", fs::perms::owner_read);
           },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "0123456789")); },
       .want_ack = 1,
       .want_out = {{"a", "file 0123456789"}},
       .want_placed = {"a"}},

      // A resume never joins bytes of two versions of a source.
      {.name = "the source was edited since the .partial was started",
       .files = {a10},
       .plant =
           [](const Paths& p) {
             // The record's mtime is a minute older than the manifest's, so the source changed. No
             // resume is asked for, and the file is sent whole from offset 0.
             Plant(p.out + "/a.partial", "OLDHEAD", SourceRecord{10, kTime - 60});
           },
       .needs_records = true,
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "0123456789")); },
       .want_ack = 1,
       .want_out = {{"a", "file 0123456789"}},
       .want_placed = {"a"}},
      {.name = "a planted .partial without a record",
       .files = {a10},
       .plant = [](const Paths& p) { Plant(p.out + "/a.partial", "EVIL"); },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "0123456789")); },
       .want_ack = 1,
       .want_out = {{"a", "file 0123456789"}},
       .want_placed = {"a"}},
      {.name = "a .partial started for another size",
       .files = {a10},
       .plant =
           [](const Paths& p) {
             // A record size of 11 against the manifest's 10: no resume, and the file is sent
             // whole.
             Plant(p.out + "/a.partial", "0123", SourceRecord{11, kTime});
           },
       .needs_records = true,
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "0123456789")); },
       .want_ack = 1,
       .want_out = {{"a", "file 0123456789"}},
       .want_placed = {"a"}},
      {.name = "a .partial started for this version is resumed",
       .files = {a10},
       .plant =
           [](const Paths& p) {
             // The record matches size 10 and kTime, so the receiver resumes at 4, the .partial's
             // length, and the sender is given offset 4.
             Plant(p.out + "/a.partial", "0123", SourceRecord{10, kTime});
           },
       .needs_records = true,
       .want_resume = {{0, 4}},
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "0123456789", 4)); },
       .want_ack = 1,
       .want_out = {{"a", "file 0123456789"}},
       .want_placed = {"a"}},

      // Nothing is written outside the output directory.
      {.name = "the .partial is a link out",
       .files = {Entry("a", 6)},
       .plant = [](const Paths& p) { Link(p.away + "/victim", p.out + "/a.partial"); },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "abcdef")); },
       .want_ack = 1,
       .want_out = {{"a", "file abcdef"}},
       .want_placed = {"a"}},
      {.name = "the .partial is a link to a file with this version's record",
       .files = {Entry("a", 8)},
       .plant =
           [](const Paths& p) {
             Plant(p.away + "/head", "head", SourceRecord{8, kTime});
             // The target's record matches this version, but the link is not followed. No resume
             // is asked for, the link is gone afterwards, and the check of everything beside out
             // shows the target unchanged.
             Link(p.away + "/head", p.out + "/a.partial");
           },
       .needs_records = true,
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "01234567")); },
       .want_ack = 1,
       .want_out = {{"a", "file 01234567"}},
       .want_placed = {"a"}},
      {.name = "the final file is a link out to a file of the same size",
       .files = {Entry("a", 6)},
       .plant = [](const Paths& p) { Link(p.away + "/victim", p.out + "/a"); },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "abcdef")); },
       .want_ack = 1,
       .want_out = {{"a", "file abcdef"}},
       .want_placed = {"a"}},
      {.name = "the final file is a link out and the transfer is cut",
       .files = {Entry("a", 6)},
       .plant = [](const Paths& p) { Link(p.away + "/victim", p.out + "/a"); },
       .send = [](FakeSender& s,
                  const auto& f) { ASSERT_TRUE(s.SendFileStart(f[0]) && s.SendData("abc")); },
       .complete = false,
       .want_error = "receive file a: EOF",
       .want_out = {{"a", "link -> <away>/victim"}, {"a.partial", "file abc"}}},
      {.name = "a parent directory is a link out",
       .files = {Entry("d/x", 2)},
       .plant = [](const Paths& p) { Link(p.away + "/dir", p.out + "/d"); },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "xx")); },
       .want_error =
           "receive file d/x: mkdir <out>/d: a symbolic link inside the output directory, not "
           "followed",
       .want_out = {{"d", "link -> <away>/dir"}}},
      {.name = "a deeper parent directory is a link out",
       .files = {Entry("d/e/x", 2)},
       .plant = [](const Paths& p) { Link(p.away + "/dir", p.out + "/d/e"); },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "xx")); },
       .want_error =
           "receive file d/e/x: mkdir <out>/d/e: a symbolic link inside the output directory, "
           "not followed",
       .want_out = {{"d", "dir"}, {"d/e", "link -> <away>/dir"}}},
      {.name = "a parent directory is a link inside the output directory",
       .files = {Entry("d/x", 2)},
       .plant =
           [](const Paths& p) {
             fs::create_directories(p.out + "/real");
             // A relative link to a directory that stays inside out is refused just the same.
             Link("real", p.out + "/d");
           },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "xx")); },
       .want_error =
           "receive file d/x: mkdir <out>/d: a symbolic link inside the output directory, not "
           "followed",
       .want_out = {{"real", "dir"}, {"d", "link -> real"}}},
      {.name = "a manifest directory through a link out",
       .files = {Entry("d/sub", 0, true), Entry("d/sub/deeper", 0, true), Entry("y", 1)},
       .plant = [](const Paths& p) { Link(p.away + "/dir", p.out + "/d"); },
       .send = [](FakeSender& s, const auto& f) { ASSERT_TRUE(s.SendFile(f[0], "y")); },
       .want_ack = 1,
       .want_out = {{"d", "link -> <away>/dir"}, {"y", "file y"}},
       .want_placed = {"y"}},
  };
}

// Replaces every <out> and <away> in the text with the case's real paths. The inner loop searches
// again after each replacement, so repeated occurrences all expand.
std::string Expand(std::string text, const Paths& p) {
  for (auto [key, value] : {std::pair{"<out>", p.out}, std::pair{"<away>", p.away}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, std::string_view(key).size(), value);
    }
  }
  return text;
}

// Parameter: openat2 (else the walk one component at a time).
class ReceiverSafetyTest : public testutil::ReceiverFixture,
                           public testing::WithParamInterface<bool> {
 protected:
  void Run(const Case& c, bool records);
};

// Sets up fresh out and away trees, plants the case and snapshots the result. It then drives one
// full receive through the fake sender and checks the error, the ack, the counters, the output
// tree, the placed files' metadata, and that nothing beside out changed.
void ReceiverSafetyTest::Run(const Case& c, bool records) {
  const Paths p{dir_.path() + "/out", dir_.path() + "/away"};
  // Both trees are removed first, so each case starts from the same layout whatever an earlier
  // case in the loop left.
  fs::remove_all(p.out);
  fs::remove_all(p.away);
  fs::create_directories(p.out);
  // away holds a file and a directory for links to point at. Any write through a link would change
  // them and fail the final check.
  WriteFileText(p.away + "/victim", "VICTIM");
  WriteFileText(p.away + "/dir/inside", "inside");
  if (c.plant) {
    ASSERT_NO_FATAL_FAILURE(c.plant(p));
  }
  // An empty output directory skips the check; something beside the case's
  // own files makes it look.
  WriteFileText(p.out + "/unrelated", "keep");
  const auto beside = DescribeTree(dir_.path(), "out");

  ReceiverOptions options = testutil::FastOptions();
  // The whole case runs either with openat2 or with the walk one component at a time, per the test
  // parameter.
  options.use_openat2 = GetParam();
  Start(options);
  ASSERT_TRUE(sender_->SendManifest(MakeManifest(c.files)));
  auto ack = sender_->ReadAck();
  ASSERT_TRUE(ack) << ack.error().message();
  // The ack's resume entries, flattened to (index, offset) pairs and compared in order with
  // want_resume.
  std::vector<std::pair<int, int64_t>> resume;
  for (const auto& e : ack->ResumeEntries) resume.emplace_back(e.Index, e.Offset);
  EXPECT_EQ(resume, c.want_resume);
  // No case plants a finished copy to skip, so the skipped size is always zero here.
  EXPECT_EQ(ack->SkippedSize, 0);

  // Directories are dropped so that the indexes cases use match the files the sender streams.
  std::vector<FileEntry> files;
  for (const auto& f : c.files) {
    if (!f.IsDir) files.push_back(f);
  }
  ASSERT_NO_FATAL_FAILURE(c.send(*sender_, files));
  if (c.complete) {
    ASSERT_TRUE(sender_->SendComplete(static_cast<int32_t>(files.size()), 0));
  }
  // Closing the write side gives the receiver its end of stream, which the cases without
  // TransferComplete rely on to end the receive.
  ASSERT_TRUE(sender_conn_->CloseWrite());
  auto replies = sender_->ReadReplies();
  auto st = Wait();

  if (c.want_error.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().message(), Expand(c.want_error, p));
    }
  }
  // Presence must match both ways: an ack when one is wanted and none otherwise.
  EXPECT_EQ(replies.ack.has_value(), c.want_ack.has_value());
  if (c.want_ack && replies.ack) {
    EXPECT_EQ(replies.ack->FilesReceived, *c.want_ack);
  }
  EXPECT_EQ(receiver_->FilesIncomplete, c.want_incomplete);

  auto want = c.want_out;
  for (auto& [rel, text] : want) text = Expand(text, p);
  // The unrelated file must survive every case unchanged.
  want["unrelated"] = "file keep";
  EXPECT_EQ(DescribeTree(p.out, "", /*meta=*/false), want);
  for (const auto& rel : c.want_placed) {
    SCOPED_TRACE(rel);
    // Each name in want_placed must be a manifest path, since the result of find_if is used
    // without a check.
    const FileEntry& f = *std::find_if(c.files.begin(), c.files.end(),
                                       [&](const FileEntry& e) { return e.Path == rel; });
    struct stat info {};
    ASSERT_EQ(::lstat((p.out + "/" + rel).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, f.Permissions);
    EXPECT_EQ(info.st_mtime, f.ModTime);
    // A placed file keeps no source record. This is checked only where the file system stores
    // records.
    if (records) {
      EXPECT_EQ(testutil::RecordOf(p.out + "/" + rel), std::nullopt);
    }
  }
  if (c.also) c.also(p);
  EXPECT_EQ(DescribeTree(dir_.path(), "out"), beside) << "something beside out changed";
}

TEST_P(ReceiverSafetyTest, HostileAndFaultyCases) {
  // Probed once, since every case uses the same temporary directory.
  const bool records = testutil::RecordsSupported(dir_.path());
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Cases that need records are skipped, while the other cases still run.
    if (c.needs_records && !records) continue;  // no user xattrs on this file system
    Run(c, records);
    // Run calls Start once per case, so TearDown is called by hand after each one before the next
    // case starts.
    TearDown();
  }
}

// Instantiates both resolution modes, with test names Openat2 and NoFollow.
INSTANTIATE_TEST_SUITE_P(Resolve, ReceiverSafetyTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "NoFollow"; });

}  // namespace
}  // namespace quorvale::transfer
