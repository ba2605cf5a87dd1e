#pragma once
// The leader's pass over one write group, under the runtime lock: every
// member in request order is admitted, entered in its branch and executed
// (its WAL record appended). The first member of each branch leaves its rows
// for later, so a waiting follower can apply them in parallel; a second
// member of the same branch applies the pending rows first and then its own
// at once. A failure that leaves an unresolved durable commit stops the rest
// of the group before their WAL appends. At the end the group's WAL bytes are
// handed to the operating system with one write, and on an "always" runtime
// the sync target of the group's covering sync is captured.
//
// Also the single-member commit a leader without followers uses on a
// "standard" runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "storage/commit/durable_commit_executor.h"
#include "storage/sync/write_group.h"

namespace velmor::storage {

// The rows of one member whose application was put off.
struct DeferredApply {
  std::vector<StorageRow> rows;
  CommitVersion commit_version;
  Timestamp timestamp;
  std::optional<std::uint64_t> instant;
  BranchId branch;
  std::uint64_t generation = 0;
};

struct MemberOutcome {
  MemberCommitResult result;
  std::optional<PressureAssessment> pressure;
};

struct WriteGroupExecution {
  GroupStamp stamp;
  std::vector<MemberOutcome> outcomes;  // one per request, in request order
  std::vector<BranchId> touched;        // branches of members that succeeded, each once
  std::vector<DeferredApply> deferred;
  std::optional<WalSyncTarget> sync_target;
  std::uint64_t in_flight = 0;
  bool aborted = false;
  // Why the group's WAL bytes could not be handed over (the file and the
  // operating system's reason): the source of the members' uncertainty.
  std::optional<WalServiceError> capture_failure;
  // Held from gate entry until the group finishes; empty when the group
  // could not enter the gate (nothing executed).
  std::optional<UnresolvedGateEntry> gate_entry;

  bool executed() const { return gate_entry.has_value(); }
};

WriteGroupExecution execute_write_group(WriteGroupRuntime& runtime, std::vector<QueuedCommit> requests);

// One member's admission; answers the registered branch generation. With
// `gate_entry` the unresolved durable gate is entered (and the entry kept
// there) where the admission would only check it.
std::expected<std::uint64_t, LifecycleError> admit_group_member(WriteGroupRuntime& runtime,
                                                                const CommitRequest& request,
                                                                std::uint64_t expected_generation,
                                                                std::optional<UnresolvedGateEntry>* gate_entry = nullptr);

// Takes the request's rows only once the commit is admitted.
MemberCommitResult commit_single_member(WriteGroupRuntime& runtime, CommitRequest& request,
                                        std::uint64_t expected_generation);

// Records an unresolved commit of the group in the gate, its range widened to
// start at the group's first version. Errors of the recording are dropped:
// the caller reconciles the group either way. Answers whether it was recorded.
bool record_group_unresolved(WriteGroupRuntime& runtime,
                             std::expected<UnresolvedCommitRecord, CommitRuntimeError> record,
                             const std::optional<CommitVersion>& group_first);
// The applied-not-visible record of the group's last stamped member.
bool record_group_applied_not_visible(WriteGroupRuntime& runtime, const GroupStamp& stamp, StaticText reason);

// A failure after a member's WAL append left a commit that may exist: it is
// recorded in the gate so nothing commits over it until replay settles it.
// Answers whether a record was made.
bool record_uncertain_append(WriteGroupRuntime& runtime, const CommitRuntimeError& error,
                             const std::optional<CommitVersion>& group_first);

}  // namespace velmor::storage
