// hash_bytes throughput: the content hash of one large in-memory object.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "hub/protocol/content_hash.h"

namespace {

// Times hash_bytes over one 256 MiB string. A fixed-seed generator fills it before the loop, so
// every run hashes the same bytes and the filling is not counted in the reported throughput.
void BM_HashBytes(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  std::mt19937_64 rng(1);
  for (auto& c : bytes) c = static_cast<char>(rng());
  for (auto _ : state) {
    auto hash = velmor::hub::protocol::hash_bytes(bytes);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashBytes)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
