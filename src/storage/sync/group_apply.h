#pragma once
// Deferred row application and the finish of a write group. Pending rows
// become apply jobs that own their branch state (checked out of the registry)
// while a follower or the leader applies them without the runtime lock; the
// reports check the states back in. The finish applies whatever is still
// pending, settles the WAL durability bookkeeping, publishes the group's
// visibility and leaves the gate; when anything failed after a member's WAL
// append, it records the uncertainty and tells every member that had
// succeeded that replay must reconcile its commit.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/errors/branch_runtime_error.h"
#include "storage/sync/write_group_execution.h"

namespace velmor::storage {

struct ApplyJob {
  std::unique_ptr<BranchState> state;
  std::optional<std::uint64_t> instant;  // dated commit
  Timestamp timestamp;
  CommitVersion commit_version;
  std::vector<StorageRow> rows;
  BranchId branch;
  std::uint64_t generation = 0;
  Durability durability = Durability::Standard;
  std::size_t frozen_before = 0;
};

struct ApplyReport {
  std::unique_ptr<BranchState> state;
  CommitVersion commit_version;
  Timestamp timestamp;
  Durability durability = Durability::Standard;
  BranchId branch;
  std::size_t frozen_before = 0;
  // "branch state rejected commit rows" with the branch state's error.
  std::optional<BranchRuntimeError> failure;
};

// Followers push their reports here and wake the leader.
struct ApplyCollector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ApplyReport> reports;
};

enum class CoveringSyncKind : std::uint8_t { NotNeeded = 0, Synced = 1, SyncFailed = 2 };
struct CoveringSyncOutcome {
  CoveringSyncKind kind = CoveringSyncKind::NotNeeded;
  std::optional<WalServiceError> failure;
};

std::vector<ApplyJob> prepare_apply_jobs(WriteGroupRuntime& runtime, WriteGroupExecution& execution);
ApplyReport apply_durable_commit_rows(ApplyJob job);
bool check_in_applied_branches(WriteGroupRuntime& runtime, std::vector<ApplyReport> reports, const GroupStamp& stamp);
std::expected<void, LifecycleError> apply_deferred_commit_rows(WriteGroupRuntime& runtime, const GroupStamp& stamp,
                                                               DeferredApply apply);
std::vector<MemberOutcome> finish_write_group_sync(WriteGroupRuntime& runtime, WriteGroupExecution& execution,
                                                   const CoveringSyncOutcome& sync, bool incomplete);

}  // namespace velmor::storage
