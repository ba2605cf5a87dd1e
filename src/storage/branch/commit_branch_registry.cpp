/*
 * Keeps the commit-side life cycle of branches and decides whether a mutating commit may start on
 * one. A descriptor is registered as Active, marked Deleting or Deleted, and can return to Active
 * under a higher generation; it stays in the list throughout. admit_mutating_branch reads that
 * status and generation, then takes the branch's guard from the shared CommitGuardState. The
 * registry functions take no lock themselves.
 */
#include "storage/branch/commit_branch_registry.h"

#include <algorithm>

#include "core/panic.h"

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;

}  // namespace

// The pointer leads into items_, so a later push_back may invalidate it when the vector grows.
// Changing status or generation through it is fine, but a changed branch_id would no longer agree
// with index_.
CommitBranchDescriptor* CommitBranchList::find(const BranchId& branch_id) {
  auto it = index_.find(branch_id);
  return it == index_.end() ? nullptr : &items_[it->second];
}

const CommitBranchDescriptor* CommitBranchList::find(const BranchId& branch_id) const {
  auto it = index_.find(branch_id);
  return it == index_.end() ? nullptr : &items_[it->second];
}

void CommitBranchList::push_back(CommitBranchDescriptor descriptor) {
  // items_.size() before the append is the slot the descriptor is about to take. Positions stay
  // valid because the list grows at the end and has no removal.
  if (!index_.emplace(descriptor.branch_id, items_.size()).second) {
    velmor::panic("a branch is registered for commits at most once");
  }
  items_.push_back(std::move(descriptor));
}

const CommitBranchDescriptor* find_commit_descriptor(const CommitBranchList& registry, const BranchId& branch_id) {
  return registry.find(branch_id);
}

std::expected<CommitBranchDescriptor, CommitRuntimeError> register_branch_descriptor(CommitBranchList& registry,
                                                                                     const BranchId& branch_id,
                                                                                     std::uint64_t generation) {
  // A Deleted descriptor still counts as existing, so a deleted branch comes back through
  // reactivate_branch_descriptor, not through here.
  if (registry.find(branch_id)) return std::unexpected(C{C::BranchAlreadyExists{branch_id}});
  registry.push_back(CommitBranchDescriptor{generation, branch_id, CommitBranchDescriptor::Active});
  return registry.back();
}

std::expected<CommitBranchDescriptor, CommitRuntimeError> mark_branch_deleting(CommitBranchList& registry,
                                                                               const BranchId& branch_id) {
  auto* d = registry.find(branch_id);
  if (!d) return std::unexpected(C{C::BranchNotFound{branch_id}});
  d->status = CommitBranchDescriptor::Deleting;
  return *d;
}

std::expected<CommitBranchDescriptor, CommitRuntimeError> mark_branch_deleted(CommitBranchList& registry,
                                                                              const BranchId& branch_id) {
  auto* d = registry.find(branch_id);
  if (!d) return std::unexpected(C{C::BranchNotFound{branch_id}});
  d->status = CommitBranchDescriptor::Deleted;
  return *d;
}

std::expected<CommitBranchDescriptor, CommitRuntimeError> reactivate_branch_descriptor(CommitBranchList& registry,
                                                                                       const BranchId& branch_id,
                                                                                       std::uint64_t generation) {
  auto* d = registry.find(branch_id);
  if (!d) return std::unexpected(C{C::BranchNotFound{branch_id}});
  if (d->status != CommitBranchDescriptor::Deleted) return std::unexpected(C{C::BranchAlreadyExists{branch_id}});
  // The new generation must be strictly higher, though gaps are allowed: with 4 stored, 5 or 9 is
  // accepted, while 4 is refused with 5 reported as the expected one.
  if (d->generation < generation) {
    d->generation = generation;
    d->status = CommitBranchDescriptor::Active;
    return *d;
  }
  // At the maximum no higher generation exists, and the + 1 below would wrap to 0.
  if (d->generation == UINT64_MAX) return std::unexpected(C{C::BranchGenerationExhausted{branch_id, UINT64_MAX}});
  return std::unexpected(C{C::BranchGenerationMismatch{branch_id, d->generation + 1, generation}});
}

std::vector<BranchId> active_branch_ids(const CommitBranchList& registry) {
  std::vector<BranchId> out;
  for (const auto& d : registry) {
    if (d.status == CommitBranchDescriptor::Active) out.push_back(d.branch_id);
  }
  // Sorting makes the result independent of registration order.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<BranchCommitGuard, CommitRuntimeError> admit_mutating_branch(const CommitBranchList& registry,
                                                                          const CommitGuardStatePtr& state,
                                                                          const BranchId& branch, bool read_only,
                                                                          std::uint64_t expected_generation) {
  if (read_only) return std::unexpected(C{C::InvalidBatch{"mutating branch admission requires mutating batch"}});
  const CommitBranchDescriptor* d = find_commit_descriptor(registry, branch);
  if (!d) return std::unexpected(C{C::BranchNotFound{branch}});
  if (d->status == CommitBranchDescriptor::Deleting) {
    return std::unexpected(C{C::BranchNotWritable{branch, "branch is deleting"}});
  }
  if (d->status == CommitBranchDescriptor::Deleted) {
    return std::unexpected(C{C::BranchNotWritable{branch, "branch is deleted"}});
  }
  // This refuses a caller that still holds the generation from before the branch was deleted and
  // reactivated.
  if (expected_generation != 0 && expected_generation != d->generation) {
    return std::unexpected(C{C::BranchGenerationMismatch{branch, d->generation, expected_generation}});
  }
  // The guard records the registry's generation, so it holds the real one even when the caller
  // passed 0.
  return acquire_branch_commit_guard(state, branch, d->generation);
}

}  // namespace velmor::storage
