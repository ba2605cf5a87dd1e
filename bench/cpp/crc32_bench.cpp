// CRC-32 throughput: the checksum every table object, frame and WAL record
// carries, ours (crc32_update, folding when the CPU allows) beside zlib's
// crc32 over the same buffers, from a block-sized run up to a table object.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "ratio_reporter.h"
#include "storage/base/byte_io.h"
#include "storage/base/crc32_fold.h"

namespace {

using velmor::storage::Bytes;
using velmor::storage::BytesView;

const Bytes& buffer() {
  static const Bytes b = [] {
    Bytes out((64 << 20) + 1);
    std::mt19937_64 rng(1);
    for (auto& x : out) x = static_cast<std::uint8_t>(rng());
    return out;
  }();
  return b;
}

// Starts one byte in, as frames inside an object rarely sit on a 16-byte edge.
BytesView input(const benchmark::State& state) {
  return BytesView(buffer()).subspan(1, static_cast<std::size_t>(state.range(0)));
}

void BM_Crc32Velmor(benchmark::State& state) {
  const BytesView b = input(state);
  for (auto _ : state) benchmark::DoNotOptimize(velmor::storage::crc32_of(b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Zlib(benchmark::State& state) {
  const BytesView b = input(state);
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, b.data(), static_cast<uInt>(b.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A tiny frame, a page-sized row's block, a data block, a small object, a
// compaction output.
constexpr std::int64_t kSizes[] = {64, 4096 + 30, 16 << 10, 1 << 20, 64 << 20};

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : kSizes) b->Arg(n);
}
BENCHMARK(BM_Crc32Velmor)->Apply(sizes);
BENCHMARK(BM_Crc32Zlib)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmor::bench::RatioReporter reporter({}, "zlib", "bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("folding %s\n", velmor::storage::crc32_folding_supported() ? "in use" : "not supported here");
  for (std::int64_t n : kSizes) {
    const double ours = reporter.rate("BM_Crc32Velmor/" + std::to_string(n));
    const double peer = reporter.rate("BM_Crc32Zlib/" + std::to_string(n));
    if (ours <= 0 || peer <= 0) continue;
    std::printf("crc32 %10lld bytes  velmor %7.2f GB/s  zlib %7.2f GB/s  ratio %.2f\n", static_cast<long long>(n),
                ours / 1e9, peer / 1e9, ours / peer);
  }
  benchmark::Shutdown();
  return 0;
}
