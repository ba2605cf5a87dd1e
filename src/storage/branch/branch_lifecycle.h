#pragma once
// Branch lifecycle in the registry: the seeded first branch, create (and
// re-create over a deleted entry with a higher generation), clear, delete
// and fork. Each operation checks everything before it changes the registry;
// a failure leaves it as it was. They run under the runtime's exclusive
// access, and clear, delete and fork under the commit quiesce as well, so no
// commit holds the branch meanwhile.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "storage/branch/branch_registry.h"
#include "storage/branch/snapshot_install.h"
#include "storage/branch/table_references.h"
#include "storage/errors/lifecycle_error.h"

namespace velmor::storage {

struct CreateBranchOutcome {
  BranchDescriptor descriptor;
  std::uint64_t entry_count = 0;
};
struct BranchChangeOutcome {
  BranchDescriptor descriptor;
  ReleasePlan release_plan;
};
struct ForkOutcome {
  BranchDescriptor descriptor;
  BranchId source_branch_id;
  std::uint64_t fork_version = 0;
  std::array<std::uint8_t, 16> copy_on_write_token{};
  enum class Way : std::uint8_t { Copy, CopyOnWrite, Empty };
  Way way = Way::Empty;
};

// Builds the registry around its first branch (the prepared state is copied in).
std::expected<BranchRegistry, LifecycleError> create_seeded_branch(const BranchState& state,
                                                                   std::uint64_t generation,
                                                                   std::optional<std::uint64_t> created_at);
std::expected<CreateBranchOutcome, LifecycleError> create_branch(BranchRegistry& registry, const BranchId& branch_id,
                                                                 std::uint64_t generation,
                                                                 std::optional<std::uint64_t> created_at);
std::expected<BranchChangeOutcome, LifecycleError> clear_branch(BranchRegistry& registry, const BranchId& branch_id,
                                                                std::uint64_t expected_generation);
std::expected<BranchChangeOutcome, LifecycleError> delete_branch(BranchRegistry& registry, const BranchId& branch_id,
                                                                 std::uint64_t expected_generation,
                                                                 std::optional<std::uint64_t> deleted_at);
// Builds tables of the source's rows that sit in memory (at or below the
// fork version, under the source's id, sorted): the child's inherited layer
// reads them beside the source's level tables. None lets the fork fall back
// to copying.
using ForkFlushHook = std::function<std::expected<std::vector<TableDescriptor>, LifecycleError>(
    std::vector<KeyedRow> rows, std::uint64_t fork_version)>;

// Forks `source` at `fork_version` into `child`. A source whose rows at or
// below the fork version all sit in level tables is inherited copy-on-write
// (one inherited layer over its level tables); with a flush hook, the rows
// still in memory become tables of that layer too. Otherwise the source's history up to the fork version is
// copied into the child's own level-0 tables, built in `copied_tables` form.
// A source without rows can only be forked at version 0, giving an empty
// child.
std::expected<ForkOutcome, LifecycleError> fork_branch(BranchRegistry& registry, const BranchId& source,
                                                       const BranchId& child, std::uint64_t generation,
                                                       std::uint64_t fork_version, std::uint64_t retained_floor,
                                                       std::optional<std::uint64_t> created_at,
                                                       const ForkFlushHook& flush_hook = {},
                                                       SnapshotTableForm copied_tables = SnapshotTableForm::Object);

// The source's rows in its active and frozen tables at or below the fork
// version, rewritten to `child` (the source itself keeps them as they are),
// sorted by internal key.
std::expected<std::vector<KeyedRow>, BranchRuntimeError> prepare_fork_flush_rows(const BranchState& source,
                                                                                 std::uint64_t fork_version,
                                                                                 const BranchId& child);

// The table of a fork's unsealed slice (rows of the source), held in memory: its identity
// is "fork-<source>-<fork version>-<rows>-<16 hex digits of the slice
// digest>"; none for an empty slice.
std::expected<std::optional<TableDescriptor>, LifecycleError> build_fork_unsealed_slice_table(
    const BranchId& source, const BranchId& child, std::uint64_t fork_version, std::vector<KeyedRow> rows);
// FNV-1a over the first row's internal key, 0x1f, the last row's.
std::uint64_t fork_slice_digest(BytesView first_internal_key, BytesView last_internal_key);

// Every row of the state (all own sources and readable inherited layers,
// the latter rewritten to the state's branch) with commit version <= version,
// sorted by internal key.
std::expected<std::vector<KeyedRow>, BranchRuntimeError> fork_snapshot_of_branch(const BranchState& state,
                                                                                  std::uint64_t version,
                                                                                  const BranchId& child);
// The same without the own level tables `skip_own_table` accepts (a
// checkpoint leaves out the rows already in durable table objects).
std::expected<std::vector<KeyedRow>, BranchRuntimeError> fork_snapshot_of_branch(
    const BranchState& state, std::uint64_t version, const BranchId& child,
    const std::function<bool(const TableDescriptor&)>& skip_own_table);
// The same, giving up once the rows kept cost more than `byte_limit`: no rows
// then, and `counted_bytes` says what the rows kept until then cost. A row
// costs `row_bytes` of it (its internal key and value when not given). A
// checkpoint whose snapshot would pass its cap learns so without holding
// every row first.
struct LimitedForkSnapshot {
  std::optional<std::vector<KeyedRow>> rows;
  std::uint64_t counted_bytes = 0;
};
std::expected<LimitedForkSnapshot, BranchRuntimeError> fork_snapshot_of_branch_within(
    const BranchState& state, std::uint64_t version, const BranchId& child,
    const std::function<bool(const TableDescriptor&)>& skip_own_table, std::uint64_t byte_limit,
    const std::function<std::uint64_t(const StorageRow&)>& row_bytes = {});

}  // namespace velmor::storage
