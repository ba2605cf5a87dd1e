#pragma once
// A durable commit whose WAL append succeeded but whose rows the branch state
// refused is in the log and not in the branch. The commit path records it in
// the unresolved durable gate; from then on every commit and the clean close
// are refused until the next open replays the logged commit.

#include <expected>
#include <optional>

#include "storage/commit/commit_progress.h"
#include "storage/commit/unresolved_gate.h"
#include "storage/ids/commit_version.h"

namespace velmor::storage {

inline constexpr StaticText kDurableRowsRejectedReason{"branch state rejected durable commit rows after WAL append"};

// How the commit was admitted: by itself through the gate, or as a member of
// a write group that entered the gate once for all its members.
struct DurableCommitAdmission {
  bool write_group_member = false;
  // Member only: the version of the group's first member that reached its
  // visibility step, when one did. The unresolved range then starts there.
  std::optional<CommitVersion> first_pending_version;
};

// Records `record` (built by unresolved_durable_not_applied) in `gate`.
// A member with a pending version before it widens range_start to it and
// revalidates before recording. Every failure leaves the gate unchanged.
std::expected<void, CommitRuntimeError> record_unresolved_durable_commit_after_append(
    const DurableCommitAdmission& admission, UnresolvedDurableGate& gate, UnresolvedCommitRecord record);

}  // namespace velmor::storage
