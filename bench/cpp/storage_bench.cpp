// The cache runtime's commit and point-read rates beside RocksDB in the same
// run: one small row per commit, and point reads of existing keys. RocksDB
// runs on its memtable only (a write buffer large enough never to flush) with
// the WAL off, which is the closest peer of a volatile runtime. The run ends
// with the ratios velmor / rocksdb.

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "storage/api/commit_entry.h"
#include "storage/api/runtime_reads.h"
#include "storage/api/storage_runtime.h"
#include "ratio_reporter.h"

namespace {

using namespace velmor::storage;

// Runs the same two workloads against a Velmor cache runtime and RocksDB: writing small rows under
// increasing keys, and reading random preloaded keys. Both sides take their rows from the same key
// and value helpers, and the two read benchmarks use the same seed, so they ask for the same key
// sequence. Each benchmark opens its own store, and preloading happens before the timed loop. At
// the end main pairs the rates by benchmark name.
constexpr int kPreloadedKeys = 100000;
constexpr int kCommitIterations = 300000;

// Padding to ten digits keeps byte order equal to numeric order and all keys the same length: 42
// becomes user:0000000042.
std::string key_of(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user:%010llu", static_cast<unsigned long long>(i));
  return buf;
}
const std::string kValue(32, 'v');

std::unique_ptr<StorageRuntime> open_velmor() {
  OpenOptions options;
  // 4 GiB, the same figure as the RocksDB write buffer below.
  options.memory_budget = 4ull << 30;
  auto opened = open_cache_runtime(options);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    std::abort();
  }
  return std::move(opened->second);
}

// Building and validating the batch happens here, so the commit benchmark, which calls this inside
// its loop, times that work too.
CommitBatch one_row(const std::string& key) {
  auto batch = validate_commit_batch(seeded_branch_id(), {CommitMutation::put(Bytes{0x20}, bytes_of(key), bytes_of(kValue))}, {});
  return std::move(*batch);
}

// Owns a RocksDB instance and its temporary directory, both gone when the benchmark function
// returns.
struct RocksDb {
  std::string path;
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::WriteOptions write;

  RocksDb() {
    // The process id keeps benchmarks running at the same time in separate directories; the
    // removal below clears leftovers under a reused id, so the database starts empty.
    path = (std::filesystem::temp_directory_path() / ("velmor-storage-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(path);
    rocksdb::Options options;
    options.create_if_missing = true;
    options.write_buffer_size = 4ull << 30;  // the memtable holds everything
    options.max_write_buffer_number = 2;
    rocksdb::DB* raw = nullptr;
    auto status = rocksdb::DB::Open(options, path, &raw);
    if (!status.ok()) {
      std::fprintf(stderr, "rocksdb open failed: %s\n", status.ToString().c_str());
      std::abort();
    }
    db.reset(raw);
    write.disableWAL = true;
  }
  ~RocksDb() {
    // The database must be closed before its files are deleted; left to member destruction, it
    // would still be open during the removal.
    db.reset();
    std::filesystem::remove_all(path);
  }
};

void BM_VelmorCommitSmallRow(benchmark::State& state) {
  auto runtime = open_velmor();
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto receipt = commit_batch(*runtime, one_row(key_of(i++)));
    if (!receipt) {
      state.SkipWithError(receipt.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(receipt);
  }
  state.SetItemsProcessed(state.iterations());
  (void)close_runtime(*runtime);
}
// A fixed iteration count makes both stores grow to the same 300,000 rows, so neither is measured
// at a different size.
BENCHMARK(BM_VelmorCommitSmallRow)->Iterations(kCommitIterations)->Unit(benchmark::kMicrosecond);

void BM_RocksDbPutSmallRow(benchmark::State& state) {
  RocksDb rocks;
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto status = rocks.db->Put(rocks.write, key_of(i++), kValue);
    if (!status.ok()) {
      state.SkipWithError(status.ToString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RocksDbPutSmallRow)->Iterations(kCommitIterations)->Unit(benchmark::kMicrosecond);

void BM_VelmorPointRead(benchmark::State& state) {
  auto runtime = open_velmor();
  for (int i = 0; i < kPreloadedKeys; ++i) (void)commit_batch(*runtime, one_row(key_of(i)));
  std::mt19937_64 rng(42);
  // The 0x20 byte must match the one in one_row, or the preloaded rows would not be found.
  PointReadRequest request{ReadTarget::latest(), Bytes{0x20}, {}, seeded_branch_id()};
  for (auto _ : state) {
    // Drawing and formatting the key is timed here and in the RocksDB loop alike, so it weighs on
    // both rates.
    request.key = bytes_of(key_of(rng() % kPreloadedKeys));
    auto row = read_point(*runtime, request);
    // The first test catches a failed read, the second a read that worked but found no row.
    if (!row || !*row) {
      state.SkipWithError("a preloaded key was not found");
      break;
    }
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
  (void)close_runtime(*runtime);
}
BENCHMARK(BM_VelmorPointRead)->Unit(benchmark::kMicrosecond);

void BM_RocksDbGet(benchmark::State& state) {
  RocksDb rocks;
  for (int i = 0; i < kPreloadedKeys; ++i) (void)rocks.db->Put(rocks.write, key_of(i), kValue);
  std::mt19937_64 rng(42);
  // Declared outside the loop so its buffer can be reused from one read to the next.
  std::string value;
  for (auto _ : state) {
    auto status = rocks.db->Get(rocksdb::ReadOptions(), key_of(rng() % kPreloadedKeys), &value);
    if (!status.ok()) {
      state.SkipWithError(status.ToString().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RocksDbGet)->Unit(benchmark::kMicrosecond);

}  // namespace

// In each entry the Velmor name comes before its peer, so a ratio above 1 means Velmor was faster.
// The names must match the functions above; the commit runs carry an iteration suffix and are
// found by prefix.
int main(int argc, char** argv) {
  return velmor::bench::run_with_ratios(argc, argv,
                                        {{"commit one small row", "BM_VelmorCommitSmallRow", "BM_RocksDbPutSmallRow"},
                                         {"point read", "BM_VelmorPointRead", "BM_RocksDbGet"}},
                                        "rocksdb");
}
