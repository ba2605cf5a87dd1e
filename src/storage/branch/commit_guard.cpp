/*
 * Hands out per-branch commit guards and one runtime-wide quiesce, which exclude each other
 * through a shared CommitGuardState. Acquiring checks poison, then the quiesce, then the list of
 * held branches, all under the state's mutex; the guard objects undo their entry on destruction.
 * CommitGuardAccess is the one friend through which the free functions reach the private fields,
 * and a change to those fields must be followed by note_change while the mutex is still held.
 */
#include "storage/branch/commit_guard.h"

#include <algorithm>

namespace velmor::storage {

class CommitGuardAccess {
 public:
  static std::mutex& mutex(const CommitGuardState& s) { return s.mutex_; }
  static bool& poisoned(CommitGuardState& s) { return s.poisoned_; }
  static bool poisoned(const CommitGuardState& s) { return s.poisoned_; }
  static std::vector<BranchId>& active(CommitGuardState& s) { return s.active_branches_; }
  static const std::vector<BranchId>& active(const CommitGuardState& s) { return s.active_branches_; }
  static bool& quiesce(CommitGuardState& s) { return s.quiesce_active_; }
  static bool quiesce(const CommitGuardState& s) { return s.quiesce_active_; }
  // Pairs with the release store in note_change, so the flag can be read without the mutex.
  static bool clear(const CommitGuardState& s) { return s.clear_.load(std::memory_order_acquire); }
  // After every change, under the mutex.
  static void note_change(CommitGuardState& s) {
    // The flag is recomputed from all three conditions: ending a quiesce on a poisoned state, for
    // example, leaves it false, and checks keep taking the slow path that reports the poison.
    s.clear_.store(!s.poisoned_ && !s.quiesce_active_ && s.active_branches_.empty(), std::memory_order_release);
  }
};

namespace {

using C = CommitRuntimeError;

std::unexpected<CommitRuntimeError> guard_poisoned_error() {
  return std::unexpected(C{C::InvalidCommitState{"commit branch guard state lock is poisoned"}});
}

void release_branch(CommitGuardState& state, const BranchId& branch) {
  // Proceeds on a poisoned state: a failure elsewhere must not leave the branch guarded.
  std::lock_guard g(CommitGuardAccess::mutex(state));
  auto& active = CommitGuardAccess::active(state);
  // acquire_branch_commit_guard refuses duplicates, so at most one entry goes.
  active.erase(std::remove(active.begin(), active.end(), branch), active.end());
  CommitGuardAccess::note_change(state);
}

}  // namespace

// Nothing here sets the flag back: once poisoned, the state refuses new guards and quiesces for
// the rest of its life.
void CommitGuardState::poison() {
  std::lock_guard g(mutex_);
  poisoned_ = true;
  CommitGuardAccess::note_change(*this);
}

bool CommitGuardState::poisoned() const {
  std::lock_guard g(mutex_);
  return poisoned_;
}

BranchCommitGuard::BranchCommitGuard(CommitGuardStatePtr state, const BranchId& branch, std::uint64_t generation)
    : state_(std::move(state)), branch_(branch), generation_(generation) {}

// Moving the shared_ptr leaves other.state_ null, which is how the moved-from guard's destructor
// knows not to release the branch.
BranchCommitGuard::BranchCommitGuard(BranchCommitGuard&& other) noexcept
    : state_(std::move(other.state_)), branch_(other.branch_), generation_(other.generation_) {}

BranchCommitGuard::~BranchCommitGuard() {
  if (state_) release_branch(*state_, branch_);
}

CommitQuiesceGuard::CommitQuiesceGuard(CommitGuardStatePtr state) : state_(std::move(state)) {}
CommitQuiesceGuard::CommitQuiesceGuard(CommitQuiesceGuard&& other) noexcept : state_(std::move(other.state_)) {}
CommitQuiesceGuard::~CommitQuiesceGuard() {
  // As with the branch guard, a moved-from quiesce guard has a null state and ends nothing.
  if (state_) end_commit_quiesce(*state_);
}

CommitGuardStatePtr new_commit_guard_state() { return std::make_shared<CommitGuardState>(); }

std::expected<CommitQuiesceGuard, CommitRuntimeError> begin_commit_quiesce(const CommitGuardStatePtr& state) {
  std::lock_guard g(CommitGuardAccess::mutex(*state));
  if (CommitGuardAccess::poisoned(*state)) return guard_poisoned_error();
  if (CommitGuardAccess::quiesce(*state)) return std::unexpected(C{C::CommitQuiesceUnavailable{"commit quiesce is already active"}});
  // Fails at once instead of waiting; the caller has to retry after the running commits have
  // dropped their guards.
  if (!CommitGuardAccess::active(*state).empty()) {
    return std::unexpected(C{C::CommitQuiesceUnavailable{"commit quiesce cannot start while branch guards are active"}});
  }
  CommitGuardAccess::quiesce(*state) = true;
  CommitGuardAccess::note_change(*state);
  // The temporary is moved into the result while the mutex is held. If its destructor still saw a
  // state, it would call end_commit_quiesce and lock the same mutex again.
  return CommitQuiesceGuard(state);
}

void end_commit_quiesce(CommitGuardState& state) {
  std::lock_guard g(CommitGuardAccess::mutex(state));
  CommitGuardAccess::quiesce(state) = false;
  CommitGuardAccess::note_change(state);
}

std::expected<bool, CommitRuntimeError> commit_quiesce_active(const CommitGuardState& state) {
  std::lock_guard g(CommitGuardAccess::mutex(state));
  if (CommitGuardAccess::poisoned(state)) return guard_poisoned_error();
  return CommitGuardAccess::quiesce(state);
}

std::expected<std::uint64_t, CommitRuntimeError> active_branch_guard_count(const CommitGuardState& state) {
  std::lock_guard g(CommitGuardAccess::mutex(state));
  if (CommitGuardAccess::poisoned(state)) return guard_poisoned_error();
  return CommitGuardAccess::active(state).size();
}

// Reserves nothing: another thread may take the guard right after this returns. A caller that
// needs the branch must still go through acquire_branch_commit_guard, which repeats the checks.
std::expected<void, CommitRuntimeError> check_branch_commit_guard_free(const CommitGuardState& state,
                                                                      const BranchId& branch) {
  // The common case: nothing is held, so nothing can refuse the branch.
  if (CommitGuardAccess::clear(state)) return {};
  std::lock_guard g(CommitGuardAccess::mutex(state));
  if (CommitGuardAccess::poisoned(state)) return guard_poisoned_error();
  if (CommitGuardAccess::quiesce(state)) return std::unexpected(C{C::CommitQuiesceUnavailable{"commit quiesce is active"}});
  const auto& active = CommitGuardAccess::active(state);
  if (std::find(active.begin(), active.end(), branch) != active.end()) {
    return std::unexpected(C{C::BranchGuardUnavailable{branch, "branch commit guard is already active"}});
  }
  return {};
}

std::expected<BranchCommitGuard, CommitRuntimeError> acquire_branch_commit_guard(const CommitGuardStatePtr& state,
                                                                                const BranchId& branch,
                                                                                std::uint64_t generation) {
  std::lock_guard g(CommitGuardAccess::mutex(*state));
  if (CommitGuardAccess::poisoned(*state)) return guard_poisoned_error();
  if (CommitGuardAccess::quiesce(*state)) return std::unexpected(C{C::CommitQuiesceUnavailable{"commit quiesce is active"}});
  auto& active = CommitGuardAccess::active(*state);
  if (std::find(active.begin(), active.end(), branch) != active.end()) {
    return std::unexpected(C{C::BranchGuardUnavailable{branch, "branch commit guard is already active"}});
  }
  // Recorded before the guard object exists, all under one lock, so two threads asking for the
  // same branch cannot both pass the search above.
  active.push_back(branch);
  CommitGuardAccess::note_change(*state);
  return BranchCommitGuard(state, branch, generation);
}

}  // namespace velmor::storage
