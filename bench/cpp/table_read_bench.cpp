// Reads served from one immutable table object beside RocksDB's reads of one
// SST file holding the same keys, in the same run: point reads of present and
// absent keys and 100-row range scans, with a warm block cache (every block
// cached) and a cold one (every block read from the file and decoded). Both
// files sit in one directory (same medium, both in the operating system's
// page cache once written), and both sides read theirs as the databases do:
// Velmor through the directory backend's range reads, RocksDB through its
// table reader. Both use 16 KiB data blocks and 10-bit bloom filters, no
// compression. VELMOR_BENCH_KEYS sets the key count (default 500000).

#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "ratio_reporter.h"
#include "storage/backend/directory_backend.h"
#include "storage/cache/cache_runtime.h"
#include "storage/table/immutable_table.h"
#include "storage/table/point_lookup.h"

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

PhysicalKey physical(const std::string& key) { return *new_physical_key(seeded_branch_id(), "default", 0x20, view_of(key)); }

// The directory both sides write their file into; removed at exit.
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

// One table object of every key, published in a directory backend, and
// readers over it.
struct VelmorTable {
  std::shared_ptr<const ImmutableTableReader> warm;
  std::shared_ptr<const ImmutableTableReader> cold;

  VelmorTable() {
    std::vector<KeyedRow> rows;
    const std::uint64_t n = key_count();
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      StorageRow r;
      r.key = physical(key_of(i));
      r.value = bytes_of(kValue);
      r.commit_version = 1;
      r.timestamp = 1;
      rows.push_back(keyed_row(std::move(r)));
    }
    auto artifact = build_table_artifact(TableBuilderOptions{16384, 256, 10, false}, "bench-table", std::move(rows));
    if (!artifact) std::abort();
    BackendHandle backend = new_object_backend(BackendChoice::LocalDirectory, bench_directory() / "velmor");
    const ObjectName name = ObjectName::from_trusted("tables/" + seeded_branch_id().to_string() + "/l0000/bench-table");
    if (!backend->publish_object(name, artifact->bytes, PublishMode::Create)) std::abort();
    const TableObjectSource source{backend, name, artifact->bytes.size()};
    auto lazy = read_table_source_range(backend_range_source(source), "bench-table", false, true);
    if (!lazy) std::abort();
    auto attached = attach_table_block_cache(std::move(*lazy), new_table_block_cache(artifact->bytes.size() * 2));
    if (!attached) std::abort();
    // Every block cached at the start, as the RocksDB side's warm-up scan leaves it.
    (void)warm_block_cache_from_artifact(*attached, artifact->bytes);
    warm = std::make_shared<const ImmutableTableReader>(std::move(*attached));
    auto cold_reader = read_table_source_range(backend_range_source(source), "bench-table", false, true);
    if (!cold_reader) std::abort();
    cold = std::make_shared<const ImmutableTableReader>(std::move(*cold_reader));
  }
};

VelmorTable& velmor_table() {
  static VelmorTable table;
  return table;
}

struct RocksTable {
  std::unique_ptr<rocksdb::DB> warm;
  std::unique_ptr<rocksdb::DB> cold;

  static std::unique_ptr<rocksdb::DB> open(const std::string& path, const std::string& sst, bool cached,
                                           std::uint64_t cache_bytes) {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::BlockBasedTableOptions table;
    table.block_size = 16384;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    if (cached) {
      table.block_cache = rocksdb::NewLRUCache(cache_bytes);
    } else {
      table.no_block_cache = true;
    }
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    options.compression = rocksdb::kNoCompression;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, path, &raw).ok()) std::abort();
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::IngestExternalFileOptions ingest;
    ingest.move_files = false;
    if (!db->IngestExternalFile({sst}, ingest).ok()) std::abort();
    return db;
  }

  RocksTable() {
    const std::string dir = (bench_directory() / "rocksdb").string();
    std::filesystem::create_directories(dir);
    const std::string sst = dir + "/keys.sst";
    rocksdb::Options options;
    options.compression = rocksdb::kNoCompression;
    rocksdb::BlockBasedTableOptions table;
    table.block_size = 16384;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
    if (!writer.Open(sst).ok()) std::abort();
    for (std::uint64_t i = 0; i < key_count(); ++i) {
      if (!writer.Put(key_of(i), kValue).ok()) std::abort();
    }
    rocksdb::ExternalSstFileInfo info;
    if (!writer.Finish(&info).ok()) std::abort();
    warm = open(dir + "/warm", sst, true, info.file_size * 2);
    cold = open(dir + "/cold", sst, false, 0);
    // Every block of the warm side is read once, so it starts cached.
    std::unique_ptr<rocksdb::Iterator> it(warm->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) benchmark::DoNotOptimize(it->value());
  }
};

RocksTable& rocks_table() {
  static RocksTable table;
  return table;
}

void velmor_point(benchmark::State& state, bool warm, bool present) {
  const ImmutableTableReader& reader = warm ? *velmor_table().warm : *velmor_table().cold;
  std::mt19937_64 rng(42);
  const std::uint64_t n = key_count();
  for (auto _ : state) {
    const std::uint64_t i = rng() % n;
    PointLookupRequest request =
        new_point_lookup_request(physical(present ? key_of(i) : absent_key_of(i)), std::nullopt, std::nullopt);
    auto row = table_point_read_owned(reader, request);
    if (!row || row->row.has_value() != present) {
      state.SkipWithError("wrong answer");
      break;
    }
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}

void rocks_point(benchmark::State& state, bool warm, bool present) {
  rocksdb::DB& db = warm ? *rocks_table().warm : *rocks_table().cold;
  std::mt19937_64 rng(42);
  const std::uint64_t n = key_count();
  std::string value;
  for (auto _ : state) {
    const std::uint64_t i = rng() % n;
    auto status = db.Get(rocksdb::ReadOptions(), present ? key_of(i) : absent_key_of(i), &value);
    if (status.ok() != present) {
      state.SkipWithError("wrong answer");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kScanRows = 100;

void velmor_scan(benchmark::State& state, bool warm) {
  const ImmutableTableReader& reader = warm ? *velmor_table().warm : *velmor_table().cold;
  std::mt19937_64 rng(7);
  const std::uint64_t n = key_count() - kScanRows;
  for (auto _ : state) {
    auto cursor = open_immutable_table_cursor(reader.source, std::nullopt, warm);
    const Bytes start = encode_internal_key(physical(key_of(rng() % n)), UINT64_MAX);
    if (!cursor->seek(start)) std::abort();
    for (int i = 0; i < kScanRows && cursor->valid(); ++i) {
      benchmark::DoNotOptimize(cursor->row());
      (void)cursor->advance();
    }
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}

void rocks_scan(benchmark::State& state, bool warm) {
  rocksdb::DB& db = warm ? *rocks_table().warm : *rocks_table().cold;
  std::mt19937_64 rng(7);
  const std::uint64_t n = key_count() - kScanRows;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    it->Seek(key_of(rng() % n));
    for (int i = 0; i < kScanRows && it->Valid(); ++i) {
      benchmark::DoNotOptimize(it->value());
      it->Next();
    }
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}

void BM_VelmorPointWarm(benchmark::State& s) { velmor_point(s, true, true); }
void BM_RocksPointWarm(benchmark::State& s) { rocks_point(s, true, true); }
void BM_VelmorPointCold(benchmark::State& s) { velmor_point(s, false, true); }
void BM_RocksPointCold(benchmark::State& s) { rocks_point(s, false, true); }
void BM_VelmorAbsentWarm(benchmark::State& s) { velmor_point(s, true, false); }
void BM_RocksAbsentWarm(benchmark::State& s) { rocks_point(s, true, false); }
void BM_VelmorScanWarm(benchmark::State& s) { velmor_scan(s, true); }
void BM_RocksScanWarm(benchmark::State& s) { rocks_scan(s, true); }
void BM_VelmorScanCold(benchmark::State& s) { velmor_scan(s, false); }
void BM_RocksScanCold(benchmark::State& s) { rocks_scan(s, false); }
BENCHMARK(BM_VelmorPointWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksPointWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelmorPointCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksPointCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelmorAbsentWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksAbsentWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelmorScanWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksScanWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelmorScanCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RocksScanCold)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return velmor::bench::run_with_ratios(argc, argv,
                                        {{"point read, warm cache", "BM_VelmorPointWarm", "BM_RocksPointWarm"},
                                         {"point read, cold cache", "BM_VelmorPointCold", "BM_RocksPointCold"},
                                         {"absent key, warm cache", "BM_VelmorAbsentWarm", "BM_RocksAbsentWarm"},
                                         {"100-row scan, warm cache", "BM_VelmorScanWarm", "BM_RocksScanWarm"},
                                         {"100-row scan, cold cache", "BM_VelmorScanCold", "BM_RocksScanCold"}},
                                        "rocksdb");
}
