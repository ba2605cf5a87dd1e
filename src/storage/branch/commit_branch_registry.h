#pragma once
// The commit side's list of branch descriptors (generation, id, status) and
// the admission of one mutating commit on one branch.

#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/commit_guard.h"
#include "storage/errors/commit_runtime_error.h"

namespace velmor::storage {

struct CommitBranchDescriptor {
  enum Status : std::uint8_t { Active = 0, Deleting = 1, Deleted = 2 };
  std::uint64_t generation = 0;
  BranchId branch_id;
  std::uint8_t status = Active;

  friend bool operator==(const CommitBranchDescriptor&, const CommitBranchDescriptor&) = default;
};

// Registration order, at most one descriptor per branch id.
// The descriptors in the order their branches were registered, indexed by
// branch id: every commit looks its branch up, and that must not cost more
// as the database gains branches. A descriptor's branch id never changes
// once it is in the list.
class CommitBranchList {
 public:
  using iterator = std::vector<CommitBranchDescriptor>::iterator;
  using const_iterator = std::vector<CommitBranchDescriptor>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const CommitBranchDescriptor& back() const { return items_.back(); }

  CommitBranchDescriptor* find(const BranchId& branch_id);
  const CommitBranchDescriptor* find(const BranchId& branch_id) const;
  // Appends a descriptor whose branch is not in the list yet (a second one
  // for a branch is an invariant violation).
  void push_back(CommitBranchDescriptor descriptor);

 private:
  std::vector<CommitBranchDescriptor> items_;
  std::unordered_map<BranchId, std::size_t> index_;
};

std::expected<CommitBranchDescriptor, CommitRuntimeError> register_branch_descriptor(CommitBranchList& registry,
                                                                                     const BranchId& branch_id,
                                                                                     std::uint64_t generation);
std::expected<CommitBranchDescriptor, CommitRuntimeError> mark_branch_deleting(CommitBranchList& registry,
                                                                               const BranchId& branch_id);
std::expected<CommitBranchDescriptor, CommitRuntimeError> mark_branch_deleted(CommitBranchList& registry,
                                                                              const BranchId& branch_id);
std::expected<CommitBranchDescriptor, CommitRuntimeError> reactivate_branch_descriptor(CommitBranchList& registry,
                                                                                       const BranchId& branch_id,
                                                                                       std::uint64_t generation);
// Ids of the active descriptors in ascending byte order.
std::vector<BranchId> active_branch_ids(const CommitBranchList& registry);
const CommitBranchDescriptor* find_commit_descriptor(const CommitBranchList& registry, const BranchId& branch_id);

// Admits one mutating commit: the branch must be registered and active, the
// expected generation (0: none) must match, and the branch guard must be free.
std::expected<BranchCommitGuard, CommitRuntimeError> admit_mutating_branch(const CommitBranchList& registry,
                                                                          const CommitGuardStatePtr& state,
                                                                          const BranchId& branch, bool read_only,
                                                                          std::uint64_t expected_generation);

}  // namespace velmor::storage
