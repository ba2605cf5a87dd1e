#include "storage/cache/cache_table_objects.h"

#include "storage/names/object_layout.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/format/field_checks.h"
#include "storage/table/artifact_budget.h"
#include "storage/table/compact_memory_table.h"
#include "storage/table/immutable_table.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"

namespace velmor::storage {
namespace {

LifecycleError table_failed(TableRuntimeError error) { return lifecycle_error_from_table_runtime_error(std::move(error)); }

constexpr std::uint32_t kDefaultDataBlockBytes = 16384;

TableDescriptor compact_level_table(const CompactMemoryTable& table, std::shared_ptr<const CompactMemoryTable> shared,
                                    const std::string& identity, const BranchId& branch) {
  TableDescriptor d;
  d.level = 0;
  d.identity = bytes_of(identity);
  d.first_key = table.first_key();
  d.last_key = table.last_key();
  d.commit_min = table.commit_min();
  d.commit_max = table.commit_max();
  d.timestamp_range = std::make_pair(table.timestamp_min(), table.timestamp_max());
  d.source_branch = branch;
  d.row_count = table.row_count();
  d.source = std::make_shared<CompactTableSource>(std::move(shared));
  return d;
}

}  // namespace

CacheFlushTools cache_flush_tools(const CacheRuntime& runtime) {
  return CacheFlushTools{runtime.backend, runtime.ledger, runtime.block_cache, runtime.facts.config.data_block_bytes,
                         runtime.facts.storage_mode == StorageMode::Cache};
}

std::expected<std::optional<PreparedCacheFlush>, LifecycleError> prepare_cache_flush_table(
    CacheRuntime& runtime, const BranchState& state, const FrozenTable& frozen, const std::string& identity,
    const std::function<bool()>& stop) {
  return prepare_cache_flush_table(cache_flush_tools(runtime), state.branch_id, frozen, identity, stop);
}

std::expected<std::optional<PreparedCacheFlush>, LifecycleError> prepare_cache_flush_table(
    const CacheFlushTools& tools, const BranchId& branch, const FrozenTable& frozen, const std::string& identity,
    const std::function<bool()>& stop) {
  auto stopped = [&] { return stop && stop(); };
  if (auto ok = check_table_identity_text(identity); !ok) return std::unexpected(table_failed(ok.error()));
  const std::optional<std::uint32_t> configured = tools.data_block_bytes;
  if (configured && *configured == 0) {
    return std::unexpected(LifecycleError{LifecycleError::InvalidConfig{
        "data_block_bytes", "table builder rejected the configured block byte target"}});
  }
  // A cache database packs its rows: no table object, no block reads and
  // about half the memory per row. The in-memory branches of a durable
  // database keep table objects, which its manifests and checkpoints know.
  std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError> compact;
  if (tools.compact_tables) {
    compact = build_compact_memory_table(frozen, stop);
    if (!compact) return std::unexpected(table_failed(compact.error()));
    if (stopped()) return std::nullopt;
  }
  if (*compact) {
    const CompactMemoryTable& table = ***compact;
    // A table of several keys must fit the generated-artifact pool, as a
    // table object must.
    if (!bytes_equal(internal_key_physical_part(table.first_key()), internal_key_physical_part(table.last_key()))) {
      if (auto fits = reserve_storage_budget(*tools.ledger, BudgetPool::GeneratedArtifact, table.resident_bytes(), 0,
                                             "flush artifact exceeds generated artifact budget");
          !fits) {
        return std::unexpected(fits.error());
      }
    }
    const std::uint64_t held = table.resident_bytes();
    return std::optional<PreparedCacheFlush>(PreparedCacheFlush{
        compact_level_table(table, std::move(**compact), identity, branch), std::nullopt, held});
  }
  TableBuilderOptions options;
  options.filter_bits_per_key = 10;
  options.rows_per_block = 256;
  options.target_data_block_size = configured.value_or(kDefaultDataBlockBytes);
  options.compress_data_blocks = false;
  auto builder = new_table_builder(options, identity);
  if (!builder) return std::unexpected(table_failed(builder.error()));
  // The rows go from the frozen table into the builder one at a time: the
  // table is never copied whole. The object's buffer is left to grow: sized
  // up front from the frozen table's charge it left about 50 more bytes per
  // key resident after a million puts (measured), for no gain in speed.
  constexpr std::uint64_t kRowsBetweenStopChecks = 4096;
  std::uint64_t seen = 0;
  bool was_stopped = false;
  std::optional<TableRuntimeError> refused;
  visit_frozen_table_rows(frozen, [&](KeyedRow&& row) {
    if (seen++ % kRowsBetweenStopChecks == 0 && stopped()) {
      was_stopped = true;
      return false;
    }
    if (auto ok = builder->add_row(std::move(row)); !ok) {
      refused = std::move(ok.error());
      return false;
    }
    return true;
  });
  if (refused) return std::unexpected(table_failed(std::move(*refused)));
  if (was_stopped) return std::nullopt;
  auto artifact = finish_table_artifact(std::move(*builder));
  if (!artifact) return std::unexpected(table_failed(artifact.error()));
  if (stopped()) return std::nullopt;
  if (auto fits = reserve_artifact_budget(*tools.ledger, *artifact, "flush artifact exceeds generated artifact budget");
      !fits) {
    return std::unexpected(fits.error());
  }
  auto object = table_data_object_name(branch.to_string(), 0, identity);
  if (!object) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object layout failed", object.error()));
  }
  if (auto written = tools.backend->write_object(*object, artifact->bytes); !written) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "table object publish failed before visibility", written.error()));
  }
  const std::uint64_t byte_count = artifact->bytes.size();
  // An in-memory backend hands out the object itself: the reader checks it
  // once here and reads blocks in place, past the block cache.
  auto reader = read_table_source_range(object_range_source(TableObjectSource{tools.backend, *object, byte_count}),
                                        identity, false, true);
  if (!reader) {
    (void)tools.backend->delete_object(*object);
    return std::unexpected(table_failed(reader.error()));
  }
  auto attached = attach_table_block_cache(std::move(*reader), tools.block_cache);
  if (!attached) {
    (void)tools.backend->delete_object(*object);
    return std::unexpected(table_failed(attached.error()));
  }
  // Warming only fills room the cache has (none for a reader in place); a
  // failure leaves reads to the object.
  (void)warm_block_cache_from_artifact(*attached, artifact->bytes);

  TableDescriptor d = level_table_from_artifact(
      *artifact, 0, bytes_of(identity), branch,
      std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*attached))));
  return std::optional<PreparedCacheFlush>(
      PreparedCacheFlush{std::move(d), std::move(*object), byte_count + artifact->reader_charge_bytes});
}

void install_cache_flush_table(CacheRuntime& runtime, BranchState& state, PreparedCacheFlush prepared) {
  const std::uint64_t frozen_bytes = state.frozen.back().facts.byte_total;
  const Bytes identity = prepared.table.identity;
  if (state.levels.empty()) state.levels.edit().emplace_back();
  // Newest first, like the frozen list: ties on a version go to the newer table.
  auto& level0 = state.levels.edit()[0];
  level0.insert(level0.begin(), std::move(prepared.table));
  runtime.flushed_table_bytes.set(identity, prepared.held_bytes);
  if (prepared.object) runtime.flushed_table_objects.insert_or_assign(identity, std::move(*prepared.object));
  state.frozen.pop_back();
  state.frozen_byte_total = state.frozen_byte_total >= frozen_bytes ? state.frozen_byte_total - frozen_bytes : 0;
}

void release_cache_table_objects(CacheRuntime& runtime, const std::vector<Bytes>& identities) {
  for (const Bytes& identity : identities) {
    auto it = runtime.flushed_table_objects.find(identity);
    if (it == runtime.flushed_table_objects.end()) continue;
    (void)runtime.backend->delete_object(it->second);
    if (runtime.block_cache) runtime.block_cache->invalidate_table(identity);
    runtime.flushed_table_objects.erase(it);
  }
}

}  // namespace velmor::storage
