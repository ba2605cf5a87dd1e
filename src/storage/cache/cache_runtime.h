#pragma once
// CacheRuntime: the volatile storage runtime. All branch state lives in
// memory; nothing is written to a directory and everything is gone after
// close. It runs the same commit, read and branch machinery as the durable
// runtime over in-memory tables and keeps its published branch views in a
// BranchStateMap that reads consult without its mutex.
//
// Once opened, the runtime lives in a RuntimeCell (storage/cache/runtime_cell.h)
// and a CacheRuntime& is reached only through the cell's LockedRuntime guard,
// which holds the runtime mutex: the functions declared here take that
// reference, so they run under the mutex without a rule to remember. Before
// it goes into a cell (open, recovery, tests building a core of their own)
// the runtime is used directly. Unless it says otherwise, each function
// first requires the lifecycle state Open.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/branch_id.h"
#include "core/saturating.h"
#include "storage/read/branch_state_map.h"
#include "storage/read/branch_view.h"
#include "storage/backend/object_backend.h"
#include "storage/base/prefault_thread.h"
#include "storage/branch/branch_lifecycle.h"
#include "storage/branch/branch_registry.h"
#include "storage/commit/cache_commit_executor.h"
#include "storage/branch/commit_guard.h"
#include "storage/cache/branch_held_bytes.h"
#include "storage/compaction/compacting_branches.h"
#include "storage/commit/commit_limits.h"
#include "storage/commit/commit_request.h"
#include "storage/commit/commit_stamp.h"
#include "storage/commit/unresolved_gate.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/branch/branch_runtime_limits.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/lifecycle/commit_byte_estimate.h"
#include "storage/lifecycle/lifecycle_facts.h"
#include "storage/table/memory_arena.h"
#include "storage/lifecycle/lifecycle_state.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_queue.h"
#include "storage/lifecycle/unlocked_section.h"
#include "storage/lifecycle/pressure_admission.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/keys/byte_order.h"
#include "storage/table/block_cache.h"

namespace velmor::storage {

// The reserved id of the first branch of every database (sixteen 0x01 bytes).
BranchId seeded_branch_id();

// The steps a close went through; the handle reports them as a bit mask.
struct CloseSteps {
  bool commits_quiesced = false;
  bool maintenance_stopped = false;
  bool durable_state_synced = false;
  bool guards_released = false;

  friend bool operator==(const CloseSteps&, const CloseSteps&) = default;
};

enum class CloseKind : std::uint8_t { Closed, AlreadyClosed };

// The checkpoint a durable close took: None for a cache runtime, Skipped when
// there was no close budget or nothing committed since the last checkpoint.
enum class CloseCheckpoint : std::uint8_t { None = 0, Skipped = 1, Ran = 2, Failed = 3 };

struct CloseOutcome {
  CloseSteps steps;
  CloseKind kind = CloseKind::Closed;
};

struct CacheCloseReport {
  std::uint64_t task_count = 0;  // drained plus discarded, saturating
  LifecycleState state = LifecycleState::Closed;
  CloseProgress progress = CloseProgress::Finished;
  bool already_closed = false;
};

// The pressure view of one branch; `measured` is false for a branch that
// could not be found.
struct BranchPressureSnapshot {
  std::uint64_t active_bytes = 0;
  std::uint64_t frozen_bytes = 0;
  std::uint64_t frozen_tables = 0;
  std::uint64_t level_tables = 0;
  std::uint64_t inherited_layers = 0;
  std::uint64_t queued_tasks = 0;
  std::uint64_t budget_use_permille = 0;
  // Every live branch's active and frozen bytes: memory the tables hold
  // that only a flush, compaction or branch removal gives back.
  std::uint64_t runtime_mutable_bytes = 0;
  bool measured = false;

  friend bool operator==(const BranchPressureSnapshot&, const BranchPressureSnapshot&) = default;
};

// Whether maintenance made real progress between two snapshots: a table of
// the branch was flushed, compacted or materialized away, or the runtime's
// tables hold less memory. A task that merely ran, failed or left the queue
// is no progress, and neither is the budget's use, which a build in flight
// raises and lowers again.
bool pressure_eased(const BranchPressureSnapshot& before, const BranchPressureSnapshot& after);

struct BranchPressureResult {
  std::optional<MaintenanceTaskRequest> task;
  BranchPressureSnapshot snapshot;
  PressureAssessment assessment;
};

struct PoolBytes {
  BudgetPool pool = BudgetPool::ActiveMutable;
  std::uint64_t bytes = 0;

  friend bool operator==(const PoolBytes&, const PoolBytes&) = default;
};

struct ReleaseCounts {
  std::uint64_t tables = 0;
  std::uint64_t objects = 0;
  std::uint64_t readers = 0;
};

struct BranchChange {
  BranchDescriptor descriptor;
  ReleaseCounts released;
};

// Bytes charged per table identity, with their sum kept as entries change:
// every commit charges the sum, and a durable branch can hold hundreds of
// tables, so walking them per commit would make commits slower as data grows.
class TableCharges {
 public:
  void set(const Bytes& identity, std::uint64_t bytes) {
    auto [it, inserted] = by_identity_.try_emplace(identity, bytes);
    if (!inserted) {
      total_ -= std::min(it->second, total_);
      it->second = bytes;
    }
    total_ = saturating_add(total_, bytes);
  }
  void erase(const Bytes& identity) {
    auto it = by_identity_.find(identity);
    if (it == by_identity_.end()) return;
    total_ -= std::min(it->second, total_);
    by_identity_.erase(it);
  }
  std::uint64_t total() const { return total_; }
  std::size_t size() const { return by_identity_.size(); }
  auto begin() const { return by_identity_.begin(); }
  auto end() const { return by_identity_.end(); }

 private:
  std::map<Bytes, std::uint64_t> by_identity_;
  std::uint64_t total_ = 0;
};

struct CacheRuntime {
  // First, so it goes last: the tables released as the runtime is torn down
  // still find the reserve open, and it is emptied after them.
  ArenaBlockReuse arena_block_reuse;
  // Next, so the prefault thread is joined before the reserve is emptied:
  // a spare block it readied is kept and then dropped with the rest.
  PrefaultThreadUse prefault_thread_use;
  LifecycleFacts facts;
  BackendHandle backend;
  BranchRegistry registry;
  BranchId seeded_branch;
  std::shared_ptr<StorageBudgetLedger> ledger;
  MaintenanceQueue queue{1024};
  RuntimeLifecycle lifecycle;
  std::optional<CacheCloseReport> close_report;
  CommitGuardStatePtr guards;
  CommitStampState stamps;
  CommitLimits commit_limits;
  // The runtime's own visible version and the cell reads load it from.
  CommitVersion visible_version;
  std::shared_ptr<std::atomic<std::uint64_t>> visible_cell;
  UnresolvedDurableGate gate;
  BranchStateMap branch_views;
  RecoveryHealth health;
  bool background_maintenance = true;
  std::set<BranchId> blocked_branches;
  // Branches whose last view publication failed: their published view may
  // not stand for their state.
  std::set<BranchId> failed_view_publications;
  // What each live branch's in-memory tables held when last measured.
  BranchHeldBytes branch_held;
  // The commit counter as of the last commit.
  std::uint64_t commit_counter = 0;
  // Bytes of the in-memory level tables that flushes built, by table identity;
  // they stay charged until a clear or delete releases the table.
  TableCharges flushed_table_bytes;
  // The table objects flushes stored in the backend, by table identity, and
  // the block cache their readers share (none when the budget gives it 0 bytes).
  std::map<Bytes, ObjectName> flushed_table_objects;
  SharedBlockCache block_cache;
  std::uint64_t runtime_counter = 1;
  // Set once background workers run this runtime's queued tasks: only then
  // may flush and compaction work of a commit wait in the queue.
  bool workers_attached = false;
  // The threads of the worker pool (0 when passes run inline), and how many
  // of them are inside a durable task's body right now (under the mutex).
  // The last free thread is kept for flushes: a commit held for memory waits
  // for a flush, and checkpoints, compactions, staging and sweeps that each
  // sit in a slow sync must not leave it no thread to run on.
  std::uint64_t background_workers = 0;
  std::uint64_t maintenance_bodies_running = 0;
  // The quiet watch over overlap debt that only a quiet database works off
  // (OverlapDebtPace::Quiet): the visible version a wake pass ended at with
  // such debt left, and the one an idle wake then found unchanged. While the
  // visible version stays at `quiet_since`, no commit came since the workers
  // found the database idle.
  std::optional<std::uint64_t> quiet_watch;
  std::optional<std::uint64_t> quiet_since;
  // Branches whose compaction builds its outputs with the runtime mutex
  // released: a second such run of the branch does nothing meanwhile.
  CompactingBranches compacting_branches;
  // Set on the in-memory core of a durable runtime, whose forks an open
  // rebuilds from their sources.
  bool durable_core = false;
  // Forks of a durable runtime whose rows at or below the fork version are
  // held by table objects (their inherited layer's, or a table manifest
  // restored at open): their own rows flush to table objects as any
  // branch's do. Other forks keep theirs in memory and in the log.
  std::set<BranchId> durable_forks;
};

// Builds the runtime over `backend` with the branch and commit limits the
// cache open passes; the runtime is Open and holds the seeded branch.
std::expected<std::unique_ptr<CacheRuntime>, LifecycleError> new_cache_runtime(
    const LifecycleFacts& facts, BackendHandle backend, const BranchRuntimeLimits& branch_limits,
    const CommitLimits& commit_limits, std::uint64_t counter_start);
// The in-memory core of a durable runtime: built like a volatile one but
// left Recovering (and unpublished) for durable recovery to rebuild it and
// move it to Open.
std::expected<std::unique_ptr<CacheRuntime>, LifecycleError> new_recovering_durable_core(
    const LifecycleFacts& facts, BackendHandle backend, const BranchRuntimeLimits& branch_limits,
    const CommitLimits& commit_limits, std::uint64_t counter_start);

// --- publication and views -------------------------------------------------
// Publishes a fresh view of one branch; a branch that cannot be found or read
// is left unpublished.
void cache_branch_state(CacheRuntime& runtime, const BranchId& branch_id);
// The same for a branch whose state the caller already holds.
void publish_cache_branch_view(CacheRuntime& runtime, const BranchState& state);
// The same with the branch's view as the caller found it in the map (any
// earlier view of the branch, or none): it only lends the level lists the
// new view shares when the branch's levels are unchanged.
void publish_cache_branch_view(CacheRuntime& runtime, const BranchState& state, const ReadView* previous);
void publish_all_live_branches(CacheRuntime& runtime);
std::expected<BranchView, LifecycleError> capture_cache_branch_view(CacheRuntime& runtime, const BranchId& branch_id);

// --- commits -----------------------------------------------------------------
// `request` is taken over only once the executor runs: a refusal before that
// (admission, pressure, budget) leaves it whole so the caller may resend it.
std::expected<CommitOutcomeRecord, LifecycleError> commit_cache_runtime(CacheRuntime& runtime, CommitRequest& request,
                                                                        std::uint64_t expected_generation);
// The commit's byte estimate against the whole memory budget.
std::expected<void, LifecycleError> check_cache_commit_budget(const CacheRuntime& runtime,
                                                              const CommitRequest& request);
std::optional<Timestamp> last_commit_timestamp(const CacheRuntime& runtime);

// --- branches ------------------------------------------------------------------
std::expected<BranchDescriptor, LifecycleError> create_branch_cache(CacheRuntime& runtime, const BranchId& branch_id,
                                                                    std::uint64_t generation,
                                                                    std::optional<std::uint64_t> stamp);
std::expected<BranchChange, LifecycleError> clear_branch_cache(CacheRuntime& runtime, const BranchId& branch_id,
                                                               std::uint64_t expected_generation);
// Refused with "branch {} is the source of a live fork whose recovery
// depends on it" while a live fork of `branch_id` still reads rows of it at
// its fork version: such a fork is rebuilt from its source when a durable
// database opens. Both runtimes apply it before a delete.
std::expected<void, LifecycleError> check_no_dependent_forks(const CacheRuntime& core, const BranchId& branch_id);
std::expected<BranchChange, LifecycleError> delete_branch_cache(CacheRuntime& runtime, const BranchId& branch_id,
                                                                std::uint64_t expected_generation,
                                                                std::optional<std::uint64_t> stamp);
std::expected<BranchDescriptor, LifecycleError> fork_branch_cache(CacheRuntime& runtime, const BranchId& source,
                                                                  const BranchId& child, std::uint64_t generation,
                                                                  std::uint64_t fork_version,
                                                                  std::uint64_t source_first_retained,
                                                                  std::optional<std::uint64_t> stamp);
// The released in-memory tables stop counting against the memory budget.
ReleaseCounts release_cache_branch_tables(CacheRuntime& runtime, const BranchId& branch_id, const ReleasePlan& plan);
// The fork hook both runtimes pass: the source's rows still in memory become
// one in-memory table of the child, so the rest can be inherited.
ForkFlushHook fork_unsealed_slice_hook(const BranchId& source, const BranchId& child);
// Queues the materialization of a branch that reads through an inherited
// layer (coalesced with one already queued).
void queue_inherited_layer_materialization(CacheRuntime& runtime, const BranchId& branch_id);
// Linear search, deleted entries included.
std::optional<BranchDescriptor> find_cache_branch(const CacheRuntime& runtime, const BranchId& branch_id);

// --- maintenance ---------------------------------------------------------------
std::expected<std::uint64_t, LifecycleError> enqueue_cache_runtime_task(CacheRuntime& runtime,
                                                                        const MaintenanceTaskRequest& request);
std::expected<void, LifecycleError> rotate_cache_active_table(CacheRuntime& runtime, const BranchId& branch_id);

struct CacheFlushRequest {
  BranchId branch;
  std::string table_identity_seed;
  std::string table_object_id;
};
// Flushes the branch's frozen tables; the pass report says what happened.
std::expected<MaintenancePassReport, LifecycleError> flush_cache_branch(CacheRuntime& runtime,
                                                                       const CacheFlushRequest& request);
// Flushes only the oldest frozen table, named by the request's seed, and
// publishes the branch's view; "flush has no frozen state to publish" when
// the branch holds none.
std::expected<MaintenancePassReport, LifecycleError> flush_one_cache_frozen_table(CacheRuntime& runtime,
                                                                                 const CacheFlushRequest& request);
// The same for a queued flush task: each table is built with the runtime
// mutex let go through `release` and installed under it only while it is
// still the oldest frozen table. Held again on return.
std::expected<MaintenancePassReport, LifecycleError> flush_cache_branch_unlocked(CacheRuntime& runtime,
                                                                                const CacheFlushRequest& request,
                                                                                const MutexRelease& release,
                                                                                const std::function<bool()>& stop);
// The compaction drain of a branch.
std::expected<MaintenancePassReport, LifecycleError> run_cache_compaction_drain_now(CacheRuntime& runtime,
                                                                                   const BranchId& branch,
                                                                                   std::string_view table_identity);
// Runs a queued task by id: the report, or none when it cannot start now.
// With `release` (how the runtime mutex is let go) a flush or compaction
// builds its tables without the mutex; it is held again on return.
std::expected<std::optional<MaintenancePassReport>, LifecycleError> run_queued_cache_task(
    CacheRuntime& runtime, std::uint64_t task_id, const MutexRelease* release = nullptr,
    const std::function<bool()>& stop = {});
// Callers pass a branch they found under the same mutex: a branch the
// registry cannot give is a broken invariant, refused with
// MaintenanceFailed "pressure target branch is present in the catalog"
// rather than answered with an empty assessment.
inline constexpr StaticText kPressureTargetPresent = "pressure target branch is present in the catalog";
std::expected<BranchPressureResult, LifecycleError> cache_pressure_branch_state(CacheRuntime& runtime,
                                                                               const BranchId& branch_id);
// The same without the runtime-wide figure (`runtime_mutable_bytes` stays
// 0), which sums every branch: what a commit's admission reads, at a cost
// that does not grow with the number of branches.
std::expected<BranchPressureResult, LifecycleError> cache_branch_pressure_for_admission(CacheRuntime& runtime,
                                                                                       const BranchId& branch_id);
// After a rewrite pass: the first live branch (descriptor order) whose
// rewrite pressure asks for a compaction or materialization gets that one
// task queued; a refusal is dropped.
void schedule_cache_branch_followups(CacheRuntime& runtime);
// Runs the queued flush, compaction or materialization task `task_id` on the
// committing thread; its outcome is its report's. Another kind is refused
// with MaintenanceTaskFailed "post-commit inline scheduling does not support
// task kind"; a task that is not queued under that id and kind, or that
// cannot start now (already running), with "post-commit inline task was not
// pending".
inline constexpr StaticText kPostCommitTaskNotPending = "post-commit inline task was not pending";
std::expected<void, LifecycleError> run_post_commit_inline_task(CacheRuntime& runtime, MaintenanceTaskKind kind,
                                                                std::uint64_t task_id);
bool is_post_commit_task_not_pending(const LifecycleError& error);
// After a commit refused for pressure: queues the branch's relief (a flush of
// its frozen tables, a level compaction, a materialization) and, when no
// worker may take it now, runs the flush and the compaction inline.
std::expected<void, LifecycleError> handle_cache_commit_pressure(CacheRuntime& runtime, const BranchId& branch_id);
// One step of background maintenance: runs one queued task; false when there
// was nothing to run. `release` as for `run_queued_cache_task`.
bool cache_maintenance_wake_step(CacheRuntime& runtime, const MutexRelease* release = nullptr,
                                 const std::function<bool()>& stop = {});
// Whether flush and compaction work the committing thread would do may be
// queued for the workers instead: they run, and the memory budget is less
// than three quarters charged (past that, the commit does it at once, so
// the budget is not refused for work still waiting in the queue).
bool cache_work_may_wait_for_workers(const CacheRuntime& runtime);
// The same for the flush of `state`'s frozen tables, which also needs the
// frozen pool (tables and bytes) at most half full, so commits go on while
// the queued flush waits for a worker.
bool cache_flush_may_wait_for_workers(const CacheRuntime& runtime, const BranchState& state);
// Whether some queued task is not running yet (a wake step may find one).
bool cache_maintenance_task_waiting(const CacheRuntime& runtime);

// --- facts -------------------------------------------------------------------
// Refreshes the held mutable bytes of all branches into the footprint record
// and the ledger's external counter.
// Measures every branch again.
void refresh_held_mutable_bytes(CacheRuntime& runtime);
// A live branch's active and frozen table bytes; 0 for none or a deleted one.
std::uint64_t branch_bytes(const BranchRegistryEntry* entry);
// Measures one branch again (a commit, create or fork changed only it).
void refresh_branch_held_bytes(CacheRuntime& runtime, const BranchId& branch_id);
// The same from the branch's registry entry the caller found already (null
// when the branch is not in the registry).
void refresh_branch_held_bytes(CacheRuntime& runtime, const BranchId& branch_id, const BranchRegistryEntry* entry);
std::vector<PoolBytes> cache_memory_usage(CacheRuntime& runtime);
BranchTableFigures branch_table_figures(const BranchState& state);

// --- close ---------------------------------------------------------------------
// One drain-before-close task run by the cache close, by kind: a flush of
// one branch (its active table frozen first), one compaction step, a
// materialization, a health collection (nothing to do); any other kind fails
// with "cache drain rejected a task kind that cache mode does not
// implement". A failure is the report's, never the close's.
MaintenancePassReport run_cache_drain_task(CacheRuntime& runtime, const MaintenanceTaskRequest& task);

// How the close treats the drain-before-close tasks left in the queue: runs
// them (`run_cache_drain_task`), or, after a durable close's own drain ran
// its tasks, only accounts for what is left.
enum class CloseDrain : std::uint8_t { RunTasks, AccountOnly };

// Not gated on Open; see the lifecycle rules for close.
std::expected<CloseOutcome, LifecycleError> close_cache_runtime(CacheRuntime& runtime,
                                                                CloseDrain drain = CloseDrain::RunTasks);

}  // namespace velmor::storage
