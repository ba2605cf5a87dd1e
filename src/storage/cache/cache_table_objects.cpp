#include "storage/cache/cache_table_objects.h"

#include "storage/names/object_layout.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/base/page_mapped_allocator.h"
#include "storage/flush/durable_flush.h"
#include "storage/flush/flush_split.h"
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
    // table object must. One that does not (a large commit carried its
    // frozen table past the rotation size) is built as table objects
    // instead, which are cut to fit it.
    bool fits = true;
    if (!bytes_equal(internal_key_physical_part(table.first_key()), internal_key_physical_part(table.last_key()))) {
      auto reserved = reserve_storage_budget(*tools.ledger, BudgetPool::GeneratedArtifact, table.resident_bytes(), 0,
                                             "flush artifact exceeds generated artifact budget");
      if (!reserved && !reserved.error().is<LifecycleError::StorageBudgetExceeded>()) {
        return std::unexpected(reserved.error());
      }
      fits = reserved.has_value();
    }
    if (fits) {
      const std::uint64_t held = table.resident_bytes();
      PreparedCacheFlush prepared;
      prepared.tables.push_back(
          PreparedCacheTable{compact_level_table(table, std::move(**compact), identity, branch), std::nullopt, held});
      return std::optional<PreparedCacheFlush>(std::move(prepared));
    }
  }
  TableBuilderOptions options;
  options.filter_bits_per_key = 10;
  options.rows_per_block = 256;
  options.target_data_block_size = configured.value_or(kDefaultDataBlockBytes);
  options.compress_data_blocks = false;

  // The frozen table is cut where a table object of all its rows could pass
  // the generated-artifact pool: it was rotated at about that size, and one
  // large commit carries it past it. The plan keeps each row's sizes and
  // whether it continues the key before it; a copy of the previous key
  // stands in for the walk's views, which a packed table does not keep.
  std::vector<FlushRowSize, PageMappedAllocator<FlushRowSize>> sizes;
  sizes.reserve(frozen.facts.row_count);
  {
    FrozenRowWalk planned(frozen);
    Bytes previous;
    for (BytesView key, value; planned.next_view(key, value);) {
      const BytesView physical = internal_key_physical_part(key);
      const bool continues = !sizes.empty() && bytes_equal(physical, previous);
      sizes.push_back(FlushRowSize{key.size(), value.size(), continues});
      if (!continues) previous.assign(physical.begin(), physical.end());
    }
  }
  if (stopped()) return std::nullopt;
  const std::uint64_t cap = tools.ledger ? tools.ledger->budget().generated_artifact_bytes : 0;
  const auto groups = cap_flush_row_sizes(sizes, {{0, sizes.size()}}, cap, options);

  PreparedCacheFlush prepared;
  // Objects of the earlier parts go again when a later part fails.
  auto drop_parts = [&] {
    for (const PreparedCacheTable& t : prepared.tables) {
      if (t.object) (void)tools.backend->delete_object(*t.object);
      if (tools.block_cache) tools.block_cache->invalidate_table(t.table.identity);
    }
  };
  // The rows go from the frozen table into the builder one at a time: the
  // table is never copied whole. The object's buffer is left to grow: sized
  // up front from the frozen table's charge it left about 50 more bytes per
  // key resident after a million puts (measured), for no gain in speed.
  constexpr std::uint64_t kRowsBetweenStopChecks = 4096;
  FrozenRowWalk taken(frozen);
  std::uint64_t seen = 0;
  for (std::size_t part = 0; part < groups.size(); ++part) {
    // The first part keeps the table's own identity; the others add their
    // ordinal after a mark no frozen-table ordinal uses.
    const std::string part_identity = part == 0 ? identity : identity + "-part" + std::to_string(part);
    if (auto ok = check_table_identity_text(part_identity); !ok) {
      drop_parts();
      return std::unexpected(table_failed(ok.error()));
    }
    auto builder = new_table_builder(options, part_identity);
    if (!builder) {
      drop_parts();
      return std::unexpected(table_failed(builder.error()));
    }
    for (std::size_t i = groups[part].first; i < groups[part].second; ++i) {
      if (seen++ % kRowsBetweenStopChecks == 0 && stopped()) {
        drop_parts();
        return std::nullopt;
      }
      std::optional<KeyedRow> row = taken.next_row();
      if (!row) {
        drop_parts();
        return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{"flush artifact rows do not match the frozen table"}});
      }
      if (auto ok = builder->add_row(std::move(*row)); !ok) {
        drop_parts();
        return std::unexpected(table_failed(ok.error()));
      }
    }
    auto artifact = finish_table_artifact(std::move(*builder));
    if (!artifact) {
      drop_parts();
      return std::unexpected(table_failed(artifact.error()));
    }
    if (stopped()) {
      drop_parts();
      return std::nullopt;
    }
    if (auto fits = reserve_artifact_budget(*tools.ledger, *artifact, "flush artifact exceeds generated artifact budget");
        !fits) {
      drop_parts();
      return std::unexpected(fits.error());
    }
    auto object = table_data_object_name(branch.to_string(), 0, part_identity);
    if (!object) {
      drop_parts();
      return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object layout failed", object.error()));
    }
    // The backend keeps the built bytes as the object, not a copy of them.
    const std::uint64_t byte_count = artifact->bytes.size();
    if (auto written = tools.backend->write_object_owned(*object, std::move(artifact->bytes)); !written) {
      drop_parts();
      return std::unexpected(
          lifecycle_lower_layer(LowerLayerKind::Service, "table object publish failed before visibility", written.error()));
    }
    // An in-memory backend hands out the object itself: the reader checks it
    // once here and reads blocks in place, past the block cache.
    auto reader = read_table_source_range(object_range_source(TableObjectSource{tools.backend, *object, byte_count}),
                                          part_identity, false, true);
    if (!reader) {
      (void)tools.backend->delete_object(*object);
      drop_parts();
      return std::unexpected(table_failed(reader.error()));
    }
    auto attached = attach_table_block_cache(std::move(*reader), tools.block_cache);
    if (!attached) {
      (void)tools.backend->delete_object(*object);
      drop_parts();
      return std::unexpected(table_failed(attached.error()));
    }
    // The reader the open would find for this table must fit its pool, as
    // every stored table's must when the database opens.
    if (auto fits = admit_table_reader(*tools.ledger, table_reader_resident_bytes(*attached),
                                       artifact_holds_one_key(*artifact), "flush table reader exceeds storage budget");
        !fits) {
      (void)tools.backend->delete_object(*object);
      drop_parts();
      return std::unexpected(fits.error());
    }
    warm_block_cache_from_stored(*tools.backend, *object, *attached, artifact->bytes);

    TableDescriptor d = level_table_from_artifact(
        *artifact, 0, bytes_of(part_identity), branch,
        std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*attached))));
    prepared.tables.push_back(
        PreparedCacheTable{std::move(d), std::move(*object), byte_count + artifact->reader_charge_bytes});
  }
  return std::optional<PreparedCacheFlush>(std::move(prepared));
}

void install_cache_flush_table(CacheRuntime& runtime, BranchState& state, PreparedCacheFlush prepared) {
  const std::uint64_t frozen_bytes = state.frozen.back().facts.byte_total;
  if (state.levels.empty()) state.levels.edit().emplace_back();
  // Newest first, like the frozen list: ties on a version go to the newer
  // table. The parts of one frozen table hold distinct keys, in key order.
  std::vector<TableDescriptor> placed;
  for (PreparedCacheTable& t : prepared.tables) {
    runtime.flushed_table_bytes.set(t.table.identity, t.held_bytes);
    if (t.object) runtime.flushed_table_objects.insert_or_assign(t.table.identity, std::move(*t.object));
    placed.push_back(std::move(t.table));
  }
  auto& level0 = state.levels.edit()[0];
  level0.insert(level0.begin(), std::make_move_iterator(placed.begin()), std::make_move_iterator(placed.end()));
  state.frozen.pop_back();
  state.frozen_byte_total = state.frozen_byte_total >= frozen_bytes ? state.frozen_byte_total - frozen_bytes : 0;
}

void warm_block_cache_from_stored(const ObjectBackend& backend, const ObjectName& object,
                                  const ImmutableTableReader& reader, BytesView artifact_bytes) {
  if (auto stored = backend.shared_object_view(object); stored && *stored) {
    (void)warm_block_cache_from_artifact(reader, **stored);
  } else if (!artifact_bytes.empty()) {
    (void)warm_block_cache_from_artifact(reader, artifact_bytes);
  }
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
