#pragma once
// BranchHeldBytes: what each live branch's in-memory tables held when last
// measured, and their sum, kept as figures change: a commit measures its
// own branch again and not every branch, so its cost does not grow with the
// number of branches. The sum saturates; a branch holding nothing has no
// entry.
//
// Lives in the CacheRuntime and is changed only under the runtime mutex.

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "core/branch_id.h"
#include "core/saturating.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

class BranchHeldBytes {
 public:
  // Forgets every figure before a full measure.
  void clear() {
    by_branch_.clear();
    total_ = 0;
  }
  // The branch's new figure (0 drops it).
  void set(const BranchId& branch, std::uint64_t bytes) {
    auto it = by_branch_.find(branch);
    const std::uint64_t before = it == by_branch_.end() ? 0 : it->second;
    total_ -= std::min(before, total_);
    total_ = saturating_add(total_, bytes);
    if (bytes == 0) {
      if (it != by_branch_.end()) by_branch_.erase(it);
    } else if (it == by_branch_.end()) {
      by_branch_.emplace(branch, bytes);
    } else {
      it->second = bytes;
    }
  }
  std::uint64_t total() const { return total_; }

 private:
  std::unordered_map<BranchId, std::uint64_t> by_branch_;
  std::uint64_t total_ = 0;
};

}  // namespace velmor::storage
