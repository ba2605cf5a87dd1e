#pragma once
// Branch operations in storage: create, describe, list, the three forks,
// clear and delete, through one entry. Each kind checks its request, gathers
// what it needs from the branch history, and makes its change under the
// runtime mutex, held only for the runtime's call; the runtime checks again
// there, so a stale check can only produce the runtime's refusal.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "storage/api/storage_runtime.h"

namespace velmor::storage {

enum class BranchOperationKind : std::uint8_t {
  Create = 0,
  Describe = 1,
  List = 2,
  ForkFromHead = 3,
  ForkAtVersion = 4,
  ForkAtTimestamp = 5,
  Clear = 6,
  Delete = 7,
};

struct BranchOperationRequest {
  // Create and forks: the new branch's generation (default 1); Clear and
  // Delete: the generation the caller expects (absent: no expectation).
  std::optional<std::uint64_t> generation;
  BranchOperationKind kind = BranchOperationKind::Describe;
  CommitVersion version;      // ForkAtVersion
  Timestamp timestamp;        // ForkAtTimestamp
  BranchId source_branch_id;  // forks
  BranchId branch_id;         // the branch operated on; for forks the new one
};

enum class BranchOperationResult : std::uint8_t {
  Created = 0,
  Listed = 1,
  Described = 2,
  Forked = 3,
  Cleared = 4,
  Deleted = 5,
};

struct BranchOperationOutcome {
  std::optional<std::uint64_t> previous_generation;
  std::optional<std::uint64_t> generation;
  std::optional<CommitVersion> fork_version;
  std::optional<Timestamp> fork_timestamp;
  std::optional<std::array<std::uint64_t, 3>> release_counts;
  std::vector<BranchDescriptor> descriptors;
  bool forked = false;
  BranchOperationResult outcome = BranchOperationResult::Described;
};

std::expected<BranchOperationOutcome, StorageApiError> branch_operation(const StorageRuntime& runtime,
                                                                        const BranchOperationRequest& request);

}  // namespace velmor::storage
