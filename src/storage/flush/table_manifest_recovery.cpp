/*
 * Rebuilds a branch's table state from its stored table manifest and classifies the failures met
 * on the way. The restore entry point checks the manifest's layers and identities, opens each
 * owned table and then each inherited one while stepping through the row-split pairs, and hands
 * the result to the install step, which replaces the branch state only once everything has passed.
 * Sequence numbers and published sets in the catalog are updated after that install. Callers can
 * pass a failure to the fault functions, which in lossy mode may record it and let recovery go on
 * without that manifest, and later turn the recorded faults into a health value.
 */
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "core/saturating.h"
#include "storage/flush/table_manifest_recovery.h"

#include <algorithm>
#include <limits>
#include <set>

#include "storage/names/object_layout.h"
#include "storage/read/read_view.h"
#include "storage/branch/branch_facts.h"
#include "storage/branch/branch_owned_table.h"
#include "storage/flush/durable_flush.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/base/byte_io.h"
#include "storage/table/immutable_table.h"
#include "storage/table/mutable_table.h"
#include "storage/table/table_object_range.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using F = StorageFormatError;
using B = BranchRuntimeError;

// The reason text is more than a message: tolerate_table_manifest_failure compares it to pick the
// fault kind, so rewording a reason at a call site can change how that failure is classified.
std::unexpected<LifecycleError> mismatch(StaticText reason) {
  return std::unexpected(L{L::TableManifestRecoveryMismatch{reason, {}}});
}

// Same error with its cause kept: the lower-layer error is moved into a shared one, so the
// caller's `source` is spent after the call when it was passed with std::move.
template <class E>
std::unexpected<LifecycleError> mismatch(StaticText reason, E&& source) {
  return std::unexpected(L{L::TableManifestRecoveryMismatch{reason, share_error(std::forward<E>(source))}});
}

LifecycleError recovery_format_failure(F error) {
  return lifecycle_lower_layer(LowerLayerKind::Format, "table manifest format failed", std::move(error));
}

// Carries a branch runtime error as a lifecycle error with one fixed reason, which is what lets
// lossy recovery record it under the install fault kind instead of returning it.
LifecycleError install_failed(B error) {
  return L{L::TableManifestBranchInstallFailed{"table manifest branch recovery failed", share_error(std::move(error))}};
}

// Two row counts stored for one table. Recovery uses only their sum, which must equal the table's
// row count: 70 and 30 fit a table of 100 rows.
struct RowSplitPair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// Decodes the split pairs from the first extension of the matching kind. Without such an extension
// the list is empty, which later passes only for a manifest that lists no tables, since each
// listed table takes one pair.
std::expected<std::vector<RowSplitPair>, F> read_row_split_extension(const TableManifest& manifest) {
  std::vector<RowSplitPair> pairs;
  for (const TableManifestExtension& ext : manifest.extensions) {
    if (ext.extension_kind != "storage.table_row_split") continue;
    const Bytes& p = ext.extension_payload;
    // Each pair is 16 bytes, two little-endian 64-bit counts, so a 40-byte payload is refused: 40
    // % 16 leaves 8. This check also keeps the reads in the loop below inside the payload.
    if (p.empty() || p.size() % 16 != 0) return std::unexpected(F{F::InvalidLength{"table_row_split_payload"}});
    // 1048576 bytes at 16 bytes a pair allow 65536 pairs, hence the error that names a count.
    if (p.size() > 1048576) return std::unexpected(F{F::InvalidLength{"table_row_split_count"}});
    for (std::size_t at = 0; at < p.size(); at += 16) {
      pairs.push_back(RowSplitPair{get_u64_le(p.data() + at), get_u64_le(p.data() + at + 8)});
    }
    // A second extension of the same kind is not read, so its pairs are never appended to the
    // first one's.
    break;
  }
  return pairs;
}

struct OpenedTable {
  TableDescriptor table;
  std::uint64_t reader_charge = 0;
};

// Opens one listed object, proves it against its manifest entry and turns it into a table owned by
// `branch_id`. `cursor` moves on by one pair per table, so calls must follow the order in which
// the manifest lists its tables. The catalog is touched last, after the other checks have passed.
std::expected<OpenedTable, LifecycleError> open_manifest_entry(const TableReaderServices& readers,
                                                               const BranchId& branch_id, std::uint8_t level,
                                                               const TableManifestEntry& entry,
                                                               const std::vector<RowSplitPair>& pairs,
                                                               std::size_t& cursor, TableManifestCatalog& catalog) {
  auto name = ObjectName::from_text(entry.table_object);
  if (!name) return mismatch("table manifest listed table object failed validation");
  auto meta = readers.backend->object_metadata(*name);
  if (!meta) {
    // Only an absent object becomes a mismatch, which lossy recovery can record as a table object
    // fault. Other backend errors are passed on as a service failure, so a read that merely failed
    // is not reported as a missing table.
    if (meta.error().kind() == BackendErrorKind::NotFound) {
      return mismatch("table manifest listed table object is missing", std::move(meta.error()));
    }
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service,
                                                 "table manifest listed table object read failed",
                                                 std::move(meta.error())));
  }
  // Compared before opening because the range source below is built with the manifest's byte
  // count, not with the size the backend reports.
  if (meta->size_bytes != entry.byte_count) {
    return mismatch("table manifest facts do not match table object", F{F::InvalidValue{"byte_count"}});
  }
  auto reader = read_table_source_range(
      backend_range_source(TableObjectSource{readers.backend, *name, entry.byte_count}), entry.table_identity, false,
      true);
  if (!reader) return mismatch("table manifest listed table object failed validation", std::move(reader.error()));
  if (readers.block_cache) {
    auto attached = attach_table_block_cache(std::move(*reader), readers.block_cache);
    if (!attached) return mismatch("table manifest listed table object failed validation", std::move(attached.error()));
    reader = std::move(attached);
  }
  // This reference points into `*reader`, so it is taken only after the block cache step, which
  // may have replaced the reader.
  const TableObjectFacts& facts = reader->facts;
  // The pairs carry no table name and are matched by position alone. The bounds check comes first
  // because the next line indexes without one.
  if (cursor >= pairs.size()) return mismatch("row-split extension is shorter than the recovered table count");
  const RowSplitPair pair = pairs[cursor++];
  auto invalid = [](StaticText field) { return std::unexpected(recovery_format_failure(F{F::InvalidValue{field}})); };
  // These checks look at the facts on their own before they are compared with the entry. A table
  // needs at least one row and one block, and no more blocks than rows: 3 blocks for 2 rows would
  // leave one empty.
  if (facts.byte_count == 0) return invalid("byte_count");
  if (facts.row_count == 0) return invalid("row_count");
  if (facts.data_block_count == 0 || facts.data_block_count > facts.row_count) return invalid("data_block_count");
  if (facts.commit_min > facts.commit_max) return invalid("commit_range");
  if (entry.timestamp_range && entry.timestamp_range->first > entry.timestamp_range->second) {
    return invalid("timestamp_range");
  }
  // The entry's counts and commit range are what the catalog records further down, so they must
  // agree with the opened object here.
  if (entry.byte_count != facts.byte_count || entry.row_count != facts.row_count ||
      entry.data_block_count != facts.data_block_count || entry.commit_first != facts.commit_min ||
      entry.commit_last != facts.commit_max) {
    return mismatch("table manifest facts do not match table object");
  }
  // The saturating sum keeps two huge counts from wrapping round to a small number that happens to
  // match the row count.
  if (saturating_add(pair.first, pair.second) != facts.row_count) {
    return mismatch("table row-split counts do not match table object");
  }
  // Bounds are built from the manifest's physical keys and the object's own internal keys, then
  // compared with the internal keys the manifest lists. A manifest naming another range than the
  // object holds fails in one of these two steps.
  const Bytes internal_first = facts.key_range.first_key;
  const Bytes internal_last = facts.key_range.last_key;
  auto bounds = new_table_key_bounds(entry.physical_first, entry.physical_last, internal_first, internal_last);
  if (!bounds) return std::unexpected(recovery_format_failure(std::move(bounds.error())));
  if (bounds->internal_first != entry.internal_first || bounds->internal_last != entry.internal_last) {
    return mismatch("table manifest bounds do not match table object");
  }
  TableDescriptor d;
  d.level = level;
  d.identity = bytes_of(entry.table_identity);
  d.first_key = facts.key_range.first_key;
  d.last_key = facts.key_range.last_key;
  d.commit_min = facts.commit_min;
  d.commit_max = facts.commit_max;
  d.timestamp_range = entry.timestamp_range;
  d.row_count = facts.row_count;
  // Only a materialized table carries its source branch and fork version in the descriptor. The
  // full provenance of the entry goes to the catalog in either case.
  if (entry.provenance.kind == TableProvenanceKind::Materialization) {
    d.materialized = MaterializedProvenance{entry.provenance.source_branch_id, entry.provenance.materialization_fork_version};
  }
  // The reader is moved away here, so `facts` must not be read from this point on. That is why the
  // descriptor is filled above and the code below uses `entry`.
  d.source = std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*reader)));
  // A manifest may only list objects whose rows are its branch's: another
  // branch's table would be read, compacted and checkpointed as this one's.
  // The manifest entry is what the durable catalog records for the object
  // (it is entered below): its size and block count bind it too.
  const RecordedTableObject recorded{entry.byte_count, entry.data_block_count};
  auto owned = new_branch_owned_table(branch_id, std::move(d), &recorded);
  if (!owned) return mismatch("table manifest listed table object failed validation", std::move(owned.error()));
  if (auto ok = record_durable_table_identity(
          catalog, entry.table_identity, entry.table_object,
          DurableTableFacts{entry.byte_count, entry.row_count, entry.commit_first, entry.commit_last,
                            entry.data_block_count},
          entry.provenance);
      !ok) {
    return std::unexpected(ok.error());
  }
  OpenedTable out;
  out.table = std::move(*owned);
  return out;
}

}  // namespace

// Stops at the first layer that breaks a rule: a layer cannot come from the branch itself, no
// source may appear twice, fork versions must not rise, and an unavailable layer cannot be
// installed.
std::expected<void, BranchRuntimeError> validate_manifest_inherited_layers(
    const BranchId& branch, const std::vector<TableManifestInheritedLayer>& layers) {
  std::set<BranchId> sources;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const TableManifestInheritedLayer& layer = layers[i];
    if (layer.source_branch_id == branch) {
      return std::unexpected(B{B::InvalidInheritedLayer{"table manifest inherited layer source branch must differ from branch"}});
    }
    if (!sources.insert(layer.source_branch_id).second) {
      return std::unexpected(B{B::InvalidInheritedLayer{"table manifest inherited source branches must be unique"}});
    }
    // Equal neighbours pass. Fork versions 90, 90, 40 are accepted, while 40, 90 is refused at the
    // second layer.
    if (i > 0 && layer.inherited_fork_version > layers[i - 1].inherited_fork_version) {
      return std::unexpected(B{B::InvalidInheritedLayer{"table manifest inherited layers must be nearest-first by fork version"}});
    }
    if (layer.inherited_layer_status == InheritedLayerStatus::Unavailable) {
      return std::unexpected(B{B::InvalidInheritedLayer{"table manifest recovery cannot install unavailable inherited layers"}});
    }
  }
  return {};
}

// One set covers the branch's own levels and those of its inherited layers, so a table listed both
// as owned and as inherited is a duplicate too.
std::expected<void, BranchRuntimeError> check_unique_table_identities(
    const std::vector<TableManifestLevel>& levels, const std::vector<TableManifestInheritedLayer>& layers) {
  // The views point into the caller's manifest entries, which stay alive and unchanged for the
  // whole call, so no identity is copied.
  std::set<std::string_view> identities;
  auto fold = [&](const std::vector<TableManifestLevel>& list) {
    for (const TableManifestLevel& level : list) {
      for (const TableManifestEntry& t : level.tables) {
        if (!identities.insert(t.table_identity).second) return false;
      }
    }
    return true;
  };
  bool unique = fold(levels);
  for (std::size_t i = 0; unique && i < layers.size(); ++i) unique = fold(layers[i].levels);
  if (!unique) {
    return std::unexpected(B{B::InvalidBranchState{"table manifest recovery must not contain duplicate table identities"}});
  }
  return {};
}

// Empty means no rows in the active table, no owned tables, no frozen tables and no inherited
// layers. Recovery installs over such a state only, as it replaces the tables instead of merging
// them.
bool branch_table_state_is_empty(const BranchState& state) {
  return table_source_row_count(state.active) == 0 && owned_table_count(state) == 0 && state.frozen.empty() &&
         state.inherited.empty();
}

// Builds the new state beside the old one and assigns it at the end, so each refusal leaves
// `state` as it was. `restored` is taken by value because its levels and layers are moved into the
// new state.
std::expected<BranchInstallSummary, BranchRuntimeError> recover_branch_from_table_manifest(
    BranchState& state, RestoredTableState restored) {
  if (restored.branch_id != state.branch_id) {
    return std::unexpected(B{B::InvalidBranchState{"table manifest recovery branch id must match branch state"}});
  }
  if (!branch_table_state_is_empty(state)) {
    return std::unexpected(B{B::InvalidBranchState{"table manifest recovery requires an empty branch table state"}});
  }
  TableLevels& levels = restored.levels;
  if (levels.size() > state.config.max_level_count) {
    return std::unexpected(
        B{B::InvalidBranchState{"table manifest recovery level count exceeds branch runtime configuration"}});
  }
  if (restored.inherited_layers.size() > state.config.max_inherited_layers) {
    return std::unexpected(B{B::InvalidInheritedLayer{
        "table manifest recovery inherited layer count exceeds branch runtime configuration"}});
  }
  // Above level 0 the tables must be in ascending, non-overlapping key order.
  for (std::size_t i = 1; i < levels.size(); ++i) {
    for (std::size_t t = 1; t < levels[i].size(); ++t) {
      const auto& prev = levels[i][t - 1];
      const auto& cur = levels[i][t];
      // Missing keys are tested before they are dereferenced. Touching ranges count as overlap: a
      // table ending at the very key where the next begins is refused. Level 0 is left out, as the
      // loop starts at 1.
      if (!prev.last_key || !cur.first_key || *prev.last_key >= *cur.first_key) {
        return std::unexpected(B{B::InvalidBranchState{"compaction output leaves overlapping nonzero-level physical key ranges"}});
      }
    }
  }
  // Covers the owned levels only. Repeats that involve inherited layers are caught by
  // check_unique_table_identities, which the restore calls before it opens a table.
  std::set<Bytes> identities;
  for (const auto& level : levels) {
    for (const auto& t : level) {
      if (!identities.insert(t.identity).second) {
        return std::unexpected(B{B::InvalidBranchState{"table manifest recovery must not contain duplicate table identities"}});
      }
    }
  }
  BranchState next = new_branch_state(state.branch_id, state.config);
  // The fresh state would lose the timeline and the table ordinal of the branch, so both are
  // carried over from the state being replaced.
  next.timeline = state.timeline;
  next.next_table_ordinal = state.next_table_ordinal;
  next.levels = std::move(levels);
  // A manifest without owned tables still gives a state with one, empty, level.
  if (next.levels.empty()) next.levels.edit().emplace_back();
  next.retained_floor = restored.retained_floor;
  next.timeline_coverage = restored.timeline_coverage;
  std::uint64_t live = 0;
  for (const auto& level : next.levels) {
    for (const TableDescriptor& t : level) {
      // The first table sets the value and later ones can only raise it. Tables with highest
      // commits 12 and 30 give 30, and an inherited layer with 25 leaves it there.
      next.max_commit_version = next.max_commit_version ? std::max(*next.max_commit_version, t.commit_max) : t.commit_max;
      if (t.timestamp_range) {
        next.timestamp_min = next.timestamp_min ? std::min(*next.timestamp_min, t.timestamp_range->first)
                                                : t.timestamp_range->first;
        next.timestamp_max = next.timestamp_max ? std::max(*next.timestamp_max, t.timestamp_range->second)
                                                : t.timestamp_range->second;
      }
      live = saturating_add(live, t.row_count);
    }
  }
  // Counts the rows of owned tables only. Inherited layers below widen the commit and timestamp
  // bounds but add nothing here.
  next.row_counters[0] = live;
  // Must run before the layers are moved into `next`. A layer that holds another kind of summary
  // adds no bounds and is still installed.
  for (const InheritedLayer& layer : restored.inherited_layers) {
    const auto* s = std::get_if<InheritedLayerSummary>(&layer.summary);
    if (s == nullptr) continue;
    next.max_commit_version = next.max_commit_version ? std::max(*next.max_commit_version, s->max_commit_version)
                                                      : s->max_commit_version;
    if (s->timestamp_min) {
      next.timestamp_min = next.timestamp_min ? std::min(*next.timestamp_min, *s->timestamp_min) : *s->timestamp_min;
    }
    if (s->timestamp_max) {
      next.timestamp_max = next.timestamp_max ? std::max(*next.timestamp_max, *s->timestamp_max) : *s->timestamp_max;
    }
  }
  next.inherited = std::move(restored.inherited_layers);
  // Last point of refusal: it checks the complete state, inherited layers included, before the
  // assignment replaces the caller's.
  if (auto ok = validate_branch_read_view(next); !ok) return std::unexpected(ok.error());
  state = std::move(next);
  // Filled from `state`, because `next` has been moved from.
  BranchInstallSummary summary;
  summary.max_commit_version = state.max_commit_version;
  summary.timestamp_max = state.timestamp_max;
  summary.branch_id = state.branch_id;
  summary.owned_table_count = owned_table_count(state);
  summary.inherited_layer_count = state.inherited.size();
  for (const InheritedLayer& layer : state.inherited) {
    for (const auto& level : layer.levels) summary.inherited_table_count += level.size();
  }
  return summary;
}

namespace {

// The versions of one physical key never span two tables, so a table of one
// key's history (a counter or a log head rewritten on every commit, kept by
// a retention window) is as large as that history, and its reader too: the
// writer admits such a table whatever its size (artifact_budget.h), and the
// open admits its reader the same way, or the database would never open
// again under the budget it was written with.
bool table_holds_one_key(const TableDescriptor& table) {
  // Compares the physical parts only, so versions of one key written by different commits still
  // match. As rows are sorted, equal keys at both ends mean that the rows between share that key.
  // A table without rows or bounds is not treated as such.
  return table.row_count != 0 && table.first_key && table.last_key &&
         bytes_equal(internal_key_physical_part(*table.first_key), internal_key_physical_part(*table.last_key));
}

}  // namespace

// Owned levels are restored first, then inherited layers, each in manifest order, because the
// row-split pairs are matched in that sequence. `state` changes only in the install call near the
// end. Tables opened before a later failure may already be recorded in `catalog`.
std::expected<TableManifestRecoveryOutcome, LifecycleError> restore_branch_tables_from_manifest(
    BranchState& state, const TableManifest& manifest, const TableReaderServices& readers,
    TableManifestCatalog& catalog, const SharedTableLookup& shared) {
  if (manifest.branch_id != state.branch_id) {
    return std::unexpected(L{L::RecoveryFailed{"table manifest branch id does not match branch state"}});
  }
  // Worked out before a table is opened, so a layout failure ends the restore early. The name is
  // only reported in the outcome.
  auto object = table_manifest_object_name(state.branch_id.to_string());
  if (!object) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Layout, "table manifest object layout failed", std::move(object.error())));
  }
  auto pairs = read_row_split_extension(manifest);
  if (!pairs) return std::unexpected(recovery_format_failure(std::move(pairs.error())));
  // A malformed layer list or a repeated identity is named as such, before
  // the install (or its refusal) looks at the layers.
  if (auto valid = validate_manifest_inherited_layers(manifest.branch_id, manifest.inherited_layers); !valid) {
    return std::unexpected(install_failed(std::move(valid.error())));
  }
  if (auto unique = check_unique_table_identities(manifest.levels, manifest.inherited_layers); !unique) {
    return std::unexpected(install_failed(std::move(unique.error())));
  }
  std::size_t cursor = 0;
  TableLevels levels;
  TableManifestRecoveryOutcome outcome;
  // Opens (or shares) one listed table as a table of `owner`.
  auto take = [&](const BranchId& owner, std::uint8_t level,
                  const TableManifestEntry& entry) -> std::expected<TableDescriptor, LifecycleError> {
    // Only tables of other branches may be shared; the branch's own are opened from their objects.
    // A lookup that finds nothing falls through to opening the object.
    if (owner != manifest.branch_id && shared) {
      if (std::optional<TableDescriptor> found = shared(owner, bytes_of(entry.table_identity))) {
        if (cursor >= pairs->size()) return mismatch("row-split extension is shorter than the recovered table count");
        // The pair is unused for a shared table but must still be consumed, or every later table
        // would be checked against its predecessor's pair.
        ++cursor;
        if (found->row_count != entry.row_count || found->commit_min != entry.commit_first ||
            found->commit_max != entry.commit_last) {
          return mismatch("table manifest facts do not match table object");
        }
        // The level comes from this manifest, since the descriptor that was found may carry a
        // different one. A shared table returns here without a budget check or a reader charge of
        // its own.
        found->level = level;
        return std::move(*found);
      }
    }
    auto opened = open_manifest_entry(readers, owner, level, entry, *pairs, cursor, catalog);
    if (!opened) return std::unexpected(opened.error());
    const auto* source = dynamic_cast<const ImmutableTableSource*>(opened->table.source.get());
    const std::uint64_t resident = source ? table_reader_resident_bytes(source->reader()) : 0;
    if (readers.budget != nullptr) {
      // The single-key flag tells the admission that the table may be large because of one key's
      // history. The charge is noted only after admission, and also when no budget is set.
      if (auto fits = admit_table_reader(*readers.budget, resident, table_holds_one_key(opened->table),
                                         "table manifest recovery reader exceeds storage budget");
          !fits) {
        return std::unexpected(fits.error());
      }
    }
    outcome.reader_charges.emplace_back(opened->table.identity, resident);
    return std::move(opened->table);
  };
  for (const TableManifestLevel& level : manifest.levels) {
    // Levels the manifest skips become empty ones: listing levels 0 and 2 gives three levels, with
    // nothing in level 1.
    if (levels.size() <= level.level) levels.resize(static_cast<std::size_t>(level.level) + 1);
    for (const TableManifestEntry& entry : level.tables) {
      auto table = take(manifest.branch_id, level.level, entry);
      if (!table) return std::unexpected(table.error());
      levels[level.level].push_back(std::move(*table));
    }
  }
  std::vector<InheritedLayer> inherited;
  for (const TableManifestInheritedLayer& stored : manifest.inherited_layers) {
    InheritedLayer layer;
    layer.source_branch = stored.source_branch_id;
    layer.fork_version = stored.inherited_fork_version;
    // A materialization the session did not finish is asked for again.
    layer.status = stored.inherited_layer_status == InheritedLayerStatus::Inactive ? InheritedLayerStatus::Inactive
                                                                                   : InheritedLayerStatus::Active;
    for (const TableManifestLevel& level : stored.levels) {
      if (layer.levels.size() <= level.level) layer.levels.resize(static_cast<std::size_t>(level.level) + 1);
      for (const TableManifestEntry& entry : level.tables) {
        auto table = take(stored.source_branch_id, level.level, entry);
        if (!table) return std::unexpected(table.error());
        layer.levels[level.level].push_back(std::move(*table));
        layer.descriptor_table_count += 1;
      }
    }
    // The child reads no row above the fork version: a table that runs past
    // it is read for the facts of the rows at or below it.
    if (auto checked = validate_inherited_layer_tables(layer); !checked) {
      return std::unexpected(install_failed(std::move(checked.error())));
    }
    auto summary = inherited_layer_summary(layer);
    if (!summary) return std::unexpected(install_failed(std::move(summary.error())));
    layer.summary = *summary;
    inherited.push_back(std::move(layer));
  }
  // Running out of pairs is refused while tables are taken, and this refuses leftovers. Together
  // they require exactly one pair per listed table: 3 owned and 2 inherited tables need 5.
  if (cursor != pairs->size()) return mismatch("row-split extension count does not match recovered table count");
  // Without the extension the floor stays unset and the coverage keeps its default. As with the
  // row splits, only the first extension of the kind counts.
  std::optional<std::uint64_t> retained_floor;
  TimestampFloor coverage;
  for (const TableManifestExtension& ext : manifest.extensions) {
    if (ext.extension_kind != "storage.retained_history") continue;
    auto retained = read_retained_history_payload(ext.extension_payload);
    if (!retained) return std::unexpected(recovery_format_failure(std::move(retained.error())));
    retained_floor = retained->floor;
    coverage = retained->timestamp ? TimestampFloor{2, *retained->timestamp} : TimestampFloor{1, 0};
    break;
  }
  // The next sequence is this one plus one, which would wrap to 0 at the maximum. Checking here
  // refuses the manifest before the branch state is replaced.
  if (manifest.manifest_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(L{L::TableManifestPublicationFailed{"table manifest sequence overflow", {}}});
  }
  auto summary = recover_branch_from_table_manifest(
      state, RestoredTableState{retained_floor, coverage, std::move(levels), std::move(inherited), manifest.branch_id});
  if (!summary) return std::unexpected(install_failed(std::move(summary.error())));
  // The catalog is shared by several branches, so the number only rises. With 9 as the next
  // sequence, a manifest at 5 leaves 9, and one at 12 makes it 13.
  catalog.next_manifest_sequence = std::max(catalog.next_manifest_sequence, manifest.manifest_sequence + 1);
  // Clears the change mark, since the tables entered during the restore came from a manifest that
  // is already stored. The entries below record that manifest as the branch's published one.
  catalog.catalog_changed = false;
  catalog.published_reachable_sets[state.branch_id] = shared_table_manifest_index(manifest);
  catalog.published_sequences[state.branch_id] = manifest.manifest_sequence;
  catalog.recovered_branches.erase(state.branch_id);
  outcome.manifest_sequence = manifest.manifest_sequence;
  outcome.summary = *summary;
  outcome.manifest_object = object->text();
  outcome.total_table_count = summary->owned_table_count;
  return outcome;
}

// Returns success when the failure was recorded and recovery may go on without this manifest.
// Otherwise the caller gets an error: the original one in strict mode or when it has no known
// reason, or the one from recording the fault.
std::expected<void, LifecycleError> tolerate_table_manifest_failure(TableManifestFaults& faults,
                                                                    const BranchId& branch, LifecycleError error) {
  std::optional<StaticText> reason;
  std::uint8_t kind = kManifestFaultKind;
  if (const auto* mismatch = error.get_if<L::TableManifestRecoveryMismatch>()) {
    reason = mismatch->reason;
    const std::string_view text = mismatch->reason.view();
    // Must match the texts given to `mismatch` above, letter for letter. Other mismatches, such as
    // a row-split count that is off, keep the manifest fault kind.
    if (text == "table manifest listed table object is missing" ||
        text == "table manifest facts do not match table object" ||
        text == "table manifest listed table object failed validation") {
      kind = kTableObjectFaultKind;
    }
  } else if (const auto* install = error.get_if<L::TableManifestBranchInstallFailed>()) {
    reason = install->reason;
    kind = kTableInstallFaultKind;
  }
  // `reason` is a copy, so it stays usable whichever way this goes, while the pointers into
  // `error` end with the move.
  if (!faults.lossy || !reason) return std::unexpected(std::move(error));
  // The branch is marked only after its fault has been stored, so a full fault list cannot leave a
  // branch without its manifest and without a record of why.
  if (auto recorded = record_recovery_fault(faults, kind, *reason, branch); !recorded) return recorded;
  faults.without_manifest.insert(branch);
  return {};
}

// Appends one fault. The limit is tested first: with a maximum of 2 the third call fails, and a
// maximum of 0 refuses the first. A fault without a branch stores an empty name and a flag of 0,
// which tells it apart from a named one.
std::expected<void, LifecycleError> record_recovery_fault(TableManifestFaults& faults, std::uint8_t kind,
                                                          StaticText reason, std::optional<BranchId> branch) {
  if (faults.faults.size() >= faults.max_faults) {
    return std::unexpected(L{L::RecoveryFailed{"recovery fault limit exceeded"}});
  }
  if (reason.view().empty()) return std::unexpected(L{L::RecoveryFailed{"recovery fault reason must not be empty"}});
  faults.faults.push_back(RecoveryFault{reason, branch ? branch->to_string() : std::string(), branch ? std::uint8_t{1} : std::uint8_t{0}, kind});
  return {};
}

// Folds the faults into the worst class found. No faults means healthy in both modes; with faults
// present, strict mode is an error and not a degraded result.
std::expected<RecoveryHealth, LifecycleError> recovery_health_from_faults(bool lossy,
                                                                          const std::vector<RecoveryFault>& faults) {
  if (faults.empty()) return RecoveryHealth::healthy();
  if (!lossy) return std::unexpected(L{L::RecoveryFailed{"strict recovery cannot return degraded health"}});
  bool data_lost = false;
  bool quarantine = false;
  for (const RecoveryFault& fault : faults) {
    switch (fault.kind) {
      // Kinds not listed here fall to the default and count as neither data loss nor quarantine,
      // so a new kind that means lost data has to be added to this line.
      case 0: case 4: case 5: case 6: case 7: case 8: case 12: case 13: data_lost = true; break;
      case kQuarantineFaultKind: quarantine = true; break;
      default: break;
    }
  }
  // The class numbers do not rise with severity. Data loss wins and gives 0, then quarantine gives
  // 2, and faults of other kinds alone give 1. A quarantine fault together with one of kind 5
  // therefore gives 0.
  return RecoveryHealth::degraded(data_lost ? 0 : (quarantine ? 2 : 1), faults);
}

// Passes true so that the strict refusal does not apply to faults already recorded. Should the
// conversion still fail, the result falls back to class 0, the one used for data loss.
RecoveryHealth table_manifest_fault_health(const TableManifestFaults& faults) {
  if (faults.faults.empty()) return RecoveryHealth::healthy();
  auto health = recovery_health_from_faults(true, faults.faults);
  return health ? std::move(*health) : RecoveryHealth::degraded(0, faults.faults);
}

}  // namespace velmor::storage
