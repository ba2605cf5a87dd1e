// CRC-32 throughput: the checksum every table object, frame and WAL record
// carries, ours (crc32_update, folding when the CPU allows) beside zlib's
// crc32 over the same buffers, from a block-sized run up to a table object.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "storage/format/byte_io.h"
#include "storage/format/crc32_fold.h"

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

#define CRC_SIZES Arg(64)->Arg(4096 + 30)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20)
BENCHMARK(BM_Crc32Velmor)->CRC_SIZES;
BENCHMARK(BM_Crc32Zlib)->CRC_SIZES;

// Keeps each run's bytes per second and prints GB/s of both side by side.
class GbReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    std::printf("folding %s\n", velmor::storage::crc32_folding_supported() ? "in use" : "not supported here");
    // Smallest size first.
    std::map<long long, std::string> sizes;
    const std::string prefix = "BM_Crc32Velmor/";
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(prefix, 0) == 0) sizes[std::stoll(name.substr(prefix.size()))] = name.substr(prefix.size());
    }
    for (const auto& [bytes, size] : sizes) {
      const double ours = rates_.at(prefix + size);
      auto peer = rates_.find("BM_Crc32Zlib/" + size);
      if (peer == rates_.end() || peer->second <= 0) continue;
      std::printf("crc32 %10lld bytes  velmor %7.2f GB/s  zlib %7.2f GB/s  ratio %.2f\n", bytes, ours / 1e9,
                  peer->second / 1e9, ours / peer->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GbReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  return 0;
}
