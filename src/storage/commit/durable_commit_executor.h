#pragma once
// The durable runtime's commit of one prepared request on one branch: checks,
// gate entry and branch guard, compare facts, commit stamp, rows and budget,
// the WAL append, row application, timeline index and visibility. A write
// group calls it once per member (group mode: the group entered the gate for
// all its members and publishes visibility itself); the single-commit path
// calls it outside a group.
//
// What a failure leaves behind: before the stamp nothing; from the stamp on
// the commit version is consumed (a gap); after the WAL append the commit may
// exist, and the gate records it when the rows or the visibility could not
// follow, so every later commit is refused until replay settles it.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "storage/branch/branch_state.h"
#include "storage/commit/cache_commit_executor.h"
#include "storage/branch/commit_branch_registry.h"
#include "storage/branch/commit_guard.h"
#include "storage/commit/commit_limits.h"
#include "storage/commit/commit_progress.h"
#include "storage/commit/commit_request.h"
#include "storage/commit/commit_stamp.h"
#include "storage/commit/durable_wal_port.h"
#include "storage/commit/unresolved_gate.h"
#include "storage/errors/commit_runtime_error.h"

namespace velmor::storage {

// The stamp of one group member: its branch, version and timestamp.
struct GroupMemberStamp {
  BranchId branch;
  CommitVersion commit_version;
  Timestamp timestamp;
};

// What the members of one write group have stamped so far. Absent (no
// member stamped) while `last` is absent.
struct GroupStamp {
  std::optional<CommitVersion> first_version;
  std::optional<GroupMemberStamp> last;
  CommitVersion last_version;        // starts at the group's starting visible version
  Durability durability = Durability::Uncertain;  // read only once a member is stamped

  bool present() const { return last.has_value(); }
};

struct DurableCommitContext {
  const CommitLimits& limits;
  const CommitBranchList& commit_branches;
  const CommitGuardStatePtr& guards;
  CommitStampState& stamps;
  BranchState& branch_state;
  CommitVersion& visible_version;
  DurableWalPort& wal;
  UnresolvedDurableGate& gate;
  CommitRowsBudgetCheck budget_check;  // may be empty
  // Outside group mode: the caller entered the gate already (at admission)
  // and holds the entry through the commit, so the executor does not enter it
  // again.
  bool gate_entered = false;
};

// `group_stamp` set: group mode. `rows_out` set: the rows are appended to the
// WAL and handed back instead of applied (the caller applies them and records
// the timeline entry). `version_floor` is read only outside group mode. The
// request's rows are taken over; it is checked where it is, without a copy.
std::expected<CommitOutcomeRecord, CommitRuntimeError> execute_durable_commit(
    DurableCommitContext& context, CommitRequest&& request, std::uint64_t expected_generation,
    GroupStamp* group_stamp, std::optional<CommitVersion> version_floor, std::vector<StorageRow>* rows_out);

// The row count must be 1..4096 and every row must carry the stamp's facts.
std::expected<WalCommitPayload, CommitRuntimeError> encode_commit_wal_payload(const CommitStamp& stamp,
                                                                             std::vector<StorageRow> rows);
// Group mode appends with the sync deferred to the group. Outside group
// mode the writer applies its own policy and the bytes are handed to the
// operating system before this returns, so a process crash loses nothing
// that was acknowledged.
std::expected<void, CommitRuntimeError> append_durable_commit(DurableWalPort& wal, bool group_mode,
                                                              const WalCommitPayload& payload, bool always);
// An append failure, classified: uncertain ones (the record may be in the
// WAL) are `LowerLayer` "WAL append durability is uncertain"; a halted writer
// is `DurabilityUnavailable`; the rest failed before the record could exist.
struct WalAppendFailure {
  CommitRuntimeError error;
  bool uncertain = false;
};
WalAppendFailure commit_error_from_wal_append(WalServiceError error);
std::expected<void, CommitRuntimeError> publish_commit_visibility(CommitVersion& visible_version,
                                                                  GroupStamp* group_stamp,
                                                                  const CommitStamp& stamp,
                                                                  Durability durability,
                                                                  const CommitProgress& progress,
                                                                  UnresolvedDurableGate& gate);

}  // namespace velmor::storage
