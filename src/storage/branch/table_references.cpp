/*
 * Turns a branch's table lists into sorted reference snapshots, then folds the snapshots of
 * several branches into groups, counts or a release plan. branch_table_references walks the own
 * levels and the inherited layers and hands the list to new_table_reference_snapshot, which sorts
 * it and checks owner and duplicates. Such snapshots feed aggregate_table_reference_snapshots,
 * whose entries build_release_plan takes to decide which identities are still held elsewhere. No
 * state is kept between calls, and failures come back as a BranchRuntimeError in place of a
 * result.
 */
#include "storage/branch/table_references.h"

#include <algorithm>

#include "storage/branch/branch_state.h"

namespace velmor::storage {
namespace {

using B = BranchRuntimeError;

// Returns std::unexpected rather than the bare error so that callers with different success types
// can return it directly.
std::unexpected<BranchRuntimeError> reachability(StaticText reason) {
  return std::unexpected(B{B::InvalidReachability{reason}});
}

// Sort rank, not the enum value: OwnMaterialized has value 3 but rank 1, so a branch's own kinds
// sort together ahead of the inherited ones.
int kind_class(TableReferenceKind kind) {
  switch (kind) {
    case TableReferenceKind::Own: return 0;
    case TableReferenceKind::OwnMaterialized: return 1;
    case TableReferenceKind::Inherited: return 2;
    case TableReferenceKind::InheritedMaterializing: return 3;
  }
  // Reached only by a value outside the enumerators, which then sorts after the known kinds.
  return 4;
}

// Lexicographic over the shared length; when one identity is a prefix of the other the shorter
// sorts first, so 01 02 comes before 01 02 00.
std::strong_ordering compare_identity_bytes(BytesView a, BytesView b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] <=> b[i];
  }
  return a.size() <=> b.size();
}

bool own_kind(TableReferenceKind kind) {
  return kind == TableReferenceKind::Own || kind == TableReferenceKind::OwnMaterialized;
}

}  // namespace

// The first field that differs decides, and identity comes first so that references to one table
// end up next to each other. An absent payload source compares like a default BranchId, which
// keeps the optional out of the ordering.
std::strong_ordering compare_table_references(const TableReference& a, const TableReference& b) {
  if (auto c = compare_identity_bytes(a.identity, b.identity); c != 0) return c;
  if (auto c = kind_class(a.kind) <=> kind_class(b.kind); c != 0) return c;
  if (auto c = a.owner_branch <=> b.owner_branch; c != 0) return c;
  if (auto c = a.source_branch <=> b.source_branch; c != 0) return c;
  if (auto c = a.payload_source.value_or(BranchId()) <=> b.payload_source.value_or(BranchId()); c != 0) return c;
  if (auto c = a.payload_fork_version <=> b.payload_fork_version; c != 0) return c;
  if (auto c = a.payload_layer_index <=> b.payload_layer_index; c != 0) return c;
  if (auto c = a.level <=> b.level; c != 0) return c;
  return a.index <=> b.index;
}

// Takes the references in whatever order they come and owns them from here on. An empty list is
// valid and gives a snapshot with zero counts.
std::expected<TableReferenceSnapshot, BranchRuntimeError> new_table_reference_snapshot(
    const BranchId& owner, std::vector<TableReference> references) {
  // Must run before the loop: the duplicate check there compares direct neighbours only.
  std::stable_sort(references.begin(), references.end(),
                   [](const TableReference& a, const TableReference& b) { return compare_table_references(a, b) < 0; });
  TableReferenceSnapshot snapshot;
  snapshot.owner_branch = owner;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const TableReference& r = references[i];
    if (r.owner_branch != owner) return reachability("snapshot table reference owner branch must match snapshot branch");
    // Compares the whole reference, not just the identity. The same table at two positions is kept
    // as two references, while `identities` holds it once, so own_count plus inherited_count can
    // exceed the size of that set.
    if (i > 0 && references[i - 1] == r) return reachability("snapshot table references must be unique");
    snapshot.identities.insert(r.identity);
    if (own_kind(r.kind)) {
      snapshot.own_count += 1;
    } else {
      snapshot.inherited_count += 1;
    }
  }
  snapshot.references = std::move(references);
  return snapshot;
}

// Builds the reference from the descriptor alone; `level` and `index` are taken as given and not
// checked against a branch state.
std::expected<TableReference, BranchRuntimeError> own_table_reference(const BranchId& owner, BranchLevel level,
                                                                     std::uint64_t index,
                                                                     const TableDescriptor& table) {
  if (table.identity.empty()) return reachability("table reference identity must not be empty");
  TableReference r;
  r.identity = table.identity;
  r.owner_branch = owner;
  r.source_branch = owner;
  r.level = level;
  r.index = index;
  // Source branch stays the owner even for a materialized table; where the data came from is
  // recorded only in the payload fields. Without provenance they keep their defaults, with no
  // payload source.
  if (table.materialized) {
    r.kind = TableReferenceKind::OwnMaterialized;
    r.payload_source = table.materialized->source_branch;
    r.payload_fork_version = table.materialized->fork_version;
  }
  return r;
}

// Stops at the first table or layer it can't reference and drops what it has gathered, so a caller
// never gets a snapshot that omits tables it should hold.
std::expected<TableReferenceSnapshot, BranchRuntimeError> branch_table_references(const BranchState& state) {
  std::vector<TableReference> refs;
  for (std::size_t level = 0; level < state.levels.size(); ++level) {
    for (std::size_t i = 0; i < state.levels[level].size(); ++i) {
      auto r = own_table_reference(state.branch_id, static_cast<BranchLevel>(level), i, state.levels[level][i]);
      if (!r) return std::unexpected(r.error());
      refs.push_back(std::move(*r));
    }
  }
  for (std::size_t l = 0; l < state.inherited.size(); ++l) {
    const InheritedLayer& layer = state.inherited[l];
    // Skipping leaves `l` counting: with layer 0 inactive and layer 1 readable, the tables of the
    // second layer carry payload_layer_index 1, which still indexes state.inherited.
    if (layer.status == InheritedLayerStatus::Inactive) continue;
    // Refused rather than skipped, even when the layer lists no tables: leaving it out would make
    // its tables look unreached by this branch.
    if (layer.status == InheritedLayerStatus::Unavailable) {
      return std::unexpected(B{B::InvalidInheritedLayer{"unavailable inherited layers cannot emit reachability"}});
    }
    for (std::size_t level = 0; level < layer.levels.size(); ++level) {
      for (std::size_t i = 0; i < layer.levels[level].size(); ++i) {
        const TableDescriptor& table = layer.levels[level][i];
        if (table.identity.empty()) return reachability("table reference identity must not be empty");
        // A layer that names the branch itself as source would make its tables both own and
        // inherited. The check sits in the table loop, so it applies once the layer holds a table.
        if (layer.source_branch == state.branch_id) {
          return reachability("inherited table reference source must differ from owner branch");
        }
        TableReference r;
        r.kind = layer.status == InheritedLayerStatus::Materializing ? TableReferenceKind::InheritedMaterializing
                                                                    : TableReferenceKind::Inherited;
        r.identity = table.identity;
        r.owner_branch = state.branch_id;
        r.source_branch = layer.source_branch;
        r.payload_source = layer.source_branch;
        r.payload_fork_version = layer.fork_version;
        r.payload_layer_index = l;
        r.level = static_cast<BranchLevel>(level);
        r.index = i;
        refs.push_back(std::move(r));
      }
    }
  }
  return new_table_reference_snapshot(state.branch_id, std::move(refs));
}

// Groups by identity through an ordered map, which is what sorts the entries. Within an entry,
// references follow the order of the input snapshots.
std::expected<AggregateSnapshot, BranchRuntimeError> aggregate_table_reference_snapshots(
    const std::vector<TableReferenceSnapshot>& snapshots) {
  std::set<BranchId> seen;
  std::map<Bytes, std::vector<TableReference>, BytesLess> grouped;
  AggregateSnapshot out;
  for (const TableReferenceSnapshot& snapshot : snapshots) {
    // A branch given twice would have its references counted twice, so the repeat is an error and
    // not merged.
    if (!seen.insert(snapshot.owner_branch).second) {
      return reachability("aggregate snapshots must contain each branch at most once");
    }
    out.snapshot_count += 1;
    for (const TableReference& r : snapshot.references) {
      grouped[r.identity].push_back(r);
      out.reference_count += 1;
    }
  }
  out.entries.reserve(grouped.size());
  // The map key is const and gets copied, while the reference lists are moved out; `grouped` is
  // not used afterwards.
  for (auto& [identity, refs] : grouped) out.entries.push_back(AggregateSnapshotEntry{identity, std::move(refs)});
  return out;
}

// Counts references, not branches: a snapshot that reaches one identity from two positions adds 2
// to its count.
std::expected<TableReferenceRegistry, BranchRuntimeError> register_table_reference_snapshot(
    const std::vector<TableReferenceSnapshot>& snapshots) {
  TableReferenceRegistry registry;
  for (const TableReferenceSnapshot& snapshot : snapshots) {
    if (!registry.branches.insert(snapshot.owner_branch).second) {
      return reachability("runtime table reference snapshot is already registered");
    }
    for (const TableReference& r : snapshot.references) {
      // Indexing creates the count at zero on first sight, and at the maximum it stays put, since
      // wrapping to 0 would make a heavily shared table look unreferenced.
      std::uint64_t& count = registry.counts[r.identity];
      if (count != UINT64_MAX) count += 1;
    }
  }
  return registry;
}

// `other_branches` must leave out the released branch's own references. Owners inside the entries
// are not checked, so including them would put its tables on the protected list.
std::expected<ReleasePlan, BranchRuntimeError> build_release_plan(
    const BranchId& released, std::vector<TableReference> removed_refs,
    const std::vector<AggregateSnapshotEntry>& other_branches) {
  std::stable_sort(removed_refs.begin(), removed_refs.end(),
                   [](const TableReference& a, const TableReference& b) { return compare_table_references(a, b) < 0; });
  // Collapses several references to one table into a single identity; iterating this set also
  // gives both output lists their sorted, unique order.
  std::set<Bytes, BytesLess> identities;
  for (const TableReference& r : removed_refs) {
    if (r.owner_branch != released) return reachability("release plan removed refs must match released branch");
    identities.insert(r.identity);
  }
  // The keys are views into `other_branches`, which outlives this local map. Each entry overwrites
  // an earlier one with the same identity, so the input needs one entry per identity, as
  // aggregate_table_reference_snapshots produces.
  std::map<BytesView, bool, BytesLess> referenced;
  for (const AggregateSnapshotEntry& entry : other_branches) referenced[entry.identity] = !entry.references.empty();
  ReleasePlan plan;
  plan.branch_id = released;
  for (const Bytes& identity : identities) {
    auto it = referenced.find(BytesView(identity));
    // An entry with an empty reference list protects nothing. With removed identities A and B, and
    // another branch referencing only B, A becomes releasable and B protected.
    if (it != referenced.end() && it->second) {
      plan.protected_tables.push_back(identity);
    } else {
      plan.releasable_tables.push_back(identity);
    }
  }
  plan.removed_refs = std::move(removed_refs);
  return plan;
}

// Consults no other branch, so the caller vouches that the identities are free to go. The plan's
// removed_refs and protected_tables stay empty.
ReleasePlan release_plan_from_pending_release(const BranchId& branch_id, std::vector<Bytes> identities) {
  std::sort(identities.begin(), identities.end(), BytesLess{});
  // std::unique drops only adjacent repeats, hence the sort before it.
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  ReleasePlan plan;
  plan.branch_id = branch_id;
  plan.releasable_tables = std::move(identities);
  return plan;
}

}  // namespace velmor::storage
