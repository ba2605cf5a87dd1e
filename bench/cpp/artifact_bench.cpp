// Artifact export and import of kv rows: a branch of N rows (written in
// batches of 1000, so one timestamp per batch) exported to its sections and
// replayed into a new database. Rows per second for each direction.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "engine/artifact/artifact_import.h"
#include "engine/artifact/branch_export.h"
#include "engine/control/database.h"
#include "engine/data/kv/kv_service.h"

namespace {

using namespace velmor::engine;

// Loads a cache database with generated rows, then times exporting its default branch to an
// artifact and replaying such an artifact into an empty database. Both benchmarks fill their
// source through the same loader before timing starts, so their rates cover the same rows. A
// failure while loading aborts the process, while a failed export or import inside a timed loop is
// reported through the benchmark state.
Database filled(std::int64_t rows) {
  auto db = Database::open_cache(std::nullopt, std::nullopt);
  if (!db) std::abort();
  auto scope = db->data_scope(db->default_branch_name(), "default");
  if (!scope) std::abort();
  for (std::int64_t start = 0; start < rows; start += 1000) {
    std::vector<KvEntry> batch;
    // The min cuts the last batch short: 2,500 rows would give batches of 1,000, 1,000 and 500.
    for (std::int64_t i = start; i < std::min<std::int64_t>(rows, start + 1000); ++i) {
      char key[24];
      // Zero padding makes byte order equal numeric order, and the key with its terminator takes
      // 17 of the 24 bytes.
      std::snprintf(key, sizeof key, "key-%012lld", static_cast<long long>(i));
      batch.push_back(KvEntry{velmor::storage::bytes_of(key), velmor::storage::Bytes(100, 'v')});
    }
    if (!kv_batch_put(*scope, std::move(batch))) std::abort();
  }
  return std::move(*db);
}

void BM_ExportKvRows(benchmark::State& state) {
  Database db = filled(state.range(0));
  for (auto _ : state) {
    auto artifact = export_branch_artifact(db, db.default_branch_name());
    if (!artifact) state.SkipWithError(artifact.error().display().c_str());
    benchmark::DoNotOptimize(artifact);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)db.close();
}
BENCHMARK(BM_ExportKvRows)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ImportKvRows(benchmark::State& state) {
  Database source = filled(state.range(0));
  auto artifact = export_branch_artifact(source, source.default_branch_name());
  if (!artifact) std::abort();
  for (auto _ : state) {
    // Each pass needs a target with no rows from the pass before, so one is opened and closed per
    // iteration with the clock stopped.
    state.PauseTiming();
    auto target = Database::open_cache(std::nullopt, std::nullopt);
    if (!target) std::abort();
    state.ResumeTiming();
    auto summary = import_artifact_bundle(*target, {*artifact});
    if (!summary) state.SkipWithError(summary.error().display().c_str());
    state.PauseTiming();
    (void)target->close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)source.close();
}
BENCHMARK(BM_ImportKvRows)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
