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
std::expected<void, LifecycleError> check_no_recovery_dependent_children(BranchRegistry& registry,
                                                                         const BranchId& branch_id);
// Forks `source` at `fork_version` into `child`. A source with rows at or
// below the fork version in memory is copied (its history up to the fork
// version becomes the child's own level-0 tables); a source whose rows all
// sit in level tables is inherited copy-on-write; a source without rows can
// only be forked at version 0, giving an empty child.
std::expected<ForkOutcome, LifecycleError> fork_branch(BranchRegistry& registry, const BranchId& source,
                                                       const BranchId& child, std::uint64_t generation,
                                                       std::uint64_t fork_version, std::uint64_t retained_floor,
                                                       std::optional<std::uint64_t> created_at);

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

}  // namespace velmor::storage
