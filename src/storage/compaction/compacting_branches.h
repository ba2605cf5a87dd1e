#pragma once
// CompactingBranches: the branches whose compaction (or materialization)
// builds its outputs with the runtime mutex released. A second run of such
// a branch does nothing meanwhile: it would plan against levels the first
// is about to replace.
//
// Lives in the CacheRuntime (both runtimes compact through it) and is
// changed only under the runtime mutex.

#include <set>

#include "core/branch_id.h"

namespace velmor::storage {

class CompactingBranches {
 public:
  bool contains(const BranchId& branch) const { return branches_.contains(branch); }
  bool empty() const { return branches_.empty(); }
  // False (and nothing changes) while a run of the branch is marked.
  bool try_begin(const BranchId& branch) { return branches_.insert(branch).second; }
  void end(const BranchId& branch) { branches_.erase(branch); }

 private:
  std::set<BranchId> branches_;
};

}  // namespace velmor::storage
