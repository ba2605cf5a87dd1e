#pragma once
// CompactingBranches: the branches whose compaction (or materialization)
// builds its outputs with the runtime mutex released.
//
// An exclusive run (`try_begin`) is the branch's only one: a second run
// would plan against levels the first is about to replace. A shared run
// (`try_begin_shared`, the durable compaction) may run beside one other of
// the branch, each building steps over levels the other does not touch: a
// step claims its input and output levels (`claim_levels`, bit l for level
// l) while it is built and installed. A merge of level 0 into level 1 then
// goes on while a step between deeper levels takes seconds, instead of
// level 0 piling up behind it.
//
// Lives in the CacheRuntime (both runtimes compact through it) and is
// changed only under the runtime mutex.

#include <cstdint>
#include <map>

#include "core/branch_id.h"

namespace velmor::storage {

class CompactingBranches {
 public:
  // Shared runs one branch may have at once.
  static constexpr std::uint32_t kSharedRunsPerBranch = 2;

  bool contains(const BranchId& branch) const { return runs_.contains(branch); }
  bool empty() const { return runs_.empty(); }
  // False (and nothing changes) while any run of the branch is marked.
  bool try_begin(const BranchId& branch) { return runs_.try_emplace(branch, Runs{1, true, 0}).second; }
  // False (and nothing changes) while an exclusive run, or as many shared
  // runs as a branch may have, are marked.
  bool try_begin_shared(const BranchId& branch) {
    Runs& runs = runs_[branch];
    if (runs.exclusive || runs.count >= kSharedRunsPerBranch) return false;
    ++runs.count;
    return true;
  }
  // Ends one run of the branch (its claims must be released already).
  void end(const BranchId& branch) {
    auto it = runs_.find(branch);
    if (it == runs_.end()) return;
    if (--it->second.count == 0) runs_.erase(it);
  }
  // How many runs of the branch are marked.
  std::uint32_t run_count(const BranchId& branch) const {
    auto it = runs_.find(branch);
    return it == runs_.end() ? 0 : it->second.count;
  }
  // The levels steps of the branch are being built on.
  std::uint64_t claimed_levels(const BranchId& branch) const {
    auto it = runs_.find(branch);
    return it == runs_.end() ? 0 : it->second.claimed;
  }
  // False (and nothing changes) when another step holds one of `levels`.
  bool claim_levels(const BranchId& branch, std::uint64_t levels) {
    auto it = runs_.find(branch);
    if (it == runs_.end() || (it->second.claimed & levels) != 0) return false;
    it->second.claimed |= levels;
    return true;
  }
  void release_levels(const BranchId& branch, std::uint64_t levels) {
    if (auto it = runs_.find(branch); it != runs_.end()) it->second.claimed &= ~levels;
  }

 private:
  struct Runs {
    std::uint32_t count = 0;
    bool exclusive = false;
    std::uint64_t claimed = 0;
  };
  std::map<BranchId, Runs> runs_;
};

}  // namespace velmor::storage
