#pragma once
// The cache runtime's background work in three phases, so that the runtime
// mutex is held only to choose work and to publish it, never while tables
// are built:
//   1. a preparing step, under the mutex, takes a queued task into its lane
//      and either finishes it on the spot, finds nothing, fails, or hands
//      back a PreparedCacheTask: the admitted task with private copies of
//      what its work reads and the instant it was prepared;
//   2. run_prepared_cache_task, with the mutex released, builds the output
//      from what the prepared task holds; it takes no runtime lock;
//   3. under the mutex again, a failed run completes its task as failed;
//      any other output goes to run_cache_background_candidate, which
//      checks that the output still fits the branch, installs it or defers
//      the task as stale, completes the task and queues follow-up work.
// Between phases 1 and 3 the task stays active in its lane, so no second
// task of that lane starts meanwhile.
//
// A compaction task takes up to kCompactionStepsPerRun scored steps, each a
// candidate of its own: publishing one step plans the next under the mutex
// and hands it back to run, until the run ends and the task completes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/materialization.h"
#include "storage/compaction/compaction_runner.h"
#include "storage/cache/cache_runtime.h"
#include "storage/cache/cache_table_objects.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_queue.h"
#include "storage/lifecycle/unlocked_section.h"

namespace velmor::storage {

using CacheTaskClock = std::chrono::steady_clock;

// Where a flush drain puts its tables: the branch, the identity seed of the
// first table (later ones get "-1", "-2", ...) and the object id.
struct CacheFlushTarget {
  BranchId branch;
  std::string table_identity_seed;
  std::string table_object_id;
};

// A flush drain of the tables a branch held frozen when it was prepared,
// oldest first. Frozen tables never change, so copies of their entries read
// exactly the rows the branch holds; the install takes each only while it
// is still the branch's oldest frozen table.
struct PreparedFlushWork {
  PendingMaintenanceTask task;
  CacheFlushTarget target;
  std::uint64_t generation = 0;
  std::vector<FrozenTable> frozen;  // oldest first
  CacheFlushTools tools;
  // Turns true when the runtime stops maintenance: the volatile rows vanish
  // with it, so the build gives up between rows.
  std::function<bool()> stop;
  CacheTaskClock::time_point prepared_at;
};

// A materialization of one inherited layer, built from a view of the
// branch's levels and layers taken at preparation.
struct PreparedMaterializationWork {
  PendingMaintenanceTask task;
  BranchId branch;
  std::uint64_t generation = 0;
  MaterializationRequest request;
  BranchState view;
  CacheTaskClock::time_point prepared_at;
};

// What a compaction task carries from one step to the next: its totals, the
// hooks its steps publish and install through, and its limits.
struct CacheCompactionRun {
  CompactionRunTotals totals;
  SplitCompactionHooks hooks;
  std::uint64_t max_steps = 0;
  std::function<bool()> stop;
};

// One scored step of a compaction task, planned on the branch's live state;
// the build reads a view of the branch's levels taken with the plan.
struct PreparedCompactionWork {
  PendingMaintenanceTask task;
  BranchId branch;
  std::uint64_t generation = 0;
  SplitCompactionStep step;
  std::unique_ptr<CacheCompactionRun> run;
  CacheTaskClock::time_point prepared_at;
};

// One prepared unit of background work, owned and consumed by its runner.
struct PreparedCacheTask {
  std::variant<PreparedFlushWork, PreparedCompactionWork, PreparedMaterializationWork> work;

  const PendingMaintenanceTask& task() const;
  const BranchId& branch() const;
};
// The same record under the name the maintenance wake uses for it.
using BackgroundCandidate = PreparedCacheTask;

// What a preparing step returns (or a LifecycleError).
struct CacheDrainStep {
  enum class Kind : std::uint8_t {
    StepRan = 0,        // a task was completed by the step; `report` holds its report
    StepCandidate = 1,  // `candidate` holds work still to run
    StepIdle = 2,       // no task was ready
  };
  Kind kind = Kind::StepIdle;
  std::unique_ptr<MaintenancePassReport> report;
  std::unique_ptr<BackgroundCandidate> candidate;

  static CacheDrainStep idle() { return CacheDrainStep{}; }
  static CacheDrainStep ran(MaintenancePassReport report);
  static CacheDrainStep prepared(PreparedCacheTask candidate);
};

// One table of a flush drain as built: a table with rows becomes a table
// object (`built`); an empty one needs nothing built and is only dropped.
struct BuiltFlushTable {
  FrozenTable source;
  std::string identity;
  std::optional<PreparedCacheFlush> built;
};

struct FlushWorkOutput {
  PendingMaintenanceTask task;
  CacheFlushTarget target;
  std::uint64_t generation = 0;
  std::vector<BuiltFlushTable> tables;  // oldest first, a prefix of the prepared ones
  // The build stopped (the runtime stops maintenance) before the next table.
  bool stopped = false;
  CacheTaskClock::duration elapsed{};
};

// A compaction step's build goes back to its run whether it succeeded or
// not: a failure after earlier steps installed still has their replaced
// tables to release, and is kept in the run's totals.
struct CompactionWorkOutput {
  PendingMaintenanceTask task;
  BranchId branch;
  std::uint64_t generation = 0;
  std::expected<PreparedCompactionOutputs, LifecycleError> built;
  std::unique_ptr<CacheCompactionRun> run;
  CacheTaskClock::duration elapsed{};
};

struct MaterializationWorkOutput {
  PendingMaintenanceTask task;
  BranchId branch;
  std::uint64_t generation = 0;
  MaterializationRequest request;
  // None when the layer was gone from the view the build read.
  std::optional<PreparedMaterialization> planned;
  std::vector<TableDescriptor> tables;
  CacheTaskClock::duration elapsed{};
};

// The runner's result. A failed run carries only its error: the caller
// keeps its own copy of the task.
struct PreparedCacheTaskOutput {
  struct Failed {
    LifecycleError error;
  };
  std::variant<Failed, FlushWorkOutput, CompactionWorkOutput, MaterializationWorkOutput> result;

  bool failed() const { return std::holds_alternative<Failed>(result); }
};

// --- phase 2: without the runtime mutex ------------------------------------
// Consumes the prepared task and builds its output; never fails other than
// by returning Failed. It touches only what the task holds (the tables the
// copies refer to are shared and only read) and the budget ledger, which
// locks itself.
PreparedCacheTaskOutput run_prepared_cache_task(PreparedCacheTask prepared);
// The same runner under the name the maintenance wake uses.
inline PreparedCacheTaskOutput run_cache_background_work(BackgroundCandidate candidate) {
  return run_prepared_cache_task(std::move(candidate));
}

// --- phases 1 and 3: under the runtime mutex --------------------------------
// The flush drain step: takes the next startable flush task (smallest class,
// then sequence) into the flush lane and prepares the drain of its branch's
// frozen tables. A task whose branch is deleted, missing or holds no frozen
// table is completed on the spot. Idle when no flush task can start.
std::expected<CacheDrainStep, LifecycleError> run_cache_flush_drain(CacheRuntime& runtime,
                                                                    const std::function<bool()>& stop = {});
// The rewrite step: the next startable task of another kind (smallest class,
// then sequence). A compaction's first step, or a materialization whose
// layer needs building, is prepared; a task that ends at once, and every
// other kind, comes back as run. `release` lets a preparation wait out a
// write group holding the branch's state.
std::expected<CacheDrainStep, LifecycleError> run_cache_rewrite_task(CacheRuntime& runtime,
                                                                     const MutexRelease* release = nullptr,
                                                                     const std::function<bool()>& stop = {});

// Publishes a finished output other than Failed: installs it when the branch
// is still the one it was prepared for and the inputs are still in place,
// else defers the task with "background maintenance candidate became stale
// before publish"; completes the task; republishes the branch's view and
// queues follow-up work. `release`, when given, lets a publication wait out
// a write group that holds the branch's state for a moment. The error is
// the completion's own (the task was not found active): the wake stops.
std::expected<MaintenancePassReport, LifecycleError> run_cache_background_candidate(
    CacheRuntime& runtime, PreparedCacheTaskOutput output, const MutexRelease* release = nullptr);

// Completes a task whose run failed: outcome failed, carrying the error and
// the task's kind.
std::expected<MaintenancePassReport, LifecycleError> complete_failed_cache_task(CacheRuntime& runtime,
                                                                                const PendingMaintenanceTask& task,
                                                                                LifecycleError error);

// Phases 2 and 3 for a prepared candidate: the work runs through `release`
// (inline when absent) and its output is published or, when the run failed,
// the task is completed as failed.
std::expected<MaintenancePassReport, LifecycleError> finish_cache_background_candidate(
    CacheRuntime& runtime, BackgroundCandidate candidate, const MutexRelease* release);

// --- the pieces the phases are made of ---------------------------------------
// Preparation of a flush drain of `target.branch` for an admitted `task`:
// a report when it ends at once (no frozen table: nothing to publish), or
// the prepared work.
std::expected<std::variant<MaintenancePassReport, PreparedFlushWork>, LifecycleError> prepare_cache_flush_work(
    CacheRuntime& runtime, const PendingMaintenanceTask& task, const CacheFlushTarget& target,
    const std::function<bool()>& stop);
// Builds the tables oldest first; a failure of the first one is the error, a
// later one ends the build with what was built.
std::expected<FlushWorkOutput, LifecycleError> build_cache_flush_work(PreparedFlushWork work);
// Installs the built tables in order while each is still the branch's
// oldest frozen table; the rest is dropped (objects deleted) and the pass
// deferred as stale when nothing was installed for that reason.
MaintenancePassReport install_cache_flush_work(CacheRuntime& runtime, FlushWorkOutput output);

// Preparation of a compaction task: its report when it ends before a step
// is built (a misdirected or canceled task, no candidate, a preemption or a
// deferral of its rewrite, another run compacting the branch), or its first
// step. `release` lets the preparation wait out a write group holding the
// branch's state.
std::expected<std::variant<MaintenancePassReport, PreparedCompactionWork>, LifecycleError>
prepare_cache_compaction_work(CacheRuntime& runtime, const PendingMaintenanceTask& task, const MutexRelease* release,
                              const std::function<bool()>& stop);
CompactionWorkOutput build_cache_compaction_work(PreparedCompactionWork work);
// Installs a built step (or defers the run as stale), then plans the next
// one; the run's report once it ends.
std::expected<std::variant<MaintenancePassReport, PreparedCompactionWork>, LifecycleError>
install_cache_compaction_work(CacheRuntime& runtime, CompactionWorkOutput output, const MutexRelease* release);
// The compaction pieces the runs share (in cache_compaction.cpp): the split
// hooks of a branch at `generation`, and the end of a run (replaced tables
// released, the branch's view republished, the report).
SplitCompactionHooks cache_split_compaction_hooks(CacheRuntime& runtime, const BranchId& branch,
                                                  std::uint64_t generation, std::function<bool()> still_in_memory);
std::expected<MaintenancePassReport, LifecycleError> finish_cache_compaction(
    CacheRuntime& runtime, const BranchId& branch, std::expected<CompactionRunTotals, LifecycleError> totals);

// Preparation of a materialization task: its report when its outcome is
// decided at once (no layer, a layer with nothing to build), or the work.
std::expected<std::variant<MaintenancePassReport, PreparedMaterializationWork>, LifecycleError>
prepare_cache_materialization_work(CacheRuntime& runtime, const PendingMaintenanceTask& task);
std::expected<MaterializationWorkOutput, LifecycleError> build_cache_materialization_work(
    PreparedMaterializationWork work);
// Installs a built layer when the branch is still the one it was built from;
// a stale output defers the task. An install refusal that is no staleness is
// returned as the error.
std::expected<MaintenancePassReport, LifecycleError> install_cache_materialization_work(
    CacheRuntime& runtime, const MaterializationWorkOutput& output, const MutexRelease* release);

// Follow-up work. After a flush: a compaction of the branch once its levels
// hold a due candidate (an identical queued task absorbs it). After a
// rewrite: whether the branch's pressure is looked at again, because tables
// changed or a built output went stale.
void queue_level_compaction_if_due(CacheRuntime& runtime, const BranchId& branch);
bool rewrite_changed_tables(const MaintenancePassReport& report);

// The deferral of a candidate whose branch moved on while its work ran:
// "background maintenance candidate became stale before publish", the
// incomplete flag set, and the failure that showed it, when there was one.
MaintenancePassReport stale_candidate_report(std::optional<LifecycleError> error);

}  // namespace velmor::storage
