/*
 * Runs table compactions for one branch and sums them up in a CompactionRunTotals that ends as a
 * maintenance report. The unlocked path plans a step on the live state, builds its outputs from a
 * copied view with the mutex released, then fetches the live state again and installs after
 * checking that the plan still holds. The other path, by pressure or as a drain, plans, builds and
 * installs each step on the state it was given. Both paths meet in install_step, which does the
 * counting. Once a step has been installed, a later failure is carried inside the totals, so
 * finished work is still reported.
 */
#include "storage/keys/byte_order.h"
#include "core/saturating.h"
#include "storage/compaction/compaction_runner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/unlocked_section.h"

namespace velmor::storage {

namespace {

using L = LifecycleError;
using Kind = CompactionTarget::Kind;

// VELMOR_TRACE: one line on standard error with each level's tables, rows,
// bytes and commit range.
void trace_levels(const char* what, const BranchState& state) {
  // The environment is read once per process, at the first call, so setting the variable later has
  // no effect.
  static const bool on = std::getenv("VELMOR_TRACE") != nullptr;
  if (!on) return;
  std::string line = std::string("levels ") + what + " visible=" + std::to_string(state.max_commit_version.value_or(0));
  for (std::size_t l = 0; l < state.levels.size(); ++l) {
    if (state.levels[l].empty()) continue;
    // The minimum starts at the largest value so that the first table replaces it; empty levels
    // were skipped above, so this start value is not printed for them.
    std::uint64_t rows = 0, bytes = 0, cmin = UINT64_MAX, cmax = 0;
    for (const TableDescriptor& t : state.levels[l]) {
      rows += t.row_count;
      bytes += table_size_bytes(t);
      cmin = std::min(cmin, t.commit_min);
      cmax = std::max(cmax, t.commit_max);
    }
    // Shifting by 20 gives whole mebibytes rounded down: 3500000 bytes print as 3M, and a level
    // under 1048576 bytes prints 0M.
    line += " L" + std::to_string(l) + ":" + std::to_string(state.levels[l].size()) + "t/" + std::to_string(rows) + "r/" +
            std::to_string(bytes >> 20) + "M/[" + std::to_string(cmin) + "," + std::to_string(cmax) + "]";
  }
  if (auto d = prunable_version_candidate(state)) line += " debt@L" + std::to_string(d->level) + "=" + std::to_string(d->score);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// VELMOR_TRACE (present, any value): one line per applied compaction on
// standard error, timed from the process's first trace line, and one with
// the levels it left (trace_levels).
void trace_rewrite(const CompactionPlan& plan, const TableRewriteResult& result, const BranchState& state) {
  static const bool on = std::getenv("VELMOR_TRACE") != nullptr;
  if (!on || !result.applied || !plan.candidate) return;
  static std::once_flag started;
  static std::chrono::steady_clock::time_point origin;
  // The origin is set before the elapsed time is taken, so the first line shows about 0 ms and no
  // line a negative time; call_once keeps this true when several threads trace at once.
  std::call_once(started, [] { origin = std::chrono::steady_clock::now(); });
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed);
  std::fprintf(stderr, "WT t=%lld compact level=%u input=%zu overlap=%zu in_bytes=%llu ms=%lld promo=%s\n",
               static_cast<long long>(t.count()), static_cast<unsigned>(result.applied->level),
               plan.candidate->inputs.size(), plan.candidate->overlaps.size(),
               static_cast<unsigned long long>(result.bytes_read), static_cast<long long>(ms.count()),
               result.applied->metadata_promotion ? "true" : "false");
  trace_levels("after", state);
}

// The levels vector may be shorter than the configured level count; a level it does not reach
// counts as empty instead of being indexed.
std::size_t level_size(const BranchState& state, std::size_t level) {
  return level < state.levels.size() ? state.levels[level].size() : 0;
}

// When ran is false, a filled deferred tells the caller that the step was held back, and an empty
// one that there was nothing to do at this level.
struct StepOutcome {
  bool ran = false;  // false: the plan had no candidate, or the step was deferred
  std::optional<MaintenancePassReport> deferred;
};

// Ends a run with the deferral `report` carries.
void take_deferral(CompactionRunTotals& totals, const MaintenancePassReport& report) {
  totals.deferral = report.deferral;
  // The latest deferral replaces the earlier one, but the first health observation of a run is
  // kept.
  if (!totals.observed_health) totals.observed_health = report.observed_health;
}

// Adds an installed step to the totals.
std::expected<StepOutcome, LifecycleError> install_step(BranchState& state, PreparedCompactionOutputs prepared,
                                                         const CompactionRunHooks& hooks, CompactionRunTotals& totals) {
  // Copied because prepared is moved into the install hook on the next line, while the trace still
  // needs the plan afterwards.
  const CompactionPlan plan = prepared.plan;
  auto result = hooks.install(state, std::move(prepared));
  // A failed install leaves the totals as they were, apart from the step already counted as
  // started, so completed stays the number of installs that returned a result.
  if (!result) return std::unexpected(result.error());
  trace_rewrite(plan, *result, state);
  totals.operations_completed = saturating_add(totals.operations_completed, 1);
  totals.bytes_read = saturating_add(totals.bytes_read, result->bytes_read);
  totals.bytes_written = saturating_add(totals.bytes_written, result->bytes_written);
  totals.promoted_bytes = saturating_add(totals.promoted_bytes, result->promoted_bytes);
  if (result->applied) {
    // Overlap tables count as inputs because the rewrite consumes them too: 1 input with 3
    // overlaps adds 4.
    totals.input_tables = saturating_add(totals.input_tables, result->applied->input_tables + result->applied->overlap_tables);
    for (Bytes& b : result->applied->removed) totals.removed.push_back(std::move(b));
  }
  totals.output_tables = saturating_add(totals.output_tables, result->output_objects.size());
  for (std::string& o : result->output_objects) totals.output_objects.push_back(std::move(o));
  // The step stays counted as completed; the flag is what makes the run loops stop before planning
  // anything on top of it.
  if (result->status == RewriteStatus::ManifestNeedsRecovery) {
    totals.manifest_needs_recovery = true;
    if (result->error) totals.error = result->error;
  }
  return StepOutcome{true, std::nullopt};
}

// Takes one request through options, proof, admission, build and install without giving the state
// up in between, so unlike the split path it needs no check that its inputs are still current.
std::expected<StepOutcome, LifecycleError> one_step(BranchState& state, const TableRewriteRequest& rewrite,
                                                     const CompactionRunHooks& hooks, CompactionRunTotals& totals) {
  auto request = compaction_output_options(rewrite, hooks.artifact_limit);
  if (!request) return std::unexpected(request.error());
  if (hooks.pruning_proof) {
    // Without a proof the request keeps the retention that compaction_output_options gave it;
    // dropping versions is asked for only together with the proof that allows it.
    if (auto proof = hooks.pruning_proof(state)) {
      request->row_retention = RowRetention::PruneVersions;
      request->proof = std::move(*proof);
    }
  }
  // Counted before admission, so a deferred step is started but not completed. The step limits and
  // the drain's output names build on this count.
  totals.operations_started = saturating_add(totals.operations_started, 1);
  auto admitted = prepare_compaction_rewrite(state, *request, hooks.io_byte_budget);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (*admitted) return StepOutcome{false, std::move(*admitted)};
  auto prepared = prepare_compaction_outputs(state, *request, hooks.publish, hooks.subcompactions, hooks.open_output);
  if (!prepared) return std::unexpected(prepared.error());
  if (!prepared->plan.candidate) return StepOutcome{false, std::nullopt};
  return install_step(state, std::move(*prepared), hooks, totals);
}

}  // namespace

// A write group holds a branch's state only while it applies one group's
// rows; a run waits this many times this long for it before giving up.
constexpr int kCompactionCheckedOutWaits = 100;
// 100 waits of 200 microseconds make at least 20 ms of sleep before a run gives up; the scheduler
// may stretch each one.
constexpr std::chrono::microseconds kCompactionCheckedOutWait{200};

// The branch's live state, waiting with the mutex released while a write
// group holds it: a step built over hundreds of milliseconds would
// otherwise be dropped whenever its install met a commit applying rows,
// which a steady stream of commits makes nearly every time.
BranchState* wait_for_live_state(const SplitCompactionHooks& hooks, const MutexRelease& release) {
  // Null can mean a state that is held elsewhere or one that is gone. Waiting goes on only while
  // state_checked_out answers true, so a branch that is gone returns null at once.
  BranchState* state = hooks.live_state();
  for (int wait = 0; state == nullptr && hooks.state_checked_out && hooks.state_checked_out() && wait < kCompactionCheckedOutWaits;
       ++wait) {
    // The sleep must happen with the mutex released, or the holder could not give the state back.
    // The state is then looked up anew, since the branch may have changed during the gap.
    release([] { std::this_thread::sleep_for(kCompactionCheckedOutWait); });
    state = hooks.live_state();
  }
  return state;
}

// The mark is built only after try_begin has accepted the branch, so a refused caller gets nullopt
// and holds nothing that could end another run's mark. Building it in place avoids moving or
// copying it.
std::optional<CompactingBranchMark> mark_compacting_branch(CompactingBranches& set, const BranchId& branch) {
  if (!set.try_begin(branch)) return std::nullopt;
  return std::optional<CompactingBranchMark>(std::in_place, set, branch);
}

std::optional<CompactingBranchMark> mark_shared_compacting_branch(CompactingBranches& set, const BranchId& branch) {
  if (!set.try_begin_shared(branch)) return std::nullopt;
  return std::optional<CompactingBranchMark>(std::in_place, set, branch);
}

// Gives null for a branch that is missing, deleted, without state or of another generation. A run
// started for generation 3 thus finds nothing once the branch is at generation 4, instead of
// compacting its successor's tables.
BranchState* live_compaction_state(BranchRegistry& registry, const BranchId& branch, std::uint64_t generation) {
  const BranchRegistryEntry* e = find_registry_entry(registry, branch);
  if (e == nullptr || e->descriptor.deleted || e->descriptor.generation != generation || !e->state) return nullptr;
  auto s = registry_branch_entry_for_generation(registry, branch, generation);
  return s ? *s : nullptr;
}

// Copies what a build reads, so that the build can run while commits change the live state. Fields
// not copied here keep their defaults: a build step that starts to read another field must have it
// added here.
BranchState compaction_view(const BranchState& state) {
  BranchState view;
  view.branch_id = state.branch_id;
  view.config = state.config;
  view.levels = state.levels;
  view.compaction_cursors = state.compaction_cursors;
  return view;
}

// Each planned input and overlap must still resolve and sit at its planned level. A table planned
// at level 1 and since promoted to level 2 makes the plan stale, though the table itself still
// exists. A plan without candidate names no tables and passes.
bool compaction_inputs_current(const BranchState& state, const CompactionPlan& plan) {
  if (!plan.candidate) return true;
  if (plan.branch_id != state.branch_id) return false;
  for (const auto* list : {&plan.candidate->inputs, &plan.candidate->overlaps}) {
    for (const CompactionTableRef& r : *list) {
      const TableDescriptor* t = resolve_table_reference(state, r);
      if (t == nullptr || t->level != r.level) return false;
    }
  }
  return true;
}

// Must run under the mutex, as it reads the live state. An empty result ends the run without
// error, and totals.deferral then holds a reason where there is one to give.
std::expected<std::optional<SplitCompactionStep>, LifecycleError> plan_split_compaction_step(
    BranchState& state, const CompactionRunHooks& hooks, CompactionRunTotals& totals, std::uint64_t busy_levels,
    std::optional<OverlapDebtPace> overlap_debt) {
  // Level pressure goes first: overlap debt is looked at only when no free level is under pressure
  // and the caller gave a pace for it.
  const bool pressed = strongest_level_candidate(state, busy_levels).has_value();
  const std::optional<LevelCandidate> debt =
      pressed || !overlap_debt ? std::nullopt : overlap_debt_candidate(state, busy_levels, *overlap_debt);
  if (!pressed && !debt) {
    // A run that has already started a step and then finds no more pressure has simply finished,
    // so it gets no deferral.
    if (totals.operations_started == 0) totals.deferral = StaticText::from_static(kCompactionNoPressureCandidate);
    return std::optional<SplitCompactionStep>{};
  }
  if (auto deferred = compaction_preempted(state)) {
    totals.deferral = deferred->deferral;
    return std::optional<SplitCompactionStep>{};
  }
  std::optional<TableRewriteRequest> rewrite;
  if (debt) {
    auto settling = overlap_debt_rewrite(state, *debt);
    if (!settling) return std::unexpected(std::move(settling.error()));
    rewrite = std::move(*settling);
  } else {
    // The same busy levels are passed again, so the plan keeps clear of levels claimed by other
    // runs just as the check above did.
    auto planned = compaction_task_plan(new_compaction_task(state.branch_id, 0), state, hooks.artifact_limit, busy_levels);
    if (!planned) return std::unexpected(std::move(planned.error()));
    rewrite = std::move(*planned);
  }
  if (!rewrite) return std::optional<SplitCompactionStep>{};
  auto request = compaction_output_options(*rewrite, hooks.artifact_limit);
  if (!request) return std::unexpected(std::move(request.error()));
  BranchState view = compaction_view(state);
  if (hooks.pruning_proof && state.inherited.empty()) {
    // The proof is taken on the view the build checks it against: the
    // memory tables the build never reads stay out of its fingerprint. The
    // timeline dates the floor here, under the mutex, and is not kept. A
    // state with inherited layers gets no proof, so the view needs none.
    view.max_commit_version = state.max_commit_version;
    view.timeline_coverage = state.timeline_coverage;
    view.timeline = state.timeline;
    if (auto proof = hooks.pruning_proof(view)) {
      request->row_retention = RowRetention::PruneVersions;
      request->proof = std::move(*proof);
    }
    view.timeline.reset();
  }
  totals.operations_started = saturating_add(totals.operations_started, 1);
  // Asked on the live state, not the view: the view carries no frozen tables, so flush preemption
  // would never show on it.
  auto admitted = prepare_compaction_rewrite(state, *request, hooks.io_byte_budget);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (*admitted) {
    take_deferral(totals, **admitted);
    return std::optional<SplitCompactionStep>{};
  }
  // The step owns its request and view, so the build needs no pointer into the live state.
  return std::optional<SplitCompactionStep>(SplitCompactionStep{std::move(*request), std::move(view)});
}

// Reads the step and the hooks alone, which is what lets the caller run it with the mutex
// released. The publish hook may be called from several building threads at once.
std::expected<PreparedCompactionOutputs, LifecycleError> build_split_compaction_step(const SplitCompactionStep& step,
                                                                                     const CompactionRunHooks& hooks) {
  return prepare_compaction_outputs(step.view, step.request, hooks.publish, hooks.subcompactions, hooks.open_output,
                                    hooks.stop_build);
}

// Needs the mutex held and a freshly fetched state, which may be null. True means installed, false
// that the step was dropped or had no candidate, and an error that the install itself failed.
std::expected<bool, LifecycleError> install_split_compaction_step(BranchState* state,
                                                                  PreparedCompactionOutputs prepared,
                                                                  const SplitCompactionHooks& hooks,
                                                                  CompactionRunTotals& totals) {
  if (!prepared.plan.candidate) return false;
  // The branch may have been cleared, deleted, rewritten or compacted
  // meanwhile: the outputs then describe rows the branch no longer holds
  // in those tables, and are dropped unseen.
  // A step that drops versions was proven safe on the state it was planned
  // on. A fork taken while its outputs were built must still find the
  // history it was taken at (an open rebuilds a durable fork from its
  // source), so what the proof rests on must hold on the live state too.
  const bool pruning_still_proven = prepared.request.row_retention == RowRetention::KeepAll ||
                                    (state != nullptr && hooks.run.pruning_allowed && hooks.run.pruning_allowed(*state));
  // The null test has to come first, since the check after it dereferences the state.
  if (state == nullptr || !compaction_inputs_current(*state, prepared.plan) || !pruning_still_proven) {
    if (prepared.outputs && hooks.discard) hooks.discard(*prepared.outputs);
    totals.deferral = hooks.stale_deferral;
    return false;
  }
  auto step = install_step(*state, std::move(prepared), hooks.run, totals);
  if (!step) return std::unexpected(std::move(step.error()));
  return true;
}

// Decides how a failure leaves a run: with no step installed the error is returned alone, while
// after 2 installed steps the caller gets totals with operations_completed 2 and the error inside,
// so those installs are not lost from the report.
std::expected<CompactionRunTotals, LifecycleError> split_compaction_failure(CompactionRunTotals totals,
                                                                           LifecycleError error) {
  if (totals.operations_completed == 0) return std::unexpected(std::move(error));
  totals.error = std::move(error);
  return totals;
}

// Entered and left with the mutex held. It is released while waiting for the state, while
// building, and while removing abandoned outputs, so a state pointer from before any of these must
// not be used after it.
std::expected<CompactionRunTotals, LifecycleError> run_compaction_steps_unlocked(const MutexRelease& release,
                                                                                const SplitCompactionHooks& hooks,
                                                                                std::uint64_t max_steps,
                                                                                const std::function<bool()>& stop) {
  CompactionRunTotals totals;
  // The limit counts started steps, dropped ones included, so a run whose steps keep going stale
  // cannot exceed it. This stop is asked between steps; hooks.stop_build is the one that
  // interrupts a build.
  while (totals.operations_started < max_steps && !totals.manifest_needs_recovery && !(stop && stop())) {
    BranchState* state = wait_for_live_state(hooks, release);
    if (state == nullptr) break;
    // A copy, because the claim below refers to the branch id until the end of the iteration, long
    // after the state pointer has stopped being reliable.
    const BranchId branch = state->branch_id;
    // Read anew for each step, since other runs may have claimed or released levels while the
    // mutex was free.
    const std::uint64_t busy = hooks.level_claims != nullptr ? hooks.level_claims->claimed_levels(branch) : 0;
    const std::optional<OverlapDebtPace> overlap_debt =
        hooks.overlap_debt_pace ? hooks.overlap_debt_pace() : std::nullopt;
    auto step = plan_split_compaction_step(*state, hooks.run, totals, busy, overlap_debt);
    if (!step) return split_compaction_failure(std::move(totals), std::move(step.error()));
    if (!*step) break;
    // The step's levels stay claimed until it is installed or dropped; the
    // mutex is held whenever this scope ends, a throw included.
    const std::uint64_t levels = compaction_target_levels((*step)->request.target);
    // The mutex has been held since the busy levels were read, so the claim covers what the plan
    // was based on. A refusal ends the run before anything is built.
    if (hooks.level_claims != nullptr && !hooks.level_claims->claim_levels(branch, levels)) break;
    struct Claim {
      CompactingBranches* claims;
      const BranchId& branch;
      std::uint64_t levels;
      ~Claim() {
        if (claims != nullptr) claims->release_levels(branch, levels);
      }
    } claim{hooks.level_claims, branch, levels};
    // Wrapped in an optional so that the result can be constructed inside the callback, without a
    // placeholder value beforehand.
    std::optional<std::expected<PreparedCompactionOutputs, LifecycleError>> built;
    release([&] { built.emplace(build_split_compaction_step(**step, hooks.run)); });
    auto& prepared = *built;
    if (!prepared) return split_compaction_failure(std::move(totals), std::move(prepared.error()));
    if (prepared->abandoned) {
      // Nothing of the step was installed or listed: what it published goes,
      // and the steps installed before it stand.
      if (prepared->outputs && !prepared->outputs->empty()) {
        // remove_abandoned runs with the mutex released, so removing objects does not hold up
        // commits; the discard fallback runs with it held.
        if (hooks.remove_abandoned) {
          release([&] { hooks.remove_abandoned(*prepared->outputs); });
        } else if (hooks.discard) {
          hooks.discard(*prepared->outputs);
        }
      }
      totals.deferral = hooks.stopped_deferral;
      break;
    }
    // Without a candidate nothing was installed, and planning again on the same levels could come
    // to the same end, so the run stops here.
    if (!prepared->plan.candidate) break;
    // The live state is fetched a second time: the pointer used for planning dates from before the
    // build released the mutex.
    auto installed = install_split_compaction_step(wait_for_live_state(hooks, release), std::move(*prepared), hooks, totals);
    if (!installed) return split_compaction_failure(std::move(totals), std::move(installed.error()));
    if (!*installed) break;
    // The step is installed and counted by now; a false answer from the hook only keeps the next
    // one from starting.
    if (hooks.after_install && !hooks.after_install()) break;
  }
  return totals;
}

// The last level does not count, as it has no level below to move to: with 7 levels, tables in
// levels 0 to 5 answer true, and tables in level 6 alone answer false.
bool has_compactable_tables(const BranchState& state) {
  if (state.config.max_level_count < 2) return false;
  for (std::size_t level = 0; level + 1 < state.config.max_level_count && level < state.levels.size(); ++level) {
    if (!state.levels[level].empty()) return true;
  }
  return false;
}

// Works on a state the caller keeps for the whole run. Pressure mode chooses its level anew before
// each step, because an install shifts the pressure; it makes no use of the seed, which names
// drain outputs.
std::expected<CompactionRunTotals, LifecycleError> run_compaction_steps(BranchState& state, CompactionRunMode mode,
                                                                       const std::string& seed,
                                                                       const CompactionRunHooks& hooks,
                                                                       std::uint64_t max_steps) {
  CompactionRunTotals totals;
  auto fail = [&](LifecycleError e) -> std::expected<CompactionRunTotals, LifecycleError> {
    if (totals.operations_completed == 0) return std::unexpected(std::move(e));
    totals.error = std::move(e);
    return totals;
  };
  if (mode == CompactionRunMode::Pressure) {
    while (totals.operations_started < max_steps && !totals.manifest_needs_recovery) {
      if (!strongest_level_candidate(state)) {
        // The pressure the task was queued for went away before it ran.
        if (totals.operations_started == 0) totals.deferral = StaticText::from_static(kCompactionNoPressureCandidate);
        break;
      }
      if (auto deferred = compaction_preempted(state)) {
        totals.deferral = deferred->deferral;
        break;
      }
      auto rewrite = compaction_task_plan(new_compaction_task(state.branch_id, 0), state, hooks.artifact_limit);
      if (!rewrite) return fail(std::move(rewrite.error()));
      if (!*rewrite) break;
      auto step = one_step(state, **rewrite, hooks, totals);
      if (!step) return fail(std::move(step.error()));
      if (step->deferred) take_deferral(totals, *step->deferred);
      if (!step->ran) break;
    }
    return totals;
  }
  return run_compaction_drain(state, CompactionDrainRequest{seed, state.branch_id, max_steps}, hooks);
}

// Refuses a request for another branch before touching anything. On success no level above the
// last holds tables, unless the totals carry a deferral or ask for manifest recovery.
std::expected<CompactionRunTotals, LifecycleError> run_compaction_drain(BranchState& state,
                                                                       const CompactionDrainRequest& request,
                                                                       const CompactionRunHooks& hooks) {
  if (request.branch_id != state.branch_id) {
    return std::unexpected(lifecycle_lower_layer(
        LowerLayerKind::BranchRuntime, "branch runtime failed",
        BranchRuntimeError{BranchRuntimeError::InvalidCompaction{
            RowPruningError::generic("compaction drain request branch id must match branch state")}}));
  }
  CompactionRunTotals totals;
  totals.mode = CompactionRunMode::Drain;
  auto fail = [&](LifecycleError e) -> std::expected<CompactionRunTotals, LifecycleError> {
    if (totals.operations_completed == 0) return std::unexpected(std::move(e));
    totals.error = std::move(e);
    return totals;
  };
  const std::string& seed = request.identity_seed;
  const std::uint64_t max_steps = request.pass_limit;
  // Drain: pass after pass, every level but the last pushed into the next.
  const std::uint64_t last = state.config.max_level_count - 1;
  for (std::uint64_t pass = 0; has_compactable_tables(state); ++pass) {
    // A limit of 2 allows passes 0 and 1 and fails at the start of a third if tables remain. A
    // limit of 0 fails at once when there is anything to move, and succeeds when there is not.
    if (pass >= max_steps) return fail(L{L::MaintenanceTaskFailed{"compaction drain exceeded pass limit"}});
    const std::uint64_t completed_before = totals.operations_completed;
    for (std::uint64_t level = 0; level < last; ++level) {
      while (level_size(state, level) > 0) {
        // Asked before each step, not once per pass, since a long drain must give way as soon as
        // flushes fall behind. Returning the totals keeps the steps already installed.
        if (auto deferred = compaction_preempted(state)) {
          take_deferral(totals, *deferred);
          return totals;
        }
        // A level past the last level number would otherwise name another
        // level's tables once narrowed.
        if (level > std::numeric_limits<BranchLevel>::max()) {
          return fail(L{L::MaintenanceTaskFailed{"compaction drain level must fit in BranchLevel"}});
        }
        const CompactionTarget selection = level == 0 ? CompactionTarget{Kind::CompactL0, 0, 0, 0}
                                                      : CompactionTarget{Kind::CompactLevel, static_cast<BranchLevel>(level), 0, 0};
        // The started count grows with each step that goes on, so no two prefixes of a run are
        // equal; seed s gives, for example, s-pass-0-level-1-op-3.
        const std::string prefix = seed + "-pass-" + std::to_string(pass) + "-level-" + std::to_string(level) + "-op-" +
                                   std::to_string(totals.operations_started);
        auto rewrite = new_rewrite_request(state.branch_id, selection, prefix);
        if (!rewrite) return fail(std::move(rewrite.error()));
        const std::size_t before = level_size(state, level);
        auto step = one_step(state, *rewrite, hooks, totals);
        if (!step) return fail(std::move(step.error()));
        if (step->deferred) {
          take_deferral(totals, *step->deferred);
          return totals;
        }
        // No candidate at this level: the drain moves on to the next level, and the check after
        // the pass catches the case where no level moved.
        if (!step->ran) break;
        if (totals.manifest_needs_recovery) return totals;
        // Each step must shrink its level, or the while loop might never end: from 5 tables, 4 or
        // fewer must remain.
        if (level_size(state, level) >= before) {
          return fail(L{L::MaintenanceTaskFailed{"compaction drain operation made no input-level progress"}});
        }
      }
    }
    // Reached when each level gave up without a candidate. Failing here avoids repeating the same
    // idle pass until the limit.
    if (has_compactable_tables(state) && totals.operations_completed == completed_before) {
      return fail(L{L::MaintenanceTaskFailed{"compaction drain found no progress with remaining compactable tables"}});
    }
  }
  return totals;
}

// With nothing installed the report is deferred. A deferral after some installs still defers a
// drain, whose goal was not met, but a pressure run counts as reclaimed and merely carries the
// reason.
MaintenancePassReport compaction_run_report(const CompactionRunTotals& totals) {
  MaintenancePassReport report;
  const bool drain = totals.mode == CompactionRunMode::Drain;
  if (totals.operations_completed == 0) {
    const std::string_view idle = drain ? kCompactionDrainNoCandidate : kCompactionNoCandidate;
    report = pass_report(MaintenanceOutcome::Deferred, totals.deferral ? *totals.deferral : StaticText::from_static(idle));
  } else if (drain && totals.deferral) {
    report = pass_report(MaintenanceOutcome::Deferred, totals.deferral);
  } else {
    report = pass_report(MaintenanceOutcome::Reclaimed, totals.deferral);
  }
  // The fields are filled after the outcome is chosen, because each branch above replaces the
  // whole report.
  report.observed_health = totals.observed_health;
  report.objects_affected = saturating_add(totals.input_tables, totals.output_tables);
  report.state_changes = totals.operations_completed;
  report.objects = totals.output_objects;
  // Manifest recovery is tested first, so that its error gets the recovery report instead of the
  // plain failure below, which would otherwise match as well.
  if (totals.manifest_needs_recovery && totals.error) {
    report = rewrite_manifest_needs_recovery(std::move(report), *totals.error);
  } else if (totals.error) {
    report.outcome = MaintenanceOutcome::Failed;
    report.error = totals.error;
  }
  return report;
}

}  // namespace velmor::storage
