// Reads served from table files on both sides, through each database's own
// read path: Velmor's storage runtime (read_point, visit_range: the calls the
// engine makes for a kv_get and a kv_scan) beside RocksDB's DB::Get and
// DB::NewIterator, in the same run. Point reads of present and absent keys
// and 100-row range scans, each with a block cache that holds every block
// (warmed by a full scan) and with a small one of the same size on both sides.
//
// Each database is loaded with the same keys through its own writes (commits
// of 1,000 rows, write batches of 1,000 with the log off), then flushed and
// compacted by its own maintenance, closed, and opened again for the
// measurement, so every read goes through the open database's snapshot, its
// memory tables (empty) and its table levels to the table files, as a user's
// would. Both sides use 16 KiB data blocks, 10-bit bloom filters and no
// compression, and both live in the same directory (same medium, both in the
// operating system's page cache once written). A point read copies the value
// out on both sides; a scan looks at each key and value in place on both.
//
// Left out of the timers: the load, the flush and compaction, and the opens;
// on Velmor's side also what the engine adds above storage for a command
// (reading the command text, writing the answer), which the Python benches
// (bench/table_read.py) measure. VELMOR_BENCH_KEYS sets the key count
// (default 500000).

#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "ratio_reporter.h"
#include "storage/api/commit_entry.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/api/runtime_reads.h"
#include "storage/api/storage_runtime.h"
#include "storage/backend/directory_backend.h"
#include "storage/backend/object_backend.h"

namespace {

using namespace velmor::storage;

std::uint64_t key_count() {
  const char* raw = std::getenv("VELMOR_BENCH_KEYS");
  return raw ? std::strtoull(raw, nullptr, 10) : 500000;
}

std::string key_of(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user:%010llu", static_cast<unsigned long long>(i * 2));
  return buf;
}
std::string absent_key_of(std::uint64_t i) { return key_of(i) + "x"; }
const std::string kValue(100, 'v');
const Bytes kSpace{0x20};
constexpr std::uint64_t kBatchRows = 1000;
constexpr std::uint32_t kBlockBytes = 16384;

// Velmor's block cache is 15/32 of a durable database's memory budget.
constexpr std::uint64_t kLargeBudget = 1ull << 30;        // every block fits
constexpr std::uint64_t kSmallBudget = 16ull << 20;       // a cache of 7.5 MiB
constexpr std::uint64_t kSmallCacheBytes = kSmallBudget / 32 * 15;

[[noreturn]] void fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "table_read_bench: %s: %s\n", what, why.c_str());
  std::abort();
}

// The directory both sides write their databases into; removed at exit.
struct BenchDirectory {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("velmor-table-bench-" + std::to_string(::getpid()));
  BenchDirectory() {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~BenchDirectory() { std::filesystem::remove_all(path); }
};

const std::filesystem::path& bench_directory() {
  static BenchDirectory directory;
  return directory.path;
}

OpenOptions velmor_options(std::uint64_t budget) {
  OpenOptions options;
  options.mode = OpenMode::DurableLocalStandard;
  options.memory_budget = budget;
  options.data_block_bytes = kBlockBytes;
  return options;
}

std::unique_ptr<StorageRuntime> open_velmor(const std::filesystem::path& path, std::uint64_t budget) {
  auto opened = open_durable_runtime(velmor_options(budget), new_object_backend(BackendChoice::LocalDirectory, path));
  if (!opened) fail("velmor open", opened.error().message());
  return std::move(opened->second);
}

void maintain(const StorageRuntime& runtime, MaintenanceRequestKind kind, const char* what) {
  auto report = run_maintenance(runtime, MaintenanceRequest{seeded_branch_id(), kind});
  if (!report) fail(what, report.error().message());
}

std::string velmor_levels(const StorageRuntime& runtime) {
  auto footprint = storage_footprint(runtime, StorageFootprintRequest{seeded_branch_id(), false});
  if (!footprint) fail("velmor footprint", footprint.error().message());
  std::string out;
  for (std::size_t level = 0; level < footprint->levels.own_tables_per_level.size(); ++level) {
    if (footprint->levels.own_tables_per_level[level] == 0) continue;
    out += " L" + std::to_string(level) + ":" + std::to_string(footprint->levels.own_tables_per_level[level]);
  }
  out += " frozen:" + std::to_string(footprint->levels.frozen_tables) +
         " active rows:" + std::to_string(footprint->levels.active_rows);
  return out;
}

// Every key in one database directory, flushed and compacted; then a copy
// for each cache size, so both can be open at once.
struct VelmorDatabases {
  std::unique_ptr<StorageRuntime> warm;
  std::unique_ptr<StorageRuntime> small;

  VelmorDatabases() {
    const auto loaded = bench_directory() / "velmor-load";
    {
      auto runtime = open_velmor(loaded, kLargeBudget);
      const std::uint64_t n = key_count();
      for (std::uint64_t first = 0; first < n; first += kBatchRows) {
        std::vector<CommitMutation> rows;
        for (std::uint64_t i = first; i < std::min(n, first + kBatchRows); ++i) {
          rows.push_back(CommitMutation::put(kSpace, bytes_of(key_of(i)), bytes_of(kValue)));
        }
        auto batch = validate_commit_batch(seeded_branch_id(), std::move(rows), {});
        if (!batch) fail("velmor batch", batch.error().message());
        auto receipt = commit_batch(*runtime, std::move(*batch));
        if (!receipt) fail("velmor commit", receipt.error().message());
      }
      maintain(*runtime, MaintenanceRequestKind::Flush, "velmor flush");
      maintain(*runtime, MaintenanceRequestKind::Compaction, "velmor compaction");
      std::fprintf(stderr, "velmor tables after the load:%s\n", velmor_levels(*runtime).c_str());
      if (auto closed = close_runtime(*runtime); !closed) fail("velmor close", closed.error().message());
    }
    const auto small_copy = bench_directory() / "velmor-small";
    std::filesystem::copy(loaded, small_copy, std::filesystem::copy_options::recursive);
    warm = open_velmor(loaded, kLargeBudget);
    small = open_velmor(small_copy, kSmallBudget);
    std::fprintf(stderr, "velmor tables as opened:%s\n", velmor_levels(*warm).c_str());
    // Every block read once, so the large cache starts full, as RocksDB's does.
    RangeScanRequest all{std::nullopt, ReadTarget::latest(), kSpace, std::nullopt, std::nullopt, seeded_branch_id()};
    auto visited = visit_range(*warm, all, [](const ReadRowView& row) {
      benchmark::DoNotOptimize(row.value);
      return true;
    });
    if (!visited || *visited != key_count()) fail("velmor warm-up", visited ? "row count" : visited.error().message());
  }
  ~VelmorDatabases() {
    (void)close_runtime(*warm);
    (void)close_runtime(*small);
  }
};

VelmorDatabases& velmor_databases() {
  static VelmorDatabases databases;
  return databases;
}

rocksdb::Options rocks_options(std::uint64_t cache_bytes) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.compression = rocksdb::kNoCompression;
  options.bottommost_compression = rocksdb::kNoCompression;
  rocksdb::BlockBasedTableOptions table;
  table.block_size = kBlockBytes;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table.block_cache = rocksdb::NewLRUCache(cache_bytes);
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return options;
}

std::unique_ptr<rocksdb::DB> open_rocks(const std::string& path, std::uint64_t cache_bytes) {
  rocksdb::DB* raw = nullptr;
  if (auto status = rocksdb::DB::Open(rocks_options(cache_bytes), path, &raw); !status.ok()) {
    fail("rocksdb open", status.ToString());
  }
  return std::unique_ptr<rocksdb::DB>(raw);
}

struct RocksDatabases {
  std::unique_ptr<rocksdb::DB> warm;
  std::unique_ptr<rocksdb::DB> small;

  RocksDatabases() {
    const std::string loaded = (bench_directory() / "rocksdb-load").string();
    {
      auto db = open_rocks(loaded, 8ull << 20);
      rocksdb::WriteOptions write;
      write.disableWAL = true;
      const std::uint64_t n = key_count();
      for (std::uint64_t first = 0; first < n; first += kBatchRows) {
        rocksdb::WriteBatch batch;
        for (std::uint64_t i = first; i < std::min(n, first + kBatchRows); ++i) batch.Put(key_of(i), kValue);
        if (auto status = db->Write(write, &batch); !status.ok()) fail("rocksdb write", status.ToString());
      }
      if (auto status = db->Flush(rocksdb::FlushOptions()); !status.ok()) fail("rocksdb flush", status.ToString());
      rocksdb::CompactRangeOptions compact;
      compact.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
      if (auto status = db->CompactRange(compact, nullptr, nullptr); !status.ok()) {
        fail("rocksdb compaction", status.ToString());
      }
      std::string summary;
      db->GetProperty("rocksdb.levelstats", &summary);
      std::fprintf(stderr, "rocksdb files after the load:\n%s", summary.c_str());
      if (auto status = db->Close(); !status.ok()) fail("rocksdb close", status.ToString());
    }
    const std::string small_copy = (bench_directory() / "rocksdb-small").string();
    std::filesystem::copy(loaded, small_copy, std::filesystem::copy_options::recursive);
    warm = open_rocks(loaded, kLargeBudget / 32 * 15);
    small = open_rocks(small_copy, kSmallCacheBytes);
    std::unique_ptr<rocksdb::Iterator> it(warm->NewIterator(rocksdb::ReadOptions()));
    std::uint64_t rows = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      benchmark::DoNotOptimize(it->value());
      ++rows;
    }
    if (rows != key_count()) fail("rocksdb warm-up", "row count");
  }
};

RocksDatabases& rocks_databases() {
  static RocksDatabases databases;
  return databases;
}

void velmor_point(benchmark::State& state, bool warm, bool present) {
  const StorageRuntime& runtime = warm ? *velmor_databases().warm : *velmor_databases().small;
  std::mt19937_64 rng(42);
  const std::uint64_t n = key_count();
  for (auto _ : state) {
    const std::uint64_t i = rng() % n;
    PointReadRequest request{ReadTarget::latest(), kSpace, bytes_of(present ? key_of(i) : absent_key_of(i)),
                             seeded_branch_id()};
    auto row = read_point(runtime, std::move(request));
    if (!row || row->has_value() != present || (present && (*row)->value->size() != kValue.size())) {
      state.SkipWithError("wrong answer");
      break;
    }
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}

void rocks_point(benchmark::State& state, bool warm, bool present) {
  rocksdb::DB& db = warm ? *rocks_databases().warm : *rocks_databases().small;
  std::mt19937_64 rng(42);
  const std::uint64_t n = key_count();
  std::string value;
  for (auto _ : state) {
    const std::uint64_t i = rng() % n;
    auto status = db.Get(rocksdb::ReadOptions(), present ? key_of(i) : absent_key_of(i), &value);
    if (status.ok() != present || (present && value.size() != kValue.size())) {
      state.SkipWithError("wrong answer");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr std::uint64_t kScanRows = 100;

void velmor_scan(benchmark::State& state, bool warm) {
  const StorageRuntime& runtime = warm ? *velmor_databases().warm : *velmor_databases().small;
  std::mt19937_64 rng(7);
  const std::uint64_t n = key_count() - kScanRows;
  for (auto _ : state) {
    RangeScanRequest request{kScanRows, ReadTarget::latest(), kSpace, bytes_of(key_of(rng() % n)), std::nullopt,
                             seeded_branch_id()};
    auto visited = visit_range(runtime, request, [](const ReadRowView& row) {
      benchmark::DoNotOptimize(row.key);
      benchmark::DoNotOptimize(row.value);
      return true;
    });
    if (!visited || *visited != kScanRows) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}

void rocks_scan(benchmark::State& state, bool warm) {
  rocksdb::DB& db = warm ? *rocks_databases().warm : *rocks_databases().small;
  std::mt19937_64 rng(7);
  const std::uint64_t n = key_count() - kScanRows;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    std::uint64_t rows = 0;
    for (it->Seek(key_of(rng() % n)); rows < kScanRows && it->Valid(); it->Next(), ++rows) {
      benchmark::DoNotOptimize(it->key());
      benchmark::DoNotOptimize(it->value());
    }
    if (rows != kScanRows) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}

void BM_VelmorPointWarm(benchmark::State& s) { velmor_point(s, true, true); }
void BM_RocksPointWarm(benchmark::State& s) { rocks_point(s, true, true); }
void BM_VelmorPointSmallCache(benchmark::State& s) { velmor_point(s, false, true); }
void BM_RocksPointSmallCache(benchmark::State& s) { rocks_point(s, false, true); }
void BM_VelmorAbsentWarm(benchmark::State& s) { velmor_point(s, true, false); }
void BM_RocksAbsentWarm(benchmark::State& s) { rocks_point(s, true, false); }
void BM_VelmorScanWarm(benchmark::State& s) { velmor_scan(s, true); }
void BM_RocksScanWarm(benchmark::State& s) { rocks_scan(s, true); }
void BM_VelmorScanSmallCache(benchmark::State& s) { velmor_scan(s, false); }
void BM_RocksScanSmallCache(benchmark::State& s) { rocks_scan(s, false); }
BENCHMARK(BM_VelmorPointWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksPointWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelmorPointSmallCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksPointSmallCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelmorAbsentWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksAbsentWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelmorScanWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksScanWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelmorScanSmallCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksScanSmallCache)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Both sides loaded before any timer starts, so their reports of what the
  // load left come first.
  (void)velmor_databases();
  (void)rocks_databases();
  return velmor::bench::run_with_ratios(
      argc, argv,
      {{"point read, warm cache", "BM_VelmorPointWarm", "BM_RocksPointWarm"},
       {"point read, 7.5 MiB cache", "BM_VelmorPointSmallCache", "BM_RocksPointSmallCache"},
       {"absent key, warm cache", "BM_VelmorAbsentWarm", "BM_RocksAbsentWarm"},
       {"100-row scan, warm cache", "BM_VelmorScanWarm", "BM_RocksScanWarm"},
       {"100-row scan, 7.5 MiB cache", "BM_VelmorScanSmallCache", "BM_RocksScanSmallCache"}},
      "rocksdb");
}
