#pragma once
// The compaction loop both runtimes run over one branch state: plan a step
// (the strongest scored candidate, or in a drain every level down to the
// last), build its outputs, install them, repeat. The runtime supplies how
// an output becomes a table (its publisher) and how prepared outputs are
// installed (in memory, or published and entered into the durable catalog).
//
// A branch with more than 3 frozen tables gives way to its flushes: the run
// ends deferred with "flush pressure preempted compaction", never failed.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "storage/branch/branch_registry.h"
#include "storage/compaction/compacting_branches.h"
#include "storage/branch/compaction_plan.h"
#include "storage/compaction/compaction_execute.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/unlocked_section.h"

namespace velmor::storage {

struct CompactionRunHooks {
  RewriteArtifactPublisher publish;
  // Where outputs below level 0 are written as they are built; none: every
  // output is built whole in memory. Called with the mutex released.
  RewriteOutputStreamOpener open_output;
  std::function<std::expected<TableRewriteResult, LifecycleError>(BranchState&, PreparedCompactionOutputs)> install;
  // The storage budget's generated-artifact limit, when a budget applies.
  std::optional<std::uint64_t> artifact_limit;
  std::optional<std::uint64_t> subcompactions;  // none: VELMOR_SUBCOMPACTIONS
  // The proof that lets a step drop the versions below a retained-history
  // floor, taken from the state the step is planned on (the split run
  // passes the view its build reads, with the timeline to date the floor);
  // none (or no hook) keeps every version.
  std::function<std::optional<VersionPruningProof>(const BranchState&)> pruning_proof;
  // Whether the branch may drop versions at all (recovery healthy, no other
  // branch sharing its tables or rebuilt from them), without building a
  // proof: asked again before a step built off the mutex is installed.
  std::function<bool(const BranchState&)> pruning_allowed;
  // The most bytes one rewrite may read and write (twice its input); a
  // larger rewrite defers the run. None: no limit.
  std::optional<std::uint64_t> io_byte_budget;
  // Asked without the mutex while the split run builds a step, between rows
  // and outputs: true abandons the step (maintenance is shutting down). It
  // must be safe to call from subcompaction threads. None: a step is always
  // built to its end.
  std::function<bool()> stop_build;
};

enum class CompactionRunMode : std::uint8_t {
  // Steps while the branch has a scored candidate (level-0 backlog, a
  // deeper level over its target).
  Pressure = 0,
  // Every level but the last emptied into the next one.
  Drain = 1,
};

struct CompactionRunTotals {
  std::uint64_t operations_started = 0;
  std::uint64_t operations_completed = 0;
  std::uint64_t input_tables = 0;
  std::uint64_t output_tables = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t promoted_bytes = 0;
  std::vector<std::string> output_objects;
  std::vector<Bytes> removed;  // identities of the tables that left the state
  std::optional<StaticText> deferral;
  // What the deferral observed of the runtime's health, when it did.
  std::optional<RecoveryHealth> observed_health;
  std::optional<LifecycleError> error;  // a failure after earlier steps installed
  bool manifest_needs_recovery = false;
  CompactionRunMode mode = CompactionRunMode::Pressure;
};

// A drain of one branch: every level but the last emptied into the next,
// pass after pass, at most `pass_limit` passes. Output identities are
// "{seed}-pass-{p}-level-{l}-op-{n}", n counting the steps started before.
struct CompactionDrainRequest {
  std::string identity_seed;
  BranchId branch_id;
  std::uint64_t pass_limit = 0;
};

inline constexpr std::string_view kCompactionNoCandidate = "compaction has no candidate tables";
inline constexpr std::string_view kCompactionNoPressureCandidate = "compaction task no longer has a pressure candidate";
inline constexpr std::string_view kCompactionDrainNoCandidate = "compaction drain has no candidate tables";

// Refused when `state` is not the request's branch (a branch-runtime
// failure), when a level to drain does not fit a level number, when a pass
// beyond the limit would start, when a step leaves its level as full as
// before, and when a whole pass changes nothing while tables remain.
std::expected<CompactionRunTotals, LifecycleError> run_compaction_drain(BranchState& state,
                                                                       const CompactionDrainRequest& request,
                                                                       const CompactionRunHooks& hooks);

// At most `max_steps` steps (a drain: passes). A failure before any step installed is
// returned as the error; a later one is kept in the totals.
std::expected<CompactionRunTotals, LifecycleError> run_compaction_steps(BranchState& state, CompactionRunMode mode,
                                                                       const std::string& seed,
                                                                       const CompactionRunHooks& hooks,
                                                                       std::uint64_t max_steps);

// The split form of a pressure run, for a caller holding the runtime mutex
// that `release` lets go. Each step is planned under the mutex against the branch's live
// state; its outputs are built and published with the mutex released, from a
// copy of the branch's table levels (tables are immutable and shared, so the
// copy reads exactly what the plan saw); then, under the mutex again, they
// are installed only when the branch is still the one the plan saw and every
// input is still at its level. Otherwise the outputs go to `discard` and the
// run ends deferred with "compaction inputs changed while building". The
// mutex is held on return, a throw included.
inline constexpr std::string_view kCompactionInputsChanged = "compaction inputs changed while building";
// A step abandoned while it was built because maintenance is shutting down
// (the database is closing): its outputs go, its inputs stay, and the run
// ends deferred, never failed, after installing the steps before it.
inline constexpr std::string_view kCompactionStopped = "compaction step stopped by maintenance shutdown";

struct SplitCompactionHooks {
  // Under the mutex: the branch's live state, or null once the branch is
  // gone, replaced or no longer compacted by this runtime.
  std::function<BranchState*()> live_state;
  // `run.publish` is called with the mutex released; `run.install` under it.
  CompactionRunHooks run;
  // Under the mutex: outputs that were published but will never be installed.
  std::function<void(const std::vector<PublishedRewriteTable>&)> discard;
  // Without the mutex: the outputs a step abandoned by `run.stop_build` had
  // published (never installed, never listed). None: they go to `discard`.
  std::function<void(const std::vector<PublishedRewriteTable>&)> remove_abandoned;
  // The deferral of a run whose step was abandoned by `run.stop_build`.
  StaticText stopped_deferral = StaticText::from_static(kCompactionStopped);
  // Under the mutex: whether a write group holds the branch's state right
  // now (it applies rows without the mutex, for a moment). `live_state` is
  // null meanwhile; the run waits for it rather than drop a built step.
  std::function<bool()> state_checked_out;
  // The deferral of a run whose built step found the branch gone or its
  // inputs replaced: the step is dropped unseen.
  StaticText stale_deferral = StaticText::from_static(kCompactionInputsChanged);
  // Under the mutex, after each installed step (it may let the mutex go):
  // what makes that step's outputs durable before the next step is built.
  // False ends the run there.
  std::function<bool()> after_install;
  // The marks of a run that may go on beside another of the branch (see
  // CompactingBranches): each step is planned clear of the levels the other
  // run's step claims, and claims its own until it is installed or dropped.
  // Null: the run is the branch's only one.
  CompactingBranches* level_claims = nullptr;
  // Under the mutex, once no pressure calls for a step: whether the run goes
  // on with a step working off the branch's overlap debt
  // (overlap_debt_candidate) now, and at which pace. Null: never.
  std::function<std::optional<OverlapDebtPace>()> overlap_debt_pace;
};

std::expected<CompactionRunTotals, LifecycleError> run_compaction_steps_unlocked(const MutexRelease& release,
                                                                                const SplitCompactionHooks& hooks,
                                                                                std::uint64_t max_steps,
                                                                                const std::function<bool()>& stop);

// The pieces of one step of the split run, for a caller that hands the build
// to another thread. Under the mutex: the next step planned on the branch's
// live state, or none when the run ends there (the totals say why).
struct SplitCompactionStep {
  CompactionRequest request;
  BranchState view;  // what the build reads (compaction_view of the state)
};
// A step is planned only over levels clear of `busy_levels` (bit l for
// level l). Without pressure, and with an `overlap_debt` pace, a step works
// off the branch's overlap debt at that pace.
std::expected<std::optional<SplitCompactionStep>, LifecycleError> plan_split_compaction_step(
    BranchState& state, const CompactionRunHooks& hooks, CompactionRunTotals& totals, std::uint64_t busy_levels = 0,
    std::optional<OverlapDebtPace> overlap_debt = std::nullopt);
// Without the mutex: the step's outputs, built and published.
std::expected<PreparedCompactionOutputs, LifecycleError> build_split_compaction_step(const SplitCompactionStep& step,
                                                                                     const CompactionRunHooks& hooks);
// Under the mutex, with the branch's live state (null once it is gone):
// installs a built step while every input is still in place, else discards
// its outputs and defers the run with the hooks' stale deferral. False ends
// the run.
std::expected<bool, LifecycleError> install_split_compaction_step(BranchState* state,
                                                                  PreparedCompactionOutputs prepared,
                                                                  const SplitCompactionHooks& hooks,
                                                                  CompactionRunTotals& totals);
// A failure of a run: the error while no step installed, else kept in the
// totals, which are returned.
std::expected<CompactionRunTotals, LifecycleError> split_compaction_failure(CompactionRunTotals totals,
                                                                           LifecycleError error);
// Under the mutex: the branch's live state, waiting with the mutex released
// through `release` while a write group holds it for a moment.
BranchState* wait_for_live_state(const SplitCompactionHooks& hooks, const MutexRelease& release);

// Marks a branch as compacted with the mutex released while it lives;
// made and dropped with the mutex held. None when the branch is marked
// already.
class CompactingBranchMark {
 public:
  CompactingBranchMark(CompactingBranches& set, BranchId branch) : set_(&set), branch_(std::move(branch)) {}
  CompactingBranchMark(CompactingBranchMark&& other) noexcept
      : set_(std::exchange(other.set_, nullptr)), branch_(other.branch_) {}
  CompactingBranchMark(const CompactingBranchMark&) = delete;
  CompactingBranchMark& operator=(const CompactingBranchMark&) = delete;
  CompactingBranchMark& operator=(CompactingBranchMark&&) = delete;
  ~CompactingBranchMark() {
    if (set_ != nullptr) set_->end(branch_);
  }

 private:
  CompactingBranches* set_;
  BranchId branch_;
};
std::optional<CompactingBranchMark> mark_compacting_branch(CompactingBranches& set, const BranchId& branch);
// The same for a run that may go on beside one other run of the branch
// (SplitCompactionHooks::level_claims).
std::optional<CompactingBranchMark> mark_shared_compacting_branch(CompactingBranches& set, const BranchId& branch);

// Under the mutex: the state of `branch` while it is live at `generation`
// and not checked out, else null.
BranchState* live_compaction_state(BranchRegistry& registry, const BranchId& branch, std::uint64_t generation);

// What a build without the mutex reads of a branch: its id, configuration,
// table levels and level cursors (no memory tables, no timeline).
BranchState compaction_view(const BranchState& state);

// True while every input and overlap of `plan` resolves at its own level of
// `state` (a table moved by a flush within level 0 still does).
bool compaction_inputs_current(const BranchState& state, const CompactionPlan& plan);

// The pass report of a run: completed with its outputs; deferred with the
// run's reason, or, when no step ran, with "compaction has no candidate
// tables" ("compaction drain has no candidate tables" for a drain; "compaction
// task no longer has a pressure candidate" for a scored run that found its
// branch's pressure gone before its first step); failed
// with its error. A drain stopped by a deferral is deferred even after
// steps installed: the caller asked for every level to be emptied.
MaintenancePassReport compaction_run_report(const CompactionRunTotals& totals);

// True when some level but the last holds a table.
bool has_compactable_tables(const BranchState& state);

}  // namespace velmor::storage
