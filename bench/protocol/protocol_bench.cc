// CRC-32 and gzip throughput of the three libraries on this machine, beside
// the protocol's Crc32 / GzipCompress / GzipDecompress (which use the
// fastest). Run: build/bench/protocol/protocol_bench
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/crc32.h"
#include "protocol/gzip.h"
#include "protocol/messages.h"

namespace {

using quorvale::protocol::Crc32;
using quorvale::protocol::GzipCompress;
using quorvale::protocol::GzipDecompress;

// Built once, on the first call, and shared by every CRC benchmark; the fixed seed 7 makes each
// run hash the same 1 MiB.
const std::vector<uint8_t>& RandomData() {
  static const std::vector<uint8_t> data = [] {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> d(1 << 20);  // one FileData payload
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

// A ~5 MB manifest record of 60 000 entries, as the sender compresses it.
const std::vector<uint8_t>& ManifestRecord() {
  // Built once on the first call; the encoded record is what each gzip benchmark compresses and
  // each gunzip benchmark expects back, and its size is the byte count per iteration.
  static const std::vector<uint8_t> rec = [] {
    quorvale::protocol::Manifest m;
    m.Hostname = "workstation";
    // `i` rises by one per entry until there are 60 000, so each gallery folder holds 100 photos,
    // and sizes grow by 37 bytes and times by one second per entry.
    for (int i = 0; m.Files.size() < 60000; ++i) {
      m.Files.push_back({"projects/site/assets/images/2024/gallery-" + std::to_string(i / 100) +
                             "/photo_" + std::to_string(i) + "_large.jpg",
                         1000 + i * 37, 1700000000 + i, 0644, false, ""});
    }
    return *quorvale::protocol::encodeManifest(m);
  }();
  return rec;
}

// Each CRC benchmark hashes the same 1 MiB from a zero start value per iteration; DoNotOptimize
// keeps the call from being dropped, and SetBytesProcessed lets the framework report bytes per
// second.
void BM_Crc32_Zlib(benchmark::State& s) {
  const auto& d = RandomData();
  for (auto _ : s) benchmark::DoNotOptimize(crc32(0, d.data(), d.size()));
  s.SetBytesProcessed(int64_t(s.iterations()) * d.size());
}
void BM_Crc32_Libdeflate(benchmark::State& s) {
  const auto& d = RandomData();
  for (auto _ : s) benchmark::DoNotOptimize(libdeflate_crc32(0, d.data(), d.size()));
  s.SetBytesProcessed(int64_t(s.iterations()) * d.size());
}
void BM_Crc32_Isal(benchmark::State& s) {
  const auto& d = RandomData();
  for (auto _ : s) benchmark::DoNotOptimize(crc32_gzip_refl(0, d.data(), d.size()));
  s.SetBytesProcessed(int64_t(s.iterations()) * d.size());
}
void BM_Crc32_Protocol(benchmark::State& s) {
  const auto& d = RandomData();
  for (auto _ : s) benchmark::DoNotOptimize(Crc32(0, d));
  s.SetBytesProcessed(int64_t(s.iterations()) * d.size());
}

// gzip level 1 through zlib's deflate with the gzip wrapper.
std::vector<uint8_t> ZlibGzip(const std::vector<uint8_t>& in) {
  z_stream z{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer; with the output sized by
  // deflateBound, one Z_FINISH call ends the stream and total_out is the gzip size.
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, in.size()) + 32);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = in.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void BM_Gzip1_Zlib(benchmark::State& s) {
  const auto& rec = ManifestRecord();
  size_t out = 0;
  for (auto _ : s) out = ZlibGzip(rec).size();
  s.SetBytesProcessed(int64_t(s.iterations()) * rec.size());
  // The ratio comes from the last iteration's output; a 1 MB result from a 5 MB record would show
  // 20.
  s.counters["ratio%"] = 100.0 * out / rec.size();
}
void BM_Gzip1_Libdeflate(benchmark::State& s) {
  const auto& rec = ManifestRecord();
  // The level-1 compressor and an output buffer of the library's worst-case bound are made once,
  // outside the timed loop, so only compression is timed.
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  std::vector<uint8_t> out(libdeflate_gzip_compress_bound(c, rec.size()));
  size_t n = 0;
  for (auto _ : s) n = libdeflate_gzip_compress(c, rec.data(), rec.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  s.SetBytesProcessed(int64_t(s.iterations()) * rec.size());
  s.counters["ratio%"] = 100.0 * n / rec.size();
}
void BM_Gzip1_Protocol(benchmark::State& s) {  // ISA-L level 1
  const auto& rec = ManifestRecord();
  size_t n = 0;
  for (auto _ : s) {
    // A fresh vector per iteration, so its allocation is timed as in ZlibGzip; the returned status
    // is discarded.
    std::vector<uint8_t> out;
    (void)GzipCompress(rec, out);
    n = out.size();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * rec.size());
  s.counters["ratio%"] = 100.0 * n / rec.size();
}

void BM_Gunzip_Zlib(benchmark::State& s) {
  const auto& rec = ManifestRecord();
  // All three gunzip benchmarks decode this same zlib-made stream, so only the decoder differs.
  const auto gz = ZlibGzip(rec);
  std::vector<uint8_t> out(rec.size());
  for (auto _ : s) {
    z_stream z{};
    // Stream setup and teardown sit inside the loop and are timed; window bits 15 + 32 let inflate
    // detect the gzip header itself.
    inflateInit2(&z, 15 + 32);
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = gz.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * rec.size());
}
void BM_Gunzip_Libdeflate(benchmark::State& s) {
  const auto& rec = ManifestRecord();
  const auto gz = ZlibGzip(rec);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<uint8_t> out(rec.size());  // needs the size up front
  for (auto _ : s) {
    size_t n = 0;
    libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &n);
  }
  libdeflate_free_decompressor(d);
  s.SetBytesProcessed(int64_t(s.iterations()) * rec.size());
}
void BM_Gunzip_Protocol(benchmark::State& s) {  // ISA-L, growing output, bounded
  const auto& rec = ManifestRecord();
  const auto gz = ZlibGzip(rec);
  // The cap of 1 << 30 bytes (1 GiB) is far above the record's size, so it never cuts this stream
  // short.
  for (auto _ : s) benchmark::DoNotOptimize(GzipDecompress(gz, size_t{1} << 30));
  s.SetBytesProcessed(int64_t(s.iterations()) * rec.size());
}

BENCHMARK(BM_Crc32_Zlib);
BENCHMARK(BM_Crc32_Libdeflate);
BENCHMARK(BM_Crc32_Isal);
BENCHMARK(BM_Crc32_Protocol);
// The gzip benchmarks report in milliseconds, as each iteration handles the whole multi-megabyte
// record; the CRC ones keep the default unit.
BENCHMARK(BM_Gzip1_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gzip1_Libdeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gzip1_Protocol)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gunzip_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gunzip_Libdeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gunzip_Protocol)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which parses the framework's flags such as --benchmark_filter and runs every
// registered benchmark.
BENCHMARK_MAIN();
