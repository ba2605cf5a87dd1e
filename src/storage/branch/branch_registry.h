#pragma once
// BranchRegistry: the runtime's in-memory catalogue of branches. One entry
// per branch id ever created in this open database (deleted branches keep
// theirs), each with its descriptor and a slot holding the branch's state.
//
// The registry has no lock of its own: every call runs under the runtime's
// exclusive access. A write group may check a branch's state out to apply a
// commit outside that section; lookups of that branch then answer
// "checked out". The commit side's descriptor list is kept in step.

#include <cstdint>
#include <map>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "core/saturating.h"
#include "storage/branch/branch_state.h"
#include "storage/branch/commit_branch_registry.h"
#include "storage/branch/table_references.h"
#include "storage/errors/lifecycle_error.h"

namespace velmor::storage {

struct ForkSource {
  BranchId source_branch_id;
  std::uint64_t fork_version = 0;
  friend bool operator==(const ForkSource&, const ForkSource&) = default;
};

struct BranchDescriptor {
  std::optional<ForkSource> fork_source;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t generation = 0;
  BranchId branch_id;
  std::uint64_t epoch = 0;  // change counter of the entry, saturating
  bool deleted = false;

  friend bool operator==(const BranchDescriptor&, const BranchDescriptor&) = default;
};

// Counts one more change of the entry (the epoch saturates).
inline void raise_epoch(BranchDescriptor& d) { d.epoch = saturating_inc(d.epoch); }

struct BranchRegistryEntry {
  BranchDescriptor descriptor;
  std::unique_ptr<BranchState> state;  // empty while checked out, or once deleted
};

struct BranchRegistry {
  std::map<BranchId, BranchRegistryEntry> entries;  // ordered by branch id bytes
  CommitBranchList commit_descriptors;       // insertion order
  std::vector<BranchId> checked_out;
  BranchRuntimeConfig config;
  std::uint64_t runtime_marker = 1;
};

// Read access: not found, deleted and checked-out branches are refused.
struct BranchEntryView {
  const BranchDescriptor* descriptor = nullptr;
  const BranchState* state = nullptr;
};
std::expected<BranchEntryView, LifecycleError> registry_branch_entry(const BranchRegistry& registry,
                                                                     const BranchId& branch_id);
// Write access checked against the expected generation; raises the epoch.
std::expected<BranchState*, LifecycleError> registry_branch_entry_for_generation(BranchRegistry& registry,
                                                                                 const BranchId& branch_id,
                                                                                 std::uint64_t generation);
struct CommitBranchEntry {
  BranchState* state = nullptr;
  CommitBranchList* commit_descriptors = nullptr;
  std::uint64_t generation = 0;
};
// As above, for a commit; an empty slot is "checked out or deleted".
std::expected<CommitBranchEntry, LifecycleError> commit_branch_entry(BranchRegistry& registry,
                                                                     const BranchId& branch_id,
                                                                     std::uint64_t generation);
std::expected<std::unique_ptr<BranchState>, LifecycleError> check_out_branch_state(BranchRegistry& registry,
                                                                                   const BranchId& branch_id,
                                                                                   std::uint64_t generation);
// The offered state is consumed even when the check-in fails.
std::expected<void, LifecycleError> check_in_branch_state(BranchRegistry& registry,
                                                          std::unique_ptr<BranchState> state);
std::expected<BranchDescriptor, LifecycleError> branch_descriptor(const BranchRegistry& registry,
                                                                  const BranchId& branch_id);
bool is_branch_deleted(const BranchRegistry& registry, const BranchId& branch_id);
std::vector<BranchDescriptor> list_branch_descriptors(const BranchRegistry& registry, bool include_deleted);
std::expected<void, LifecycleError> insert_branch_entry(BranchRegistry& registry, BranchDescriptor descriptor,
                                                        std::unique_ptr<BranchState> state);
// Puts a state recovery rebuilt at open into the slot of its live branch,
// in place of the state there. The offered descriptor is the one the state
// was rebuilt for and must still be the entry's, field for field (a
// deleted one never passes): else BranchNotWritable "stale branch
// descriptor", as a lifecycle change between the two would be lost. A
// state of another branch is BranchStateMismatch. Raises the epoch and
// returns the installed state's table references. The offered state is
// consumed even when the install fails.
std::expected<TableReferenceSnapshot, LifecycleError> install_recovered_branch_state(
    BranchRegistry& registry, const BranchDescriptor& descriptor, std::unique_ptr<BranchState> state);

BranchRegistryEntry* find_registry_entry(BranchRegistry& registry, const BranchId& branch_id);
const BranchRegistryEntry* find_registry_entry(const BranchRegistry& registry, const BranchId& branch_id);

}  // namespace velmor::storage
