// gzip envelopes against the gzip tool, and CRC-32 against zlib.
#include "protocol/gzip.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/test_temp_dir.h"
#include "protocol/crc32.h"

namespace quorvale::protocol {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, base::ConstBytes data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), data.size());
}

class GzipTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // Runs a shell command in the temp dir; true when it exits 0.
  bool Sh(const std::string& cmd) {
    // The command runs in a shell after a cd into the temp dir, so the relative file names in each
    // case land there.
    return std::system(("cd '" + dir_.string() + "' && " + cmd).c_str()) == 0;
  }

  base::TempDir tmp_;
  fs::path dir_;
};

std::vector<uint8_t> ManifestLikeText(size_t n) {
  std::string s;
  // Numbered lines repeat until there are at least n bytes, then the text is cut to exactly n; the
  // repetition makes it compress well.
  for (int i = 0; s.size() < n; ++i) s += "photos/2024/holiday/IMG_" + std::to_string(i) + ".jpg\n";
  s.resize(n);
  return {s.begin(), s.end()};
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  // Keeps the low byte of each draw; a fixed seed gives the same bytes on every run.
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST_F(GzipTest, GzipToolReadsOurStreams) {
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"short", {'h', 'i'}},
      {"manifest-like 5 MB", ManifestLikeText(5 << 20)},
      {"incompressible 3 MB", RandomBytes(3 << 20, 1)},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> gz = {0xAA, 0xBB};  // output is appended after what is there
    ASSERT_TRUE(GzipCompress(data, gz));
    ASSERT_EQ(gz[0], 0xAA);
    // The two prefix bytes are left out, so the file holds only the gzip member; gzip -t then
    // checks its CRC and length before it is unpacked.
    WriteFile(dir_ / "ours.gz", base::ConstBytes(gz).subspan(2));
    ASSERT_TRUE(Sh("gzip -t ours.gz && gzip -d -c ours.gz > ours.out"));
    EXPECT_EQ(ReadFile(dir_ / "ours.out"), data);
  }
}

TEST_F(GzipTest, WeReadGzipToolStreams) {
  const auto a = ManifestLikeText(300000);
  const auto b = RandomBytes(70000, 2);
  WriteFile(dir_ / "a", a);
  WriteFile(dir_ / "b", b);
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  struct Case {
    std::string name;
    std::string cmd;  // writes out.gz
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"level 1 with file name", "gzip -1 -c a > out.gz", a},
      {"level 1 without name", "gzip -1 -n -c a > out.gz", a},
      {"level 9", "gzip -9 -c b > out.gz", b},
      {"two members", "(gzip -1 -c a; gzip -1 -c b) > out.gz", ab},
      {"empty input", ": > e && gzip -1 -c e > out.gz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sh(c.cmd));
    // 1 MiB is above every expected output, the largest being 370000 bytes in the two-member case.
    auto plain = GzipDecompress(ReadFile(dir_ / "out.gz"), 1 << 20);
    ASSERT_TRUE(plain) << plain.error().error.message();
    EXPECT_EQ(*plain, c.want);
  }
}

// The streaming reader gives the same bytes whatever pieces it is asked
// for, across member boundaries, and tells a clean end from a broken one.
TEST_F(GzipTest, ReaderHandsOutTheSameBytesInAnyPieces) {
  const auto a = ManifestLikeText(200000);
  const auto b = RandomBytes(90000, 4);
  WriteFile(dir_ / "a", a);
  WriteFile(dir_ / "b", b);
  ASSERT_TRUE(Sh("(gzip -1 -c a; gzip -6 -c b) > ab.gz"));
  const auto gz = ReadFile(dir_ / "ab.gz");
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());

  // Piece sizes from one byte to 1 MiB, including an odd size, split the output at varied points,
  // across the member boundary too.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4093}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    GzipReader in(gz, 1 << 20);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(piece);
    while (true) {
      auto n = in.Read(buf);
      if (!n) {
        // A good stream ends in ErrEOF with no failure recorded, and no successful read hands out
        // 0 bytes.
        EXPECT_TRUE(n.error().Is(base::ErrEOF));
        EXPECT_FALSE(in.failure());
        break;
      }
      ASSERT_GT(*n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, want);
  }

  // Finish checks what nobody read: here a broken trailer of the last member.
  auto broken = gz;
  // The last 8 bytes of a gzip member are its trailer, CRC-32 then size, so this flips a bit of
  // the last member's CRC-32.
  broken[broken.size() - 8] ^= 1;
  GzipReader in(broken, 1 << 20);
  uint8_t first[10];
  // Ten bytes come from the start of the first member, far from the broken trailer, so this read
  // still succeeds.
  ASSERT_TRUE(in.Read(first));
  auto st = in.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gzip: invalid checksum");
  ASSERT_TRUE(in.failure());
  EXPECT_EQ(in.failure()->where, GzipFailure::kBody);
  EXPECT_TRUE(GzipReader(gz, 1 << 20).Finish());
}

// Header fields the gzip tool never writes: extra field, comment, header CRC.
TEST_F(GzipTest, OptionalHeaderFields) {
  const auto data = ManifestLikeText(5000);
  WriteFile(dir_ / "a", data);
  ASSERT_TRUE(Sh("gzip -1 -n -c a > a.gz"));
  const auto plain_member = ReadFile(dir_ / "a.gz");
  // With -n the header has no name and is exactly 10 bytes, so what follows is the deflate body
  // and its trailer.
  const std::vector<uint8_t> body(plain_member.begin() + 10, plain_member.end());

  auto member = [&](bool good_hcrc) {
    // Flags 0x1e set header CRC, extra field, name and comment all at once.
    std::vector<uint8_t> h = {0x1f, 0x8b, 8, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
    h.insert(h.end(), {3, 0, 'x', 'y', 'z'});  // FEXTRA: length 3
    h.insert(h.end(), {'n', 'a', 'm', 'e', 0});
    h.insert(h.end(), {'c', 'o', 'm', 0});
    // zlib's crc32 computes the expected header CRC apart from Crc32, and only its low 16 bits are
    // kept.
    uint32_t crc = static_cast<uint32_t>(crc32(0, h.data(), h.size())) & 0xFFFF;
    // One flipped bit makes the header CRC mismatch, which must fail in the header, not the body.
    if (!good_hcrc) crc ^= 1;
    h.push_back(static_cast<uint8_t>(crc));
    h.push_back(static_cast<uint8_t>(crc >> 8));
    h.insert(h.end(), body.begin(), body.end());
    return h;
  };
  auto good = GzipDecompress(member(true), 1 << 20);
  ASSERT_TRUE(good) << good.error().error.message();
  EXPECT_EQ(*good, data);
  // The gzip tool agrees that the hand-made member is valid.
  WriteFile(dir_ / "x.gz", member(true));
  EXPECT_TRUE(Sh("gzip -t x.gz"));

  auto bad = GzipDecompress(member(false), 1 << 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().where, GzipFailure::kHeader);
  EXPECT_EQ(bad.error().error.message(), "gzip: invalid header");

  auto reserved = member(true);
  // Bit 0x20 is one of the reserved flags that ParseHeader refuses.
  reserved[3] |= 0x20;
  auto bad2 = GzipDecompress(reserved, 1 << 20);
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad2.error().where, GzipFailure::kHeader);
}

TEST_F(GzipTest, OutputIsBounded) {
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> gz;
  ASSERT_TRUE(GzipCompress(zeros, gz));
  // 1 MiB of zeros shrinks below 16 KiB, over 64 to 1, so a small input reaches each limit below.
  EXPECT_LT(gz.size(), 16u << 10);  // a small stream that expands a lot

  // A limit equal to the output succeeds: the reader's one byte of extra room only shows output
  // past the limit.
  auto exact = GzipDecompress(gz, zeros.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), zeros.size());

  // One byte under, far under and zero all fail in the body, with the limit named in the message.
  for (size_t limit : {zeros.size() - 1, size_t{1000}, size_t{0}}) {
    SCOPED_TRACE(limit);
    auto over = GzipDecompress(gz, limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().where, GzipFailure::kBody);
    EXPECT_EQ(over.error().error.message(),
              "decompressed data exceeds " + std::to_string(limit) + " bytes");
  }
}

TEST_F(GzipTest, CorruptDeflateDataFails) {
  const auto data = RandomBytes(50000, 3);
  std::vector<uint8_t> gz;
  ASSERT_TRUE(GzipCompress(ManifestLikeText(50000), gz));
  // Garbage where the compressed blocks start.
  for (size_t i = 10; i < 40; ++i) gz[i] = data[i];
  auto out = GzipDecompress(gz, 1 << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().where, GzipFailure::kBody);
}

TEST(Crc32Test, MatchesZlibWholeAndInPieces) {
  const char* check = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits 1 to 9, and an empty input
  // leaves the CRC at 0.
  EXPECT_EQ(Crc32(0, {reinterpret_cast<const uint8_t*>(check), 9}), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, {}), 0u);

  // Lengths on both sides of 16 and 64, plus an odd length past 1 MiB, each with its own seed.
  for (size_t n : {1, 3, 15, 16, 17, 63, 64, 65, 255, 1000, (1 << 20) + 7}) {
    SCOPED_TRACE(n);
    const auto data = RandomBytes(n, static_cast<uint32_t>(n));
    const uint32_t want = static_cast<uint32_t>(crc32(0, data.data(), data.size()));
    EXPECT_EQ(Crc32(0, data), want);
    // Incremental over uneven pieces, as the sender feeds file chunks.
    uint32_t crc = 0;
    size_t pos = 0;
    // Piece lengths run 1, 4, 13, 40, 121 and so on, each three times the last plus one, with the
    // final piece cut to what is left.
    for (size_t step = 1; pos < n; step = step * 3 + 1) {
      const size_t len = std::min(step, n - pos);
      crc = Crc32(crc, base::ConstBytes(data).subspan(pos, len));
      pos += len;
    }
    EXPECT_EQ(crc, want);
  }
}

}  // namespace
}  // namespace quorvale::protocol
