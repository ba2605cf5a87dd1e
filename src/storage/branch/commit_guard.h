#pragma once
// Branch commit guards and the commit quiesce. At most one commit per branch
// is in progress (it holds the branch's guard until it ends); a quiesce keeps
// every new commit out while a checkpoint, a durable close or fork, or a
// branch clear, delete or fork runs. A quiesce never waits: it fails while any
// branch guard is held.
//
// The state's mutex is modelled as poisoning: a holder that unwinds marks it,
// and every later operation fails with "commit branch guard state lock is
// poisoned" -- except the guard releases, which proceed anyway so a failure
// elsewhere cannot leave a branch guarded or the runtime quiesced for good.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/commit_runtime_error.h"

namespace velmor::storage {

class CommitGuardState {
 public:
  // Marks the state poisoned (a holder failed mid-update).
  void poison();
  bool poisoned() const;

 private:
  friend class CommitGuardAccess;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<BranchId> active_branches_;
  bool quiesce_active_ = false;
  // No guard held, no quiesce, not poisoned: stored under the mutex after
  // every change, so a commit's check of a free state reads one word.
  std::atomic<bool> clear_{true};
};

using CommitGuardStatePtr = std::shared_ptr<CommitGuardState>;

// Held by a commit executor until the commit ends; dropping it frees the branch.
class BranchCommitGuard {
 public:
  BranchCommitGuard(CommitGuardStatePtr state, const BranchId& branch, std::uint64_t generation);
  BranchCommitGuard(BranchCommitGuard&& other) noexcept;
  BranchCommitGuard& operator=(BranchCommitGuard&&) = delete;
  BranchCommitGuard(const BranchCommitGuard&) = delete;
  ~BranchCommitGuard();

  const BranchId& branch() const { return branch_; }
  std::uint64_t generation() const { return generation_; }

 private:
  CommitGuardStatePtr state_;
  BranchId branch_;
  std::uint64_t generation_ = 0;
};

// Dropping it ends the quiesce.
class CommitQuiesceGuard {
 public:
  explicit CommitQuiesceGuard(CommitGuardStatePtr state);
  CommitQuiesceGuard(CommitQuiesceGuard&& other) noexcept;
  CommitQuiesceGuard& operator=(CommitQuiesceGuard&&) = delete;
  CommitQuiesceGuard(const CommitQuiesceGuard&) = delete;
  ~CommitQuiesceGuard();

 private:
  CommitGuardStatePtr state_;
};

CommitGuardStatePtr new_commit_guard_state();
std::expected<CommitQuiesceGuard, CommitRuntimeError> begin_commit_quiesce(const CommitGuardStatePtr& state);
void end_commit_quiesce(CommitGuardState& state);
std::expected<bool, CommitRuntimeError> commit_quiesce_active(const CommitGuardState& state);
std::expected<std::uint64_t, CommitRuntimeError> active_branch_guard_count(const CommitGuardState& state);
std::expected<void, CommitRuntimeError> check_branch_commit_guard_free(const CommitGuardState& state,
                                                                      const BranchId& branch);
// Takes the guard of one branch (quiesce and an already held guard refuse).
std::expected<BranchCommitGuard, CommitRuntimeError> acquire_branch_commit_guard(const CommitGuardStatePtr& state,
                                                                                const BranchId& branch,
                                                                                std::uint64_t generation);

}  // namespace velmor::storage
