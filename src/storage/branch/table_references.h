#pragma once
// Table references: which table identities a branch reaches (its own level
// tables and the tables of the layers it inherits), and what follows from
// the references of several branches: an aggregate grouped by identity, a
// per-identity reference count, and the release plan of a cleared or deleted
// branch (which of its tables no other branch reaches any more).
//
// Everything here is pure: it reads branch states and reference lists, locks
// nothing and changes nothing; a failure leaves no partial result.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/keys/byte_order.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

struct BranchState;

enum class TableReferenceKind : std::uint8_t {
  Own = 0,                     // a table the branch wrote itself
  Inherited = 1,               // a table of a readable inherited layer
  InheritedMaterializing = 2,  // a table of a layer chosen for materialization
  OwnMaterialized = 3,         // a table the branch built from an inherited layer
};

struct TableReference {
  TableReferenceKind kind = TableReferenceKind::Own;
  Bytes identity;
  BranchId owner_branch;
  BranchId source_branch;  // the owner for own tables, the layer's source for inherited ones
  // Kinds 1, 2: the layer's source, fork version and index; kind 3: the
  // provenance's source and fork version (layer index 0); kind 0: none.
  std::optional<BranchId> payload_source;
  std::uint64_t payload_fork_version = 0;
  std::uint64_t payload_layer_index = 0;
  BranchLevel level = 0;
  std::uint64_t index = 0;  // position in the level list (own) or the layer's level list

  friend bool operator==(const TableReference&, const TableReference&) = default;
};

// Identity bytes, kind class (0, 3, 1, 2), owner, source, payload source,
// payload fork version, payload layer index, level, index.
std::strong_ordering compare_table_references(const TableReference& a, const TableReference& b);

// One branch's references, sorted and unique.
struct TableReferenceSnapshot {
  BranchId owner_branch;
  std::vector<TableReference> references;
  std::uint64_t own_count = 0;        // kinds 0 and 3
  std::uint64_t inherited_count = 0;  // kinds 1 and 2
  std::set<Bytes, BytesLess> identities;
};

// InvalidReachability "snapshot table reference owner branch must match
// snapshot branch" / "snapshot table references must be unique".
std::expected<TableReferenceSnapshot, BranchRuntimeError> new_table_reference_snapshot(
    const BranchId& owner, std::vector<TableReference> references);

// The reference of one own level table (kind 3 when materialized, else 0).
std::expected<TableReference, BranchRuntimeError> own_table_reference(const BranchId& owner, BranchLevel level,
                                                                     std::uint64_t index,
                                                                     const TableDescriptor& table);

// Own tables level by level, then every inherited layer that is not
// materialized (status 2 skipped, status 3 refused; the layer index counts
// every layer).
std::expected<TableReferenceSnapshot, BranchRuntimeError> branch_table_references(const BranchState& state);

struct AggregateSnapshotEntry {
  Bytes identity;
  std::vector<TableReference> references;  // input order
};
struct AggregateSnapshot {
  std::vector<AggregateSnapshotEntry> entries;  // sorted by identity
  std::uint64_t snapshot_count = 0;
  std::uint64_t reference_count = 0;
};
// "aggregate snapshots must contain each branch at most once".
std::expected<AggregateSnapshot, BranchRuntimeError> aggregate_table_reference_snapshots(
    const std::vector<TableReferenceSnapshot>& snapshots);

struct TableReferenceRegistry {
  std::set<BranchId> branches;
  std::map<Bytes, std::uint64_t, BytesLess> counts;  // saturating
};
// "runtime table reference snapshot is already registered".
std::expected<TableReferenceRegistry, BranchRuntimeError> register_table_reference_snapshot(
    const std::vector<TableReferenceSnapshot>& snapshots);

// What a cleared or deleted branch gives up. Every identity of `removed_refs`
// is in exactly one of the two lists.
struct ReleasePlan {
  BranchId branch_id;
  std::vector<TableReference> removed_refs;  // sorted
  std::vector<Bytes> releasable_tables;      // no other branch reaches them; sorted, unique
  std::vector<Bytes> protected_tables;       // another branch still reaches them; sorted, unique
};

// "release plan removed refs must match released branch".
std::expected<ReleasePlan, BranchRuntimeError> build_release_plan(
    const BranchId& released, std::vector<TableReference> removed_refs,
    const std::vector<AggregateSnapshotEntry>& other_branches);

// A release recorded earlier (at open): all its identities are releasable.
ReleasePlan release_plan_from_pending_release(const BranchId& branch_id, std::vector<Bytes> identities);

}  // namespace velmor::storage
