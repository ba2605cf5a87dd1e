#pragma once
// The in-memory runtime's commit: no WAL, no write groups. It follows the
// durable executor step for step where they share a step and publishes the
// visible version itself. Runs under the cache runtime's mutex.
//
// A failure before the stamp changes nothing; from the stamp on the commit
// version is consumed (a gap); a failure to publish after the rows were
// applied leaves an applied-not-visible record in the gate, which then
// refuses further commits until it is cleared.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "storage/branch/branch_state.h"
#include "storage/branch/commit_branch_registry.h"
#include "storage/branch/commit_guard.h"
#include "storage/commit/commit_limits.h"
#include "storage/commit/commit_progress.h"
#include "storage/commit/commit_request.h"
#include "storage/commit/commit_stamp.h"
#include "storage/commit/unresolved_gate.h"
#include "storage/errors/commit_runtime_error.h"

namespace velmor::storage {

// The storage budget check of a commit's rows (it records nothing). The
// runtime supplies it; absent means no budget applies.
using CommitRowsBudgetCheck =
    std::function<std::expected<void, CommitRuntimeError>(const BranchState&, std::span<const StorageRow>)>;

struct CacheCommitContext {
  const CommitLimits& limits;
  const CommitBranchList& commit_branches;
  const CommitGuardStatePtr& guards;
  CommitStampState& stamps;
  BranchState& branch_state;
  CommitVersion& visible_version;
  UnresolvedDurableGate& gate;
  CommitRowsBudgetCheck budget_check;  // may be empty
};

std::expected<CommitOutcomeRecord, CommitRuntimeError> execute_cache_commit(CacheCommitContext& context,
                                                                            CommitRequest request,
                                                                            std::uint64_t expected_generation);

// Shared with the durable executor.
std::expected<void, CommitRuntimeError> count_commit_admission(const std::vector<StampedMutation>& mutations);
std::expected<void, CommitRuntimeError> classify_commit_admission(std::uint64_t total, std::uint64_t puts,
                                                                  std::uint64_t deletes);
struct CountedCommitRows {
  std::vector<StorageRow> rows;
  CommitRowCounts counts;
};
// Takes the mutations' keys and values over into the rows.
std::expected<CountedCommitRows, CommitRuntimeError> count_commit_rows(CommitRequest& request,
                                                                       const CommitStamp& stamp,
                                                                       const CommitLimits& limits);

// The steps both executors share once the branch is admitted, against the
// current visible version g: no applied rows above g, the read and CAS facts
// as of g, the stamp (from here on the version is consumed), a version above
// g, the rows and their budget test. `no_allocation` is the refusal of a
// stamp without a version.
struct StampedCommitRows {
  CommitStamp stamp;
  CountedCommitRows counted;
};
std::expected<StampedCommitRows, CommitRuntimeError> stamp_commit_rows(const BranchState& state, CommitRequest& request,
                                                                       CommitVersion g, CommitStampState& stamps,
                                                                       const CommitLimits& limits,
                                                                       const CommitRowsBudgetCheck& budget_check,
                                                                       StaticText no_allocation);
// The read and CAS facts of a mutating request, checked against the branch
// as of g (nothing to do without facts or when the request skips them).
std::expected<void, CommitRuntimeError> check_commit_facts_as_of(const BranchState& state, const CommitRequest& request,
                                                                 CommitVersion g);
// The progress of a commit that reached visibility: every stage at its
// version, durable too when the WAL holds it.
CommitProgress visible_commit_progress(CommitVersion version, bool durable);
// The reason an applied commit could not be published: the failure's own
// text when it is a state or visibility fact, else `fallback`.
StaticText commit_publication_reason(const CommitRuntimeError& error, StaticText fallback);

}  // namespace velmor::storage
