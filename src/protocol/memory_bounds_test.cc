// What decoding a peer's manifest or acknowledgement holds at its worst,
// counted at operator new: hostile envelopes of every shape fail with exactly
// the expected error, or decode, without holding more than the limit their
// compressed size allows; an honest manifest holds little beyond its result.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "protocol/envelope.h"
#include "protocol/gzip.h"
#include "protocol/messages.h"
#include "protocol/test_streams.h"

// ---- Every operator new of this test program is counted while asked ----

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p && g_counting.load(std::memory_order_relaxed)) {
    const int64_t now = g_live += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void Release(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed)) {
    g_live -= static_cast<int64_t>(malloc_usable_size(p));
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace quorvale::protocol {
namespace {

using testing::MemReader;
using testing::MemWriter;

// Heap bytes taken since it was made: the highest point and the end.
class HeapCount {
 public:
  HeapCount() {
    g_live = 0;
    g_peak = 0;
    g_counting = true;
  }
  ~HeapCount() { g_counting = false; }
  int64_t peak() const { return g_peak; }
  int64_t live() const { return g_live; }
};

// Besides what a decode builds and its compressed bytes (read in growing
// steps, so up to twice), it holds a window, an inflater and small change.
constexpr int64_t kDecodeOverhead = 512 << 10;

void Put(std::vector<uint8_t>& b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Manifest record up to and including the entry count.
std::vector<uint8_t> ManifestHead(int64_t count) {
  std::vector<uint8_t> b = {9};
  Put(b, 0, 4);  // TotalFiles
  Put(b, 0, 8);  // TotalSize
  Put(b, 0, 2);  // Hostname ""
  Put(b, static_cast<uint64_t>(count), 4);
  return b;
}

// `count` entries of a path of `path_len` letters, every other field zero.
std::vector<uint8_t> Entries(int64_t count, size_t path_len) {
  std::vector<uint8_t> one(2 + path_len + 8 + 8 + 4 + 1, 0);
  one[0] = static_cast<uint8_t>(path_len >> 8);
  one[1] = static_cast<uint8_t>(path_len);
  std::fill_n(one.begin() + 2, path_len, 'a');
  std::vector<uint8_t> out;
  out.reserve(one.size() * count);
  for (int64_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

std::vector<uint8_t> Noise(size_t n) {
  std::mt19937 rng(9);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A whole message of `type` around the record `parts` make up.
std::vector<uint8_t> Message(uint8_t type, std::initializer_list<std::vector<uint8_t>> parts) {
  const auto record = testing::Concat(parts);
  std::vector<uint8_t> gz;
  EXPECT_TRUE(GzipCompress(record, gz));
  std::vector<uint8_t> out = {type};
  Put(out, gz.size(), 4);
  out.insert(out.end(), gz.begin(), gz.end());
  return out;
}

// ManifestAckV2 record before its resume entries. Bitmap bytes beyond what
// TotalFiles needs are refused before they are read, so none are written.
std::vector<uint8_t> AckHead(int64_t total, int64_t bitmap_len, int64_t resume_count) {
  std::vector<uint8_t> b;
  Put(b, static_cast<uint64_t>(total), 4);
  Put(b, static_cast<uint64_t>(bitmap_len), 4);
  b.resize(b.size() + std::clamp<int64_t>(bitmap_len, 0, (total + 7) / 8), 0xFF);
  Put(b, 0, 8);  // SkippedSize
  Put(b, static_cast<uint64_t>(resume_count), 4);
  return b;
}

// Small bounds, so that each shape reaches them in a few megabytes.
DecodeLimits SmallLimits() {
  DecodeLimits l;
  l.max_decompressed = 32 << 20;
  l.max_entries = 1 << 20;
  l.memory_floor = 4 << 20;
  l.memory_per_compressed_byte = 64;
  return l;
}

const size_t kSmallMemory = SmallLimits().memory_floor;
// Noise after the record brings an envelope to what the floor is worth.
const size_t kPadding = kSmallMemory / SmallLimits().memory_per_compressed_byte - 1024;
const int64_t kEntryCost = sizeof(FileEntry);

struct HostileCase {
  std::string name;
  bool ack;  // read with ReadManifestAck
  DecodeLimits limits;
  std::vector<uint8_t> message;
  std::string want_error;   // "<n>" is the compressed size; empty: it decodes
  int64_t want_items = -1;  // entries or resume entries when it decodes
};

std::vector<HostileCase> HostileCases() {
  const DecodeLimits small = SmallLimits();
  const std::string over_small =
      "needs more than 4194304 bytes of memory (limit for <n> compressed bytes)";
  const int64_t zeros_at_limit = kSmallMemory / kEntryCost - 1;
  const int64_t short_heap_at_limit = kSmallMemory / (kEntryCost + StringHeapCost(16)) - 1;
  const int64_t longest_at_limit = kSmallMemory / (kEntryCost + StringHeapCost(65535)) - 1;
  const int64_t resume_at_limit = kSmallMemory / sizeof(ResumeEntryV2) - 1;
  const std::vector<uint8_t> host = {0, 0};
  return {
      {"the fault as reported: 46 million zero-filled entries", false, DecodeLimits{},
       Message(kMsgManifest, {ManifestHead(46684249), Entries(4000, 0)}),
       "too many manifest entries: 46684249 (limit 16777216)"},
      {"zero-filled entries past the entry cap", false, small,
       Message(kMsgManifest, {ManifestHead(small.max_entries + 1), Entries(1000, 0)}),
       "too many manifest entries: 1048577 (limit 1048576)"},
      {"zero-filled entries costing more than the envelope allows", false, small,
       Message(kMsgManifest, {ManifestHead(zeros_at_limit + 2), Entries(zeros_at_limit + 2, 0)}),
       "manifest " + over_small},
      {"zero-filled entries at the limit, noise after the record", false, small,
       Message(kMsgManifest,
               {ManifestHead(zeros_at_limit), Entries(zeros_at_limit, 0), Noise(kPadding)}),
       "", zeros_at_limit},
      {"paths one byte too long to sit inline, at the limit", false, small,
       Message(kMsgManifest, {ManifestHead(short_heap_at_limit), Entries(short_heap_at_limit, 16),
                              Noise(kPadding)}),
       "", short_heap_at_limit},
      {"the longest paths, past the limit halfway", false, small,
       Message(kMsgManifest,
               {ManifestHead(2 * longest_at_limit), Entries(2 * longest_at_limit, 65535)}),
       "manifest " + over_small},
      {"the longest paths, at the limit", false, small,
       Message(kMsgManifest,
               {ManifestHead(longest_at_limit), Entries(longest_at_limit, 65535), Noise(kPadding)}),
       "", longest_at_limit},
      {"a declared count with nothing behind it", false, small,
       Message(kMsgManifest, {ManifestHead(zeros_at_limit)}), "EOF"},
      {"negative count", false, small, Message(kMsgManifest, {ManifestHead(-5)}),
       "invalid manifest entry count -5"},
      {"more decompressed bytes than the cap, after a valid record", false, small,
       Message(kMsgManifest, {ManifestHead(1), Entries(1, 3), std::vector<uint8_t>(33 << 20, 0)}),
       "read decompressed manifest: decompressed data exceeds 33554432 bytes"},
      {"ack: TotalFiles past the cap", true, small,
       Message(kMsgManifestAckV2, {AckHead(small.max_entries + 1, 0, 0), host}),
       "too many files in manifest ack: 1048577 (limit 1048576)"},
      {"ack: a bitmap longer than TotalFiles needs", true, small,
       Message(kMsgManifestAckV2, {AckHead(100, 14, 0), host}),
       "invalid bitmap length 14 for 100 files"},
      {"ack: a bitmap of 2 GiB declared", true, small,
       Message(kMsgManifestAckV2, {AckHead(100, 0x7fffffff, 0), host}),
       "invalid bitmap length 2147483647 for 100 files"},
      {"ack: the whole bitmap at the cap", true, small,
       Message(kMsgManifestAckV2, {AckHead(small.max_entries, small.max_entries / 8, 0), host}), "",
       0},
      {"ack: more resume entries than files", true, small,
       Message(kMsgManifestAckV2, {AckHead(100, 13, 101), std::vector<uint8_t>(101 * 12, 0), host}),
       "invalid resume entry count 101 for 100 files"},
      {"ack: resume entries costing more than the envelope allows", true, small,
       Message(kMsgManifestAckV2, {AckHead(small.max_entries, 0, resume_at_limit + 2),
                                   std::vector<uint8_t>((resume_at_limit + 2) * 12, 0), host}),
       "manifest ack " + over_small},
      {"ack: resume entries at the limit, noise after the record", true, small,
       Message(kMsgManifestAckV2,
               {AckHead(small.max_entries, 0, resume_at_limit),
                std::vector<uint8_t>(resume_at_limit * 12, 0), host, Noise(kPadding)}),
       "", resume_at_limit},
      {"ack: a declared resume count with nothing behind it", true, small,
       Message(kMsgManifestAckV2, {AckHead(small.max_entries, 0, resume_at_limit)}), "EOF"},
  };
}

TEST(MemoryBoundsTest, HostileEnvelopes) {
  for (const auto& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const int64_t compressed = static_cast<int64_t>(c.message.size()) - 5;
    MemReader r(c.message, 4093);
    std::string error;
    int64_t items = -1;
    int64_t peak = 0;
    {
      HeapCount heap;
      if (c.ack) {
        auto got = ReadManifestAck(r, nullptr, c.limits);
        if (got) items = static_cast<int64_t>(got->ResumeEntries.size());
        if (!got) error = got.error().message();
      } else {
        auto got = ReadManifest(r, c.limits);
        if (got) items = static_cast<int64_t>(got->Files.size());
        if (!got) error = got.error().message();
      }
      peak = heap.peak();
    }
    std::string want = c.want_error;
    if (auto at = want.find("<n>"); at != std::string::npos) {
      want.replace(at, 3, std::to_string(compressed));
    }
    EXPECT_EQ(error, want);
    if (want.empty()) EXPECT_EQ(items, c.want_items);
    // A refused envelope builds nothing; an accepted one no more than allowed.
    const int64_t built = want.empty() ? static_cast<int64_t>(c.limits.MemoryLimit(compressed)) : 0;
    EXPECT_LE(peak, built + 2 * compressed + kDecodeOverhead);
  }
}

// An honest manifest costs its result plus its compressed bytes: no whole
// decompressed record, no growth spikes.
TEST(MemoryBoundsTest, HonestManifestHoldsLittleBeyondItsResult) {
  Manifest m;
  m.Hostname = "workstation";
  std::mt19937_64 rng(3);
  char path[64];
  for (int i = 0; i < 200000; ++i) {
    std::snprintf(path, sizeof(path), "dir%04d/sub%03d/file%07d.dat", i / 1000, i / 10 % 100, i);
    m.Files.push_back({path, static_cast<int64_t>(rng() % (10 << 20)),
                       1700000000 + static_cast<int64_t>(rng() % 50000000), 0644, false, ""});
  }
  m.TotalFiles = static_cast<int32_t>(m.Files.size());
  MemWriter w;
  ASSERT_TRUE(WriteManifest(w, m));
  const auto msg = w.All();
  MemReader r(msg, 1 << 16);
  HeapCount heap;
  auto got = ReadManifest(r);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Files.size(), m.Files.size());
  EXPECT_EQ(got->Files.back().Path, m.Files.back().Path);
  EXPECT_EQ(got->Files.back().Size, m.Files.back().Size);
  const int64_t result = heap.live();
  EXPECT_LE(heap.peak(), result + 2 * static_cast<int64_t>(msg.size()) + kDecodeOverhead);
  // The memory accounting keeps up with what a manifest really takes.
  EXPECT_GE(result, static_cast<int64_t>(m.Files.size() * sizeof(FileEntry)));
}

}  // namespace
}  // namespace quorvale::protocol
