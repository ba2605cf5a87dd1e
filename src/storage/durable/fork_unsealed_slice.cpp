/*
 * Turns the rows a fork hands over into one published level 0 table and returns its descriptor to
 * the branch code. The hook calls build_slice, which names the slice from its rows, builds and
 * budgets the bytes, pins the object name, publishes, reopens the object and records it in the
 * table catalog. A name that collides with a sweep comes back as RewriteOutputRacedSweep and leads
 * to a second attempt under a name of the child's own. The helpers at the end compare a branch
 * state with the identities that catalog holds.
 */
#include "storage/durable/fork_unsealed_slice.h"

#include <cstdio>
#include <string>

#include "core/log.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/flush/durable_flush.h"
#include "storage/format/field_checks.h"
#include "storage/lifecycle/background/inflight_table_objects.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/names/object_layout.h"
#include "storage/table/artifact_budget.h"
#include "storage/table/table_builder.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// Stands in for an unset data_block_bytes; an explicit 0 is refused in build_slice instead.
constexpr std::uint32_t kSliceDataBlockBytes = 16384;

// Needs at least one row, since the digest takes the first and last internal keys. Version 42, 3
// rows and digest 0xab give "fork-<source>-42-3-00000000000000ab"; equal inputs give equal text,
// which is what lets two forks share an object.
std::string slice_identity(const BranchId& source, std::uint64_t fork_version, const std::vector<KeyedRow>& rows) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fork_slice_digest(rows.front().internal_key, rows.back().internal_key)));
  return "fork-" + source.to_string() + "-" + std::to_string(fork_version) + "-" + std::to_string(rows.size()) + "-" +
         hex;
}

LifecycleError table_runtime_failed(TableRuntimeError error) {
  return lifecycle_lower_layer(LowerLayerKind::TableRuntime, "table runtime failed", std::move(error));
}

// `suffix` sets a slice apart whose shared name a sweep is moving right now
// (an earlier fork's slice at the same point, no longer read by anyone).
std::expected<std::optional<TableDescriptor>, LifecycleError> build_slice(DurableRuntime& durable, CacheRuntime& core,
                                                                         const BranchId& source,
                                                                         std::uint64_t fork_version,
                                                                         std::vector<KeyedRow> rows,
                                                                         InflightGuard& inflight,
                                                                         const std::string& suffix,
                                                                         bool& uncataloged) {
  // No rows means no table, not an error: the hook then returns an empty list. This also guards
  // the front() and back() calls in slice_identity.
  if (rows.empty()) return std::optional<TableDescriptor>{};
  // Computed from the keys, so it has to come before rows is cleared below.
  auto identity = check_table_identity_text(slice_identity(source, fork_version, rows) + suffix);
  if (!identity) return std::unexpected(table_runtime_failed(std::move(identity.error())));
  const std::optional<std::uint32_t> configured = core.facts.config.data_block_bytes;
  // value_or further down replaces just an unset target, so a configured 0 would otherwise reach
  // the builder.
  if (configured && *configured == 0) {
    return std::unexpected(L{L::InvalidConfig{"data_block_bytes", "table builder rejected the configured block byte target"}});
  }
  TableBuilderOptions options;
  options.filter_bits_per_key = 10;
  options.rows_per_block = 256;
  options.target_data_block_size = configured.value_or(kSliceDataBlockBytes);
  std::vector<StorageRow> storage_rows;
  storage_rows.reserve(rows.size());
  for (KeyedRow& row : rows) storage_rows.push_back(std::move(row.row));
  rows.clear();
  auto artifact = build_table_artifact_from_rows(options, *identity, std::move(storage_rows));
  if (!artifact) return std::unexpected(table_runtime_failed(std::move(artifact.error())));
  // Checked before the publish, so a refused slice leaves no object behind. Without a ledger no
  // budget applies here.
  if (core.ledger) {
    if (auto fits = reserve_artifact_budget(*core.ledger, *artifact, "fork unsealed slice exceeds generated artifact budget");
        !fits) {
      return std::unexpected(fits.error());
    }
  }
  // One object per slice: the identity names it, so the same slice written
  // again (a second fork at the same point) finds its own object.
  const std::string component = "fork-slice-" + *identity;
  // An entry with this same object name is the reuse case and passes. An entry that points to
  // another object ends the attempt with the error the hook retries on.
  if (auto known = durable.table_catalog.identities.find(*identity); known != durable.table_catalog.identities.end()) {
    auto name = table_data_object_name(source.to_string(), 0, component);
    if (!name || known->second.table_object != name->text()) {
      return std::unexpected(L{L::RewriteOutputRacedSweep{ObjectName::from_trusted(known->second.table_object)}});
    }
  }
  // The name is pinned before the object is published; pinning afterwards would leave a moment
  // when a sweep could take the new object.
  if (auto name = table_data_object_name(source.to_string(), 0, component)) {
    if (!retain_inflight_table_object(inflight, std::string(name->text()))) {
      return std::unexpected(L{L::RewriteOutputRacedSweep{std::move(*name)}});
    }
  }
  auto published = publish_table_object(*durable.backend, source, 0, component, artifact->bytes, artifact->facts);
  if (!published) return std::unexpected(std::move(published.error()));
  auto reader = open_stored_table_reader(durable.backend, core.block_cache, *identity, *published);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Measured before the reader is moved into the table source below.
  const std::uint64_t resident = table_reader_resident_bytes(*reader);
  TableDescriptor table = level_table_from_artifact(
      *artifact, 0, bytes_of(*identity), source,
      std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*reader))));
  if (auto recorded = record_durable_table_identity(
          durable.table_catalog, *identity, published->object_name,
          DurableTableFacts{published->byte_count, published->row_count, published->commit_min, published->commit_max,
                            published->data_block_count},
          TableProvenance{TableProvenanceKind::Flush, {}, 0});
      !recorded) {
    // The child still reads the slice, through its layer and the guard that
    // keeps the object from a sweep; without a catalog entry no table
    // manifest lists it, so an open rebuilds the child from its source.
    log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "fork unsealed slice was not recorded",
              {{"reason", recorded.error().message()}});
    escalate_recovery_health(core.health,
                             RecoveryHealth::degraded(2, {RecoveryFault{kForkUnsealedSliceCatalogRecordFailed, {}, 0,
                                                                        kMaintenanceFaultKind}}));
    // The fork goes on: the table is still returned, and this flag tells the holder of the outputs
    // that the catalog has no entry for it.
    uncataloged = true;
  }
  core.flushed_table_bytes.set(table.identity, resident);
  return std::optional<TableDescriptor>(std::move(table));
}

// Clears `all` at the first identity not in the set and leaves it false, so one flag can run
// through several calls. The caller starts it at true; empty levels do not change it.
void collect_identities(const TableLevels& levels, const std::set<Bytes, BytesLess>& durable, bool& all) {
  for (const auto& level : levels) {
    for (const TableDescriptor& t : level) all = all && table_name_member(durable, t.identity);
  }
}

}  // namespace

// The hook holds durable and core by reference, so both must outlive it. The ids are copied, and
// the outputs are shared, which keeps the guard alive as long as the hook or the caller holds
// them.
ForkFlushHook fork_unsealed_slice_artifact_builder(DurableRuntime& durable, CacheRuntime& core,
                                                   const BranchId& source, const BranchId& child,
                                                   std::shared_ptr<ForkSliceOutputs> outputs) {
  // A guard already present is kept, so names pinned earlier stay pinned.
  if (!outputs->inflight) outputs->inflight = std::make_shared<InflightGuard>(durable.reclaim.inflight);
  return [&durable, &core, source, child, outputs](std::vector<KeyedRow> rows, std::uint64_t fork_version)
             -> std::expected<std::vector<TableDescriptor>, LifecycleError> {
    // build_slice consumes its rows, so a second attempt needs this copy.
    std::vector<KeyedRow> kept = rows;
    auto built =
        build_slice(durable, core, source, fork_version, std::move(rows), *outputs->inflight, "", outputs->uncataloged);
    // Other errors are returned as they are, and a second collision is too. The suffix becomes
    // part of the identity and so of the object name, which moves the retry away from the
    // contested object.
    if (!built && built.error().get_if<L::RewriteOutputRacedSweep>() != nullptr) {
      built = build_slice(durable, core, source, fork_version, std::move(kept), *outputs->inflight,
                          "-for-" + child.to_string(), outputs->uncataloged);
    }
    if (!built) return std::unexpected(std::move(built.error()));
    std::vector<TableDescriptor> tables;
    if (*built) {
      // Copied before the next line moves the descriptor out.
      outputs->installed.push_back(**built);
      tables.push_back(std::move(**built));
    }
    return tables;
  };
}

bool table_name_member(const std::set<Bytes, BytesLess>& names, BytesView name) { return names.contains(name); }

// A snapshot in the byte form that table descriptors carry; identities recorded later are not in
// it.
std::set<Bytes, BytesLess> durable_table_identities(const TableManifestCatalog& catalog) {
  std::set<Bytes, BytesLess> out;
  for (const auto& [identity, object] : catalog.identities) out.insert(bytes_of(identity));
  return out;
}

// True for a state with no tables. A slice the catalog refused makes it false, because its
// identity is missing from the set.
bool branch_tables_all_durable(const BranchState& state, const std::set<Bytes, BytesLess>& durable) {
  bool all = true;
  collect_identities(state.levels, durable, all);
  for (const InheritedLayer& layer : state.inherited) collect_identities(layer.levels, durable, all);
  return all;
}

}  // namespace velmor::storage
