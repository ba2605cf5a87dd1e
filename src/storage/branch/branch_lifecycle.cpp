/*
 * Creates, clears, deletes and forks branches in a registry, and collects the rows a branch shows
 * at a version. Each operation checks names and generations first, prepares the new state or
 * release plan next, and changes the registry last, so that a refusal leaves the branch entry as
 * it was. The registry's entries and its commit descriptors describe the same branches and must
 * change together. A fork either lets the child read the source's level tables through an
 * inherited layer or copies the visible rows into tables of the child's own; the row collection
 * serves that copy and the flush of rows still in memory.
 */
#include "storage/branch/branch_lifecycle.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "core/panic.h"
#include "core/saturating.h"
#include "storage/base/outside_heap.h"
#include "storage/branch/branch_facts.h"
#include "storage/branch/copy_on_write_fork.h"
#include "storage/branch/snapshot_install.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/keys/byte_order.h"
#include "storage/table/row_rewrite.h"

namespace velmor::storage {

namespace {

using L = LifecycleError;
using B = BranchRuntimeError;

// Upper bound for one copied table, so a fork that copies 10000 rows needs at least three tables.
inline constexpr std::size_t kForkRowsPerTable = 4096;

std::unexpected<LifecycleError> runtime_failed(BranchRuntimeError e) {
  return std::unexpected(lifecycle_error_from_branch_lifecycle_error(std::move(e)));
}

// The five commit-side refusals keep their names; anything else is a lower-layer failure.
LifecycleError from_commit_registry(const CommitRuntimeError& e) {
  using C = CommitRuntimeError;
  if (auto* v = e.get_if<C::BranchAlreadyExists>()) return L{L::BranchAlreadyExists{v->branch_id}};
  if (auto* v = e.get_if<C::BranchNotFound>()) return L{L::BranchNotFound{v->branch_id}};
  if (auto* v = e.get_if<C::BranchNotWritable>()) return L{L::BranchNotWritable{v->branch_id, v->reason}};
  if (auto* v = e.get_if<C::BranchGenerationMismatch>()) {
    return L{L::BranchGenerationMismatch{v->branch_id, v->expected, v->actual}};
  }
  if (auto* v = e.get_if<C::BranchGenerationExhausted>()) return L{L::BranchGenerationExhausted{v->branch_id, v->generation}};
  return lifecycle_lower_layer(LowerLayerKind::CommitRuntime, "branch lifecycle commit registry failed", e);
}

// A state without rows has no commits its timeline could lack, so the index is marked complete
// from the start. Registry configuration is used, so created and cleared branches follow the same
// settings.
std::unique_ptr<BranchState> new_empty_state(const BranchRegistry& registry, const BranchId& id) {
  auto state = std::make_unique<BranchState>(new_branch_state(id, registry.config));
  mark_empty_timeline_index_complete(*state);
  return state;
}

// The common gate of clear and delete. The mismatch error carries the registered generation first
// and the caller's second: an entry at 5 asked for with 4 reports expected 5, actual 4. The
// returned pointer leads into the registry and has a non-null state.
std::expected<BranchRegistryEntry*, LifecycleError> generation_checked(BranchRegistry& registry, const BranchId& id,
                                                                       std::uint64_t generation) {
  BranchRegistryEntry* entry = find_registry_entry(registry, id);
  if (!entry) return std::unexpected(L{L::BranchNotFound{id}});
  if (entry->descriptor.deleted) return std::unexpected(L{L::BranchNotWritable{id, "deleted"}});
  if (entry->descriptor.generation != generation) {
    return std::unexpected(L{L::BranchGenerationMismatch{id, entry->descriptor.generation, generation}});
  }
  // Callers must have quiesced commits first; a missing state on a live branch is a broken
  // precondition, not a refusal to report.
  if (!entry->state) velmor::panic("branch state is in its slot while commits are quiesced");
  return entry;
}

// What the branch's state gives up: its own tables, minus those another
// live branch still reaches (a fork reading them through its layer).
std::expected<ReleasePlan, LifecycleError> plan_branch_release(const BranchRegistry& registry,
                                                               const BranchState& state) {
  auto own = branch_table_references(state);
  if (!own) return runtime_failed(own.error());
  std::vector<TableReference> removed;
  for (const TableReference& r : own->references) {
    // Tables reached through an inherited layer belong to another branch, so they are not
    // candidates for release here.
    if (r.kind == TableReferenceKind::Own || r.kind == TableReferenceKind::OwnMaterialized) removed.push_back(r);
  }
  std::vector<TableReferenceSnapshot> others;
  for (const auto& [id, entry] : registry.entries) {
    // The branch itself is left out, otherwise its own references would keep its tables alive.
    // Deleted branches hold nothing back either.
    if (id == state.branch_id || entry.descriptor.deleted || !entry.state) continue;
    auto refs = branch_table_references(*entry.state);
    if (!refs) return runtime_failed(refs.error());
    others.push_back(std::move(*refs));
  }
  auto aggregate = aggregate_table_reference_snapshots(others);
  if (!aggregate) return runtime_failed(aggregate.error());
  auto plan = build_release_plan(state.branch_id, std::move(removed), aggregate->entries);
  if (!plan) return runtime_failed(plan.error());
  return std::move(*plan);
}

// Sets the state's facts from the rows of its own tables.
// Walks the rows of one table source while `visit` answers true; false
// when it stopped the walk.
template <class F>
std::expected<bool, BranchRuntimeError> walk_table(const TableDescriptor& t, F&& visit) {
  // Three results leave the walk: an error from the cursor or from `visit`, false when `visit`
  // asked to stop, and true after the last row. An empty table gives true without a call to
  // `visit`.
  auto cursor = open_table_cursor(*t.source, std::nullopt);
  if (auto r = cursor->rewind(); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
  while (cursor->valid()) {
    auto more = visit(cursor->row()->row);
    if (!more || !*more) return more;
    if (auto r = cursor->advance(); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
  }
  return true;
}

}  // namespace

std::expected<std::vector<KeyedRow>, BranchRuntimeError> fork_snapshot_of_branch(const BranchState& state,
                                                                                  std::uint64_t version,
                                                                                  const BranchId& child) {
  return fork_snapshot_of_branch(state, version, child, {});
}

std::expected<std::vector<KeyedRow>, BranchRuntimeError> fork_snapshot_of_branch(
    const BranchState& state, std::uint64_t version, const BranchId& child,
    const std::function<bool(const TableDescriptor&)>& skip_own_table) {
  // The largest possible limit cannot be passed, since the byte count saturates at that same
  // value. The row list is therefore present whenever the call succeeds, and the dereference below
  // relies on that.
  auto rows = fork_snapshot_of_branch_within(state, version, child, skip_own_table, UINT64_MAX);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::move(*rows->rows);
}

// Gathers rows of the branch up to `version`, rewritten to `child` and sorted by internal key.
// Every commit version in range is kept, not just the newest for a key. Passing the byte limit is
// not an error: the result then has no row list, just the bytes counted until the walk stopped.
std::expected<LimitedForkSnapshot, BranchRuntimeError> fork_snapshot_of_branch_within(
    const BranchState& state, std::uint64_t version, const BranchId& child,
    const std::function<bool(const TableDescriptor&)>& skip_own_table, std::uint64_t byte_limit,
    const std::function<std::uint64_t(const StorageRow&)>& row_bytes) {
  // Returns before any source is looked at, so version 0 succeeds even when an inherited layer is
  // unavailable.
  if (version == 0) return LimitedForkSnapshot{std::vector<KeyedRow>(), 0};
  std::map<Bytes, KeyedRow, BytesLess> collected;
  std::uint64_t kept_bytes = 0;
  // Keeps one row; false once the rows kept pass the byte limit.
  auto collect = [&](const StorageRow& row, const BranchId& from,
                     std::uint64_t bound) -> std::expected<bool, BranchRuntimeError> {
    // Rows of other branches or newer than the bound are skipped, and true keeps the walk going.
    if (row.key.branch_id != from || row.commit_version > bound) return true;
    // Rewriting comes before the map lookup, so that a row found both in the branch's own tables
    // and in a layer meets itself under one key.
    auto rewritten = rewrite_row_for_branch(row, from, child);
    if (!rewritten) return std::unexpected(rewritten.error());
    KeyedRow keyed = keyed_row(std::move(*rewritten));
    // The map key is copied before the row is moved in, and try_emplace leaves `keyed` intact when
    // the key exists, which the comparison below depends on.
    auto [it, inserted] = collected.try_emplace(keyed.internal_key, std::move(keyed));
    // The same row may turn up in several sources and counts once. Equal keys with different
    // contents mean the sources disagree, and picking either would hide that.
    if (!inserted && !table_row_eq(it->second.row, keyed.row)) {
      return std::unexpected(B{B::InvalidBranchState{"fork snapshot own rows must not contain divergent duplicate internal keys"}});
    }
    if (inserted) {
      // Without a `row_bytes` function the cost is key plus value: a 20-byte internal key with a
      // 100-byte value adds 120.
      const std::uint64_t cost = row_bytes ? row_bytes(it->second.row) : it->first.size() + it->second.row.value.size();
      kept_bytes = saturating_add(kept_bytes, cost);
    }
    // The row that passes the limit is already counted. With a limit of 100, rows costing 60 and
    // 50 stop the walk at 110, while a total of exactly 100 goes on.
    return kept_bytes <= byte_limit;
  };
  // Every source in turn, stopping at the first that passes the limit.
  auto walk_all = [&]() -> std::expected<bool, BranchRuntimeError> {
    for (const auto& r : mutable_table_rows(state.active)) {
      auto more = collect(r.row, state.branch_id, version);
      if (!more || !*more) return more;
    }
    for (const auto& f : state.frozen) {
      for (const auto& r : frozen_table_rows(f)) {
        auto more = collect(r.row, state.branch_id, version);
        if (!more || !*more) return more;
      }
    }
    for (const auto& level : state.levels) {
      for (const auto& t : level) {
        // The skip test applies to the branch's own level tables; rows in memory and in inherited
        // layers are collected regardless.
        if (skip_own_table && skip_own_table(t)) continue;
        auto more = walk_table(t, [&](const StorageRow& row) { return collect(row, state.branch_id, version); });
        if (!more || !*more) return more;
      }
    }
    for (const auto& layer : state.inherited) {
      if (layer.status == InheritedLayerStatus::Inactive) continue;
      // Leaving the layer out would give the child a snapshot with rows silently absent, so the
      // whole snapshot is refused.
      if (layer.status == InheritedLayerStatus::Unavailable) {
        return std::unexpected(B{B::InvalidInheritedLayer{"unavailable inherited layers cannot be snapshotted for fork"}});
      }
      // A layer shows its source as of the fork, so later rows of that source stay hidden. With a
      // layer forked at 7 and a snapshot at 10 the bound is 7; with a snapshot at 5 it is 5.
      const std::uint64_t bound = std::min(layer.fork_version, version);
      for (const auto& level : layer.levels) {
        for (const auto& t : level) {
          auto more = walk_table(t, [&](const StorageRow& row) { return collect(row, layer.source_branch, bound); });
          if (!more || !*more) return more;
        }
      }
    }
    return true;
  };
  auto complete = walk_all();
  if (!complete) return std::unexpected(std::move(complete.error()));
  // An incomplete collection is dropped whole, so a caller never receives a partial list as if it
  // were the snapshot.
  if (!*complete) return LimitedForkSnapshot{std::nullopt, kept_bytes};
  std::vector<KeyedRow> out;
  // A checkpoint takes MiBs of these and lets them go once encoded.
  reserve_outside_heap(out, collected.size());
  // Map order makes the output sorted by internal key, which fork_slice_digest's callers need when
  // they take the first and last row as the range.
  for (auto& [key, row] : collected) out.push_back(std::move(row));
  return LimitedForkSnapshot{std::move(out), kept_bytes};
}

// Builds a fresh registry around one existing state. The branch is first created in the normal
// way, which also registers its commit descriptor, and its empty state is then replaced by a
// clone.
std::expected<BranchRegistry, LifecycleError> create_seeded_branch(const BranchState& state,
                                                                   std::uint64_t generation,
                                                                   std::optional<std::uint64_t> created_at) {
  if (auto r = validate_branch_runtime_config(state.config); !r) return runtime_failed(r.error());
  BranchRegistry registry;
  registry.config = state.config;
  if (auto r = create_branch(registry, state.branch_id, generation, created_at); !r) return std::unexpected(r.error());
  // Cannot be null, because the creation just above succeeded for the same id.
  BranchRegistryEntry* entry = find_registry_entry(registry, state.branch_id);
  entry->state = std::make_unique<BranchState>(clone_branch_state(state));
  return registry;
}

std::expected<CreateBranchOutcome, LifecycleError> create_branch(BranchRegistry& registry, const BranchId& branch_id,
                                                                 std::uint64_t generation,
                                                                 std::optional<std::uint64_t> created_at) {
  BranchRegistryEntry* entry = find_registry_entry(registry, branch_id);
  if (entry && !entry->descriptor.deleted) return std::unexpected(L{L::BranchAlreadyExists{branch_id}});
  // A deleted branch keeps its entry, and its id may be used again with a higher generation. After
  // a deletion at generation 3, a request for 3 is refused with expected 4, while 4 or 9 is
  // accepted.
  if (entry) {
    // Must precede the comparison below, whose error computes the generation plus one and would
    // wrap to 0 at the maximum.
    if (entry->descriptor.generation == UINT64_MAX) {
      return std::unexpected(L{L::BranchGenerationExhausted{branch_id, UINT64_MAX}});
    }
    if (generation <= entry->descriptor.generation) {
      return std::unexpected(L{L::BranchGenerationMismatch{branch_id, entry->descriptor.generation + 1, generation}});
    }
    auto state = new_empty_state(registry, branch_id);
    // The commit side is asked before the entry is touched: if it refuses, the entry still reads
    // as deleted with its old generation.
    if (auto r = reactivate_branch_descriptor(registry.commit_descriptors, branch_id, generation); !r) {
      return std::unexpected(from_commit_registry(r.error()));
    }
    entry->descriptor = BranchDescriptor{std::nullopt, created_at, std::nullopt, generation, branch_id, 1, false};
    entry->state = std::move(state);
    return CreateBranchOutcome{entry->descriptor, registry.entries.size()};
  }
  auto state = new_empty_state(registry, branch_id);
  // Registered before the entry is added, so a refusal leaves no entry without a commit
  // descriptor.
  if (auto r = register_branch_descriptor(registry.commit_descriptors, branch_id, generation); !r) {
    return std::unexpected(from_commit_registry(r.error()));
  }
  BranchDescriptor descriptor{std::nullopt, created_at, std::nullopt, generation, branch_id, 0, false};
  registry.entries.emplace(branch_id, BranchRegistryEntry{descriptor, std::move(state)});
  return CreateBranchOutcome{descriptor, registry.entries.size()};
}

std::expected<BranchChangeOutcome, LifecycleError> clear_branch(BranchRegistry& registry, const BranchId& branch_id,
                                                                std::uint64_t expected_generation) {
  auto entry = generation_checked(registry, branch_id, expected_generation);
  if (!entry) return std::unexpected(entry.error());
  // The plan reads the old state's table references, so it has to be made before that state is
  // replaced.
  auto plan = plan_branch_release(registry, *(*entry)->state);
  if (!plan) return std::unexpected(plan.error());
  (*entry)->state = new_empty_state(registry, branch_id);
  // The generation stays as it was across a clear; the raised epoch is what marks the change in
  // the descriptor.
  raise_epoch((*entry)->descriptor);
  return BranchChangeOutcome{(*entry)->descriptor, std::move(*plan)};
}

std::expected<BranchChangeOutcome, LifecycleError> delete_branch(BranchRegistry& registry, const BranchId& branch_id,
                                                                 std::uint64_t expected_generation,
                                                                 std::optional<std::uint64_t> deleted_at) {
  auto entry = generation_checked(registry, branch_id, expected_generation);
  if (!entry) return std::unexpected(entry.error());
  // Planned while the state still exists; the reset further down drops the references it is made
  // from.
  auto plan = plan_branch_release(registry, *(*entry)->state);
  if (!plan) return std::unexpected(plan.error());
  // Only a missing descriptor refuses either mark, so once the first is in
  // the second cannot fail halfway.
  if (auto r = mark_branch_deleting(registry.commit_descriptors, branch_id); !r) {
    return std::unexpected(from_commit_registry(r.error()));
  }
  if (auto r = mark_branch_deleted(registry.commit_descriptors, branch_id); !r) {
    velmor::panic("a descriptor just marked deleting is still registered");
  }
  // The entry remains in the registry as deleted, because create_branch and fork_branch compare a
  // new generation with the one kept here.
  BranchDescriptor& d = (*entry)->descriptor;
  d.deleted_at = deleted_at;
  d.deleted = true;
  raise_epoch(d);
  (*entry)->state.reset();
  return BranchChangeOutcome{d, std::move(*plan)};
}

std::expected<std::vector<KeyedRow>, BranchRuntimeError> prepare_fork_flush_rows(const BranchState& source,
                                                                                 std::uint64_t fork_version,
                                                                                 const BranchId& child) {
  // Works on a clone stripped of level tables and layers, so the ordinary snapshot walk sees just
  // the active and frozen tables. The source itself is not altered.
  BranchState memory_only = clone_branch_state(source);
  memory_only.levels = TableLevels{};
  memory_only.inherited.clear();
  return fork_snapshot_of_branch(memory_only, fork_version, child);
}

// FNV-1a over the first and last key of a slice. The digest becomes part of a table identity, so
// changing the constants, the order of xor and multiply, or the separator changes the names
// produced for the same rows.
std::uint64_t fork_slice_digest(BytesView first_internal_key, BytesView last_internal_key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (std::uint8_t b : first_internal_key) mix(b);
  // Marks where the first key ends, so that the pairs "ab", "c" and "a", "bc" feed different byte
  // sequences.
  mix(0x1f);
  for (std::uint8_t b : last_internal_key) mix(b);
  return h;
}

// Rows must come sorted by internal key, since the first and last stand for the range. The
// identity follows from source, fork version, row count and digest, so repeating the call with the
// same rows gives the same name. No rows means no table, which is a success.
std::expected<std::optional<TableDescriptor>, LifecycleError> build_fork_unsealed_slice_table(
    const BranchId& source, const BranchId& /*child*/, std::uint64_t fork_version, std::vector<KeyedRow> rows) {
  if (rows.empty()) return std::optional<TableDescriptor>{};
  // Sixteen hex digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fork_slice_digest(rows.front().internal_key, rows.back().internal_key)));
  const std::string identity = "fork-" + source.to_string() + "-" + std::to_string(fork_version) + "-" +
                               std::to_string(rows.size()) + "-" + hex;
  return std::optional<TableDescriptor>(memory_table_descriptor(0, bytes_of(identity), source, std::move(rows)));
}

// Chooses between three ways: an empty child for a source without commits, an inherited layer
// where the source's level tables can serve the child, and a row copy otherwise. The child reaches
// the registry at the very end, so earlier refusals add no entry.
std::expected<ForkOutcome, LifecycleError> fork_branch(BranchRegistry& registry, const BranchId& source,
                                                       const BranchId& child, std::uint64_t generation,
                                                       std::uint64_t fork_version, std::uint64_t retained_floor,
                                                       std::optional<std::uint64_t> created_at,
                                                       const ForkFlushHook& flush_hook,
                                                       SnapshotTableForm copied_tables) {
  // The same generation rules as in create_branch, checked up front so that a doomed fork neither
  // copies rows nor calls the flush hook.
  if (const BranchRegistryEntry* existing = find_registry_entry(registry, child)) {
    if (!existing->descriptor.deleted) return std::unexpected(L{L::BranchAlreadyExists{child}});
    if (existing->descriptor.generation == UINT64_MAX) {
      return std::unexpected(L{L::BranchGenerationExhausted{child, UINT64_MAX}});
    }
    if (generation <= existing->descriptor.generation) {
      return std::unexpected(L{L::BranchGenerationMismatch{child, existing->descriptor.generation + 1, generation}});
    }
  }
  // The floor itself is still readable: with a floor of 5, a fork at 5 goes on and one at 4 is
  // refused.
  if (fork_version < retained_floor) {
    return std::unexpected(L{L::BranchHistoryUnavailable{source, "requested fork version is below retained history"}});
  }
  auto entry = registry_branch_entry(registry, source);
  if (!entry) return std::unexpected(entry.error());
  const BranchState& src = *entry->state;
  auto facts = branch_facts(src);
  if (!facts) return runtime_failed(facts.error());

  ForkOutcome outcome;
  outcome.source_branch_id = source;
  outcome.fork_version = fork_version;
  std::unique_ptr<BranchState> child_state;
  if (facts->max_commit_version) {
    if (fork_version > *facts->max_commit_version) {
      return std::unexpected(
          L{L::BranchHistoryUnavailable{source, "requested fork version is newer than visible branch version"}});
    }
    // Rows in memory matter just when the fork can see them. With a fork at 10, an active row of
    // version 11 does not count, one of version 10 does.
    bool unflushed = false;
    for (const auto& r : mutable_table_rows(src.active)) unflushed = unflushed || r.row.commit_version <= fork_version;
    for (const auto& f : src.frozen) {
      if (f.facts.commit_min && *f.facts.commit_min <= fork_version) unflushed = true;
    }
    // A source that has layers itself is not chained to; its forks copy rows, so a child's layer
    // does not depend on a further layer behind it.
    const bool chainable = src.inherited.empty() && source != child;
    // The rows still in memory at the fork, kept under the source's id:
    // the hook makes them a table the child's layer reads beside the
    // source's level tables.
    std::vector<TableDescriptor> slice_tables;
    if (flush_hook && unflushed && chainable) {
      auto rows = prepare_fork_flush_rows(src, fork_version, source);
      if (!rows) return runtime_failed(rows.error());
      auto built = flush_hook(std::move(*rows), fork_version);
      if (!built) return std::unexpected(built.error());
      slice_tables = std::move(*built);
    }
    // The hook's tables now stand in for the rows in memory. If it returned none, `unflushed`
    // stays set and the fork falls back to copying.
    if (!slice_tables.empty()) unflushed = false;
    // The flushed tables are added to a clone, so the source's own level list stays as it is.
    BranchState view = clone_branch_state(src);
    for (TableDescriptor& table : slice_tables) {
      // The layer reads its tables under the source's id, so a table of another branch, of another
      // level or without rows is refused.
      if (table.source_branch != source || table.level != 0 || table.row_count == 0) {
        return runtime_failed(B{B::InvalidBranchState{"fork flush tables must be level-0 tables of the source"}});
      }
      if (view.levels.empty()) view.levels.edit().resize(1);
      auto& level0 = view.levels.edit()[0];
      level0.insert(level0.begin(), std::move(table));
    }
    // Sharing needs at least one level table holding something at or below the fork version.
    // Tables starting at version 8 give a fork at 6 nothing to read, so that fork is copied.
    bool level_row = false;
    for (const auto& level : view.levels) {
      for (const auto& t : level) level_row = level_row || (t.row_count > 0 && t.commit_min <= fork_version);
    }
    const bool inheritable = chainable && level_row;
    if (unflushed || !inheritable) {
      auto snapshot = fork_snapshot_of_branch(src, fork_version, child);
      if (!snapshot) return runtime_failed(snapshot.error());
      child_state = std::make_unique<BranchState>(new_branch_state(child, registry.config));
      // A snapshot can be empty, for example at fork version 0; the child then keeps the new state
      // made above.
      if (!snapshot->empty()) {
        // The copied rows become the child's own level-0 tables, named by
        // their content under a prefix that names the child, its generation
        // and the fork version.
        SnapshotInstallRequest request;
        // The install starts from an empty set, so the child's state has to be created by it.
        request.create_missing_branches = true;
        request.branch_config = registry.config;
        request.table_identity_prefix = "branch-lifecycle-fork-at-" + child.to_string() + "-" +
                                        std::to_string(generation) + "-" + std::to_string(fork_version);
        request.max_rows_per_output_table = kForkRowsPerTable;
        request.table_form = copied_tables;
        SnapshotBranchGroup group{child, {}};
        group.rows.reserve(snapshot->size());
        for (KeyedRow& row : *snapshot) group.rows.push_back(std::move(row.row));
        request.groups.push_back(std::move(group));
        BranchStateSet installed;
        auto summary = install_snapshot_branch_states(installed, std::move(request));
        if (!summary) return runtime_failed(summary.error());
        if (installed.size() != 1) velmor::panic("fork snapshot install must yield exactly the child's state");
        child_state = std::make_unique<BranchState>(std::move(installed.front()));
      }
      outcome.way = ForkOutcome::Way::Copy;
    } else {
      // Built from `view` and not `src`, otherwise the rows the hook flushed would be missing from
      // the child.
      auto fork = build_copy_on_write_fork(view, child, fork_version);
      if (!fork) return runtime_failed(fork.error());
      child_state = std::make_unique<BranchState>(std::move(fork->child));
      std::copy(source.bytes().begin(), source.bytes().end(), outcome.copy_on_write_token.begin());
      outcome.way = ForkOutcome::Way::CopyOnWrite;
    }
    // Copied and sharing children alike receive the source's timeline up to the fork version,
    // without the entries of later commits.
    if (auto entries = timeline_index_entries_through(*src.timeline, fork_version)) {
      timeline_index_merge(*child_state->timeline, *entries);
    }
    child_state->timeline_coverage = TimestampFloor{1, 0};
  } else {
    // Without commits in the source, 0 is the one version that can be forked.
    if (fork_version != 0) {
      return std::unexpected(L{L::BranchHistoryUnavailable{source, "source branch has no retained rows"}});
    }
    child_state = std::make_unique<BranchState>(new_branch_state(child, registry.config));
    mark_empty_timeline_index_complete(*child_state);
    outcome.way = ForkOutcome::Way::Empty;
  }
  BranchDescriptor descriptor{ForkSource{source, fork_version}, created_at, std::nullopt, generation, child, 0, false};
  // Comes last, once the child's state is finished; the state's ownership passes to the registry
  // here.
  if (auto r = insert_branch_entry(registry, descriptor, std::move(child_state)); !r) return std::unexpected(r.error());
  outcome.descriptor = descriptor;
  return outcome;
}

}  // namespace velmor::storage
