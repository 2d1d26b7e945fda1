// Peak memory and time of the manifest reader (receiver) and of the manifest
// acknowledgement reader (sender) on honest and hostile envelopes. Each case
// is written to a file first; a child process of this program then reads it
// through the real reader from a file descriptor, so the peak RSS it reports
// is the reader's alone (its image also holds the program, a few MiB).
//   build/release/bench/protocol/manifest_memory            all cases
//   build/release/bench/protocol/manifest_memory zeros-46m  named cases
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"

extern char** environ;

namespace {

namespace p = quorvale::protocol;
using quorvale::base::Bytes;
using quorvale::base::ConstBytes;
using quorvale::base::Result;

constexpr uint64_t kMiB = 1 << 20;
// What the hostile cases aim for: about 1 MiB of compressed bytes.
constexpr uint64_t kHostileCompressed = kMiB;
// Hostile records stay just under the reader's cap on decompressed bytes.
constexpr uint64_t kDecompressedRoom = p::kMaxEnvelopeDecompressed - 4096;

class FdReader : public quorvale::base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(Bytes buf) override {
    if (buf.empty()) return size_t{0};
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return quorvale::base::Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return quorvale::base::Fail(quorvale::base::ErrEOF);
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

class FileWriter : public quorvale::base::Writer {
 public:
  explicit FileWriter(FILE* f) : f_(f) {}
  Result<size_t> Write(ConstBytes buf) override {
    if (std::fwrite(buf.data(), 1, buf.size(), f_) != buf.size()) {
      return quorvale::base::Fail("write failed");
    }
    return buf.size();
  }

 private:
  FILE* f_;
};

// Writes one envelope (type byte, u32 length, gzip stream) to a file,
// compressing the record as it is produced so that a record of a gigabyte
// never sits in memory.
class EnvelopeFile {
 public:
  EnvelopeFile(FILE* f, uint8_t type) : f_(f) {
    const uint8_t head[5] = {type, 0, 0, 0, 0};  // length patched in Finish
    std::fwrite(head, 1, 5, f_);
    deflateInit2(&z_, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  }

  void Add(ConstBytes data) {
    plain_ += data.size();
    z_.next_in = const_cast<Bytef*>(data.data());
    z_.avail_in = static_cast<uInt>(data.size());
    Pump(Z_NO_FLUSH);
  }

  // `piece` `times` times over.
  void Repeat(const std::vector<uint8_t>& piece, uint64_t times) {
    std::vector<uint8_t> chunk;
    const uint64_t per_chunk = std::max<uint64_t>(1, kMiB / std::max<size_t>(piece.size(), 1));
    for (uint64_t i = 0; i < per_chunk; ++i) chunk.insert(chunk.end(), piece.begin(), piece.end());
    while (times > 0) {
      const uint64_t n = std::min(times, per_chunk);
      Add(ConstBytes(chunk).first(n * piece.size()));
      times -= n;
    }
  }

  // Incompressible bytes until the compressed stream reaches `target`:
  // bytes after the record that a reader must accept and ignore.
  void PadTo(uint64_t target) {
    std::mt19937_64 rng(5);
    std::vector<uint8_t> noise(16 << 10);
    while (z_.total_out + (32 << 10) < target) {
      for (auto& b : noise) b = static_cast<uint8_t>(rng());
      Add(noise);
      Pump(Z_SYNC_FLUSH);
    }
  }

  uint64_t plain() const { return plain_; }

  // Ends the stream and fills in the length; returns the compressed size.
  uint64_t Finish() {
    Pump(Z_FINISH);
    deflateEnd(&z_);
    const uint64_t n = z_.total_out;
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    std::fseek(f_, 1, SEEK_SET);
    std::fwrite(len, 1, 4, f_);
    return n;
  }

 private:
  void Pump(int flush) {
    uint8_t out[64 << 10];
    do {
      z_.next_out = out;
      z_.avail_out = sizeof(out);
      deflate(&z_, flush);
      std::fwrite(out, 1, sizeof(out) - z_.avail_out, f_);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in > 0));
  }

  FILE* f_;
  z_stream z_{};
  uint64_t plain_ = 0;
};

std::vector<uint8_t> Bytes0(size_t n) { return std::vector<uint8_t>(n, 0); }

void Put(std::vector<uint8_t>& b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Manifest record up to and including the entry count.
std::vector<uint8_t> ManifestHead(uint32_t count) {
  std::vector<uint8_t> b = {9};
  Put(b, count, 4);  // TotalFiles
  Put(b, 0, 8);      // TotalSize
  Put(b, 0, 2);      // Hostname ""
  Put(b, count, 4);
  return b;
}

// A FileEntry of a path of `path_len` letters and zero fields.
std::vector<uint8_t> Entry(size_t path_len) {
  std::vector<uint8_t> b(2 + path_len + 8 + 8 + 4 + 1, 0);
  b[0] = static_cast<uint8_t>(path_len >> 8);
  b[1] = static_cast<uint8_t>(path_len);
  std::fill_n(b.begin() + 2, path_len, 'a');
  return b;
}

struct Written {
  uint64_t compressed = 0;
  uint64_t plain = 0;
};

// A manifest of `count` copies of `entry`; with `pad` the stream is filled
// up to about 1 MiB with noise after the record.
Written HostileManifest(FILE* f, uint64_t count, const std::vector<uint8_t>& entry, bool pad) {
  EnvelopeFile env(f, p::kMsgManifest);
  env.Add(ManifestHead(static_cast<uint32_t>(count)));
  env.Repeat(entry, std::min<uint64_t>(count, kDecompressedRoom / entry.size()));
  if (pad) env.PadTo(kHostileCompressed);
  const uint64_t n = env.Finish();
  return {n, env.plain()};
}

// A real sender's manifest of 1 000 000 files.
Written HonestManifest(FILE* f, const std::function<p::FileEntry(int)>& make) {
  p::Manifest m;
  m.Hostname = "workstation";
  m.Files.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) {
    m.Files.push_back(make(i));
    m.TotalSize += m.Files.back().Size;
  }
  m.TotalFiles = static_cast<int32_t>(m.Files.size());
  FileWriter w(f);
  auto sizes = p::WriteManifest(w, m);
  if (!sizes) return {};
  return {sizes->compressed, sizes->raw};
}

template <class... Args>
std::string Path(const char* fmt, Args... args) {
  char buf[256];
  std::snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
}

// A ManifestAckV2 record of zero bytes: TotalFiles, a bitmap of
// `bitmap_len` bytes, `resume_count` resume entries, an empty host name,
// each as far as the reader's cap on decompressed bytes lets it go; then
// noise up to about 1 MiB.
Written HostileAck(FILE* f, uint32_t total, uint32_t bitmap_len, uint32_t resume_count) {
  EnvelopeFile env(f, p::kMsgManifestAckV2);
  std::vector<uint8_t> head;
  Put(head, total, 4);
  Put(head, bitmap_len, 4);
  env.Add(head);
  env.Repeat(Bytes0(1), std::min<uint64_t>(bitmap_len, kDecompressedRoom));
  std::vector<uint8_t> mid;
  Put(mid, 0, 8);  // SkippedSize
  Put(mid, resume_count, 4);
  env.Add(mid);
  env.Repeat(Bytes0(12), std::min<uint64_t>(resume_count, kDecompressedRoom / 12));
  env.Add(Bytes0(2));  // Hostname ""
  if (env.plain() < kDecompressedRoom) env.PadTo(kHostileCompressed);
  const uint64_t n = env.Finish();
  return {n, env.plain()};
}

// How many things of `cost` bytes each fit in what a 1 MiB envelope may
// take, give or take one.
uint64_t AtLimit(size_t cost, int64_t delta) {
  return p::DecodeLimits{}.MemoryLimit(kHostileCompressed) / cost + delta;
}

struct Case {
  std::string name;
  bool ack;  // read with ReadManifestAck instead of ReadManifest
  std::function<Written(FILE*)> write;
};

std::vector<Case> Cases() {
  return {
      {"honest-1m", false,
       [](FILE* f) {
         std::mt19937_64 rng(1);
         return HonestManifest(f, [&](int i) {
           return p::FileEntry{Path("dir%04d/sub%03d/file%07d.dat", i / 1000, i / 10 % 100, i),
                               static_cast<int64_t>(rng() % (10 << 20)),
                               1700000000 + static_cast<int64_t>(rng() % 50000000),
                               0644,
                               false,
                               ""};
         });
       }},
      // Honest but as compressible as a tree gets: empty files, one time,
      // sequential names; then the same under a 200-byte common prefix.
      {"honest-1m-empty-files", false,
       [](FILE* f) {
         return HonestManifest(f, [](int i) {
           return p::FileEntry{Path("d%d/f%07d", i / 1000, i), 0, 1700000000, 0644, false, ""};
         });
       }},
      {"honest-1m-deep", false,
       [](FILE* f) {
         const std::string prefix = [] {
           std::string s;
           while (s.size() < 200) s += "level" + std::to_string(s.size()) + "/";
           return s;
         }();
         return HonestManifest(f, [&](int i) {
           return p::FileEntry{
               prefix + Path("d%04d/f%07d", i / 1000, i), 0, 1700000000, 0644, false, ""};
         });
       }},
      // The fault as first seen: 46 million zero-filled entries.
      {"zeros-46m", false,
       [](FILE* f) { return HostileManifest(f, kDecompressedRoom / 23, Bytes0(23), false); }},
      // As many zero-filled entries as 1 MiB may cost, then one too many;
      // noise after the record makes the envelope 1 MiB.
      {"zeros-at-limit", false,
       [](FILE* f) {
         return HostileManifest(f, AtLimit(sizeof(p::FileEntry), -1), Bytes0(23), true);
       }},
      {"zeros-over-limit", false,
       [](FILE* f) {
         return HostileManifest(f, AtLimit(sizeof(p::FileEntry), 1), Bytes0(23), true);
       }},
      // Paths just too long to sit inside the string object.
      {"paths-16-at-limit", false,
       [](FILE* f) {
         const size_t cost = sizeof(p::FileEntry) + p::StringHeapCost(16);
         return HostileManifest(f, AtLimit(cost, -1), Entry(16), true);
       }},
      {"paths-16-27m", false,
       [](FILE* f) { return HostileManifest(f, kDecompressedRoom / 39, Entry(16), false); }},
      // The longest paths there are.
      {"paths-64k-at-limit", false,
       [](FILE* f) {
         const size_t cost = sizeof(p::FileEntry) + p::StringHeapCost(65535);
         return HostileManifest(f, AtLimit(cost, -1), Entry(65535), true);
       }},
      {"paths-64k-16k", false,
       [](FILE* f) {
         return HostileManifest(f, kDecompressedRoom / Entry(65535).size(), Entry(65535), false);
       }},
      {"count-2g", false,
       [](FILE* f) { return HostileManifest(f, 0x7fffffff, Bytes0(23), false); }},
      {"ack-resume-at-limit", true,
       [](FILE* f) {
         return HostileAck(f, p::kMaxManifestEntries, 0, AtLimit(sizeof(p::ResumeEntryV2), -1));
       }},
      {"ack-resume-2g", true, [](FILE* f) { return HostileAck(f, 0x7fffffff, 0, 0x7fffffff); }},
      {"ack-bitmap-full", true,
       [](FILE* f) {
         return HostileAck(f, p::kMaxManifestEntries, p::kMaxManifestEntries / 8, 0);
       }},
      {"ack-bitmap-2g", true, [](FILE* f) { return HostileAck(f, 0x7fffffff, 0x7fffffff, 0); }},
  };
}

// The high-water mark of this process image's resident memory. After
// posix_spawn getrusage would report the parent's peak (the kernel carries
// it over exec), so the figure comes from the new image's own counter.
long PeakRSSKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof(line), f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Child side: read the message in `path` through the real reader.
int ReadOne(bool ack, const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 2;
  FdReader r(fd);
  const long start_kib = PeakRSSKiB();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = quorvale::bench::ProcessCPUSeconds();
  std::string outcome;
  if (ack) {
    auto got = p::ReadManifestAck(r);
    outcome = got ? "ok, " + std::to_string(got->ResumeEntries.size()) + " resume entries"
                  : "error: " + got.error().message();
  } else {
    auto got = p::ReadManifest(r);
    outcome = got ? "ok, " + std::to_string(got->Files.size()) + " entries"
                  : "error: " + got.error().message();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = quorvale::bench::ProcessCPUSeconds() - cpu0;
  std::printf("%.3f s (CPU %.3f s), %s | %.1f MiB (%.1f before reading) |", secs, cpu,
              outcome.c_str(), PeakRSSKiB() / 1024.0, start_kib / 1024.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "read") {
    return ReadOne(std::string(argv[2]) == "ack", argv[3]);
  }
  std::vector<std::string> wanted(argv + 1, argv + argc);
  char dir_template[] = "/tmp/manifest_memory.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 2;
  std::printf("| case | compressed | decompressed | decode time, outcome | peak RSS |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& c : Cases()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) {
      continue;
    }
    const std::string path = std::string(dir) + "/" + c.name;
    FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) return 2;
    const Written w = c.write(f);
    std::fclose(f);
    std::printf("| %s | %.2f MiB | %.1f MiB | ", c.name.c_str(), double(w.compressed) / kMiB,
                double(w.plain) / kMiB);
    std::fflush(stdout);
    char* child_argv[] = {argv[0], const_cast<char*>("read"),
                          const_cast<char*>(c.ack ? "ack" : "manifest"),
                          const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) return 2;
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("\n");
    // MANIFEST_MEMORY_KEEP=1 leaves the files for a profiler:
    //   perf record manifest_memory read manifest <dir>/<case>
    if (!std::getenv("MANIFEST_MEMORY_KEEP")) std::remove(path.c_str());
  }
  ::rmdir(dir);  // fails, harmlessly, when files were kept
  return 0;
}
