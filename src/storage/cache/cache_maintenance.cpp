// The cache runtime's maintenance: queue admission for the volatile task
// kinds, rotation of an active table, the in-memory flush of frozen tables
// into level-0 tables (whole, or in the prepared pieces of the background
// flush drain) and pressure. The background wake step is in cache_background.cpp.

#include <algorithm>
#include <tuple>

#include "core/saturating.h"
#include "storage/names/object_name.h"
#include "storage/branch/apply_rows.h"
#include "storage/branch/maintenance_target.h"
#include "storage/cache/cache_background.h"
#include "storage/cache/cache_compaction.h"
#include "storage/branch/materialization_task.h"
#include "storage/cache/cache_runtime.h"
#include "storage/cache/cache_table_objects.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/flush/flush_drain.h"
#include "storage/table/mutable_table.h"
#include "storage/lifecycle/commit_byte_estimate.h"
#include "storage/maintenance/branch_candidates.h"
#include "storage/maintenance/branch_pressure.h"
#include "storage/maintenance/lane_runner.h"
#include "storage/maintenance/task_binding.h"
#include "storage/lifecycle/unlocked_section.h"

namespace velmor::storage {
namespace {

// Turns frozen tables into level-0 tables, and admits, runs and drains the maintenance tasks
// behind that. Tasks enter the queue through one admission function and leave it through
// run_queued_cache_task, which works in place or, when given a release, prepares and installs
// under the mutex and builds with it let go. Flushes take the oldest frozen table first, from the
// back of the frozen list, and end by refreshing the cached branch state and the charged bytes.
// Commit pressure feeds the same queue and runs its tasks on the committing thread when workers
// cannot be waited for.
LifecycleError branch_missing(const BranchId& branch) {
  return wrap_commit_runtime_error(CommitRuntimeError{CommitRuntimeError::BranchNotFound{branch}});
}

// These are the kinds that run_queued_cache_task and run_cache_drain_task have a case for. A kind
// accepted here without a case there would be queued and then fail when it is run.
bool volatile_kind(MaintenanceTaskKind kind) {
  return kind == MaintenanceTaskKind::Flush || kind == MaintenanceTaskKind::Compaction ||
         kind == MaintenanceTaskKind::Materialization || kind == MaintenanceTaskKind::HealthCollection;
}

// Turns the oldest frozen table of `state` into a level-0 table object.
std::expected<MaintenancePassReport, LifecycleError> flush_one_frozen_table(CacheRuntime& runtime,
                                                                           BranchState& state,
                                                                           const std::string& identity) {
  // Frozen tables are kept newest first, so the back is the oldest. The loops that call this end
  // only when the list is empty, so a successful call has to take one table off it.
  const FrozenTable& oldest = state.frozen.back();
  if (oldest.facts.row_count == 0) {
    // Copied before the pop, because `oldest` refers into the list and dangles afterwards.
    const std::uint64_t bytes = oldest.facts.byte_total;
    state.frozen.pop_back();
    // The total is unsigned, so it is held at zero instead of wrapping: a total of 100 less a
    // table of 120 gives 0.
    state.frozen_byte_total = state.frozen_byte_total >= bytes ? state.frozen_byte_total - bytes : 0;
  } else {
    // A failed build returns before anything is installed, so the frozen table stays in place with
    // its rows readable and can be flushed again later.
    auto prepared = prepare_cache_flush_table(runtime, state, oldest, identity);
    if (!prepared) return std::unexpected(prepared.error());
    // No stop function was passed to the build, so the empty result that build_cache_flush_work
    // treats as stopped is not looked for here.
    install_cache_flush_table(runtime, state, std::move(**prepared));
  }
  MaintenancePassReport report = pass_report(MaintenanceOutcome::Reclaimed);
  report.objects_affected = 1;
  report.state_changes = 1;
  report.objects.push_back(identity);
  return report;
}

// The checks that begin a flush of the cache runtime: the branch's current
// generation, or why the flush cannot start.
std::expected<std::uint64_t, LifecycleError> admit_cache_flush(const CacheRuntime& runtime,
                                                               const CacheFlushRequest& request) {
  // The replay of a long log flushes its frozen tables as it goes, before
  // the durable runtime it rebuilds is open.
  if (runtime.lifecycle.state != LifecycleState::Recovering) {
    if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  }
  auto entry = registry_branch_entry(runtime.registry, request.branch);
  if (!entry) return std::unexpected(branch_missing(request.branch));
  // Both name parts are checked before any table is touched, so a bad name fails the flush with
  // the branch unchanged.
  if (auto ok = validate_flush_component("table identity seed", request.table_identity_seed); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_flush_component("table object id", request.table_object_id); !ok) {
    return std::unexpected(ok.error());
  }
  // Callers look the branch up again at this generation, which is how a branch replaced in the
  // meantime is told apart from the one admitted here.
  return entry->descriptor->generation;
}

// Level-0 tables a queued flush leaves before it queues their merge. A merge
// of level 0 rewrites every level-1 table its keys overlap (all of them, for
// keys written in no particular order) and holds its inputs and outputs in
// memory at once, while one more level-0 table costs a point read little more
// than a filter probe. So the workers merge level 0 later than the flushing
// thread would (see compact_cache_after_flush), but they do merge it: without
// this, flushes on the workers would let level 0 grow with every flush.
constexpr std::size_t kQueuedFlushLevelZeroTrigger = 8;

}  // namespace

// Queues a compaction of `branch` once its levels hold a scored candidate
// that is due; an identical queued task absorbs it.
void queue_level_compaction_if_due(CacheRuntime& runtime, const BranchId& branch) {
  // Every early return is silent, and a refused enqueue is ignored too: this follows a flush whose
  // own result must not change because its follow-up could not be queued.
  if (!admit_open_operation(runtime.lifecycle)) return;
  auto entry = registry_branch_entry(runtime.registry, branch);
  if (!entry) return;
  const std::optional<LevelCandidate> candidate = strongest_level_candidate(*entry->state);
  if (!candidate) return;
  // Only level 0 waits for the trigger. With 7 tables nothing is queued and with 8 the merge is,
  // while a candidate on a deeper level is queued whatever its table count.
  if (candidate->level == 0 && candidate->table_count < kQueuedFlushLevelZeroTrigger) return;
  (void)enqueue_cache_runtime_task(runtime, new_compaction_task(branch, 0));
}

// Gathers the sizes that the rotation checks and the pressure snapshot work from. The frozen list
// holds one figure per table, so its length doubles as the frozen table count.
BranchTableFigures branch_table_figures(const BranchState& state) {
  BranchTableFigures f;
  f.active_rows = table_source_row_count(state.active);
  f.active_bytes = table_source_byte_total(state.active);
  for (const auto& t : state.frozen) f.frozen_bytes.push_back(t.facts.byte_total);
  f.max_frozen_tables = state.config.max_frozen_tables;
  f.active_rotation_bytes = state.config.active_rotation_bytes;
  return f;
}

std::expected<std::uint64_t, LifecycleError> enqueue_cache_runtime_task(CacheRuntime& runtime,
                                                                        const MaintenanceTaskRequest& request) {
  // Refused before the queue sees the request, so a task kind that needs durable storage never
  // gets a task id here.
  if (!volatile_kind(request.kind)) {
    return std::unexpected(LifecycleError{
        LifecycleError::MaintenanceTaskFailed{"volatile runtime does not support durable maintenance task"}});
  }
  return runtime.queue.enqueue(request, runtime.lifecycle, *runtime.ledger,
                               registry_materialization_binder(runtime.registry));
}

std::expected<void, LifecycleError> rotate_cache_active_table(CacheRuntime& runtime, const BranchId& branch_id) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  auto entry = registry_branch_entry(runtime.registry, branch_id);
  if (!entry) return std::unexpected(branch_missing(branch_id));
  // With frozen tables waiting, a flush makes room first; without any the
  // active table cannot be frozen at all.
  auto decision = classify_rotation_budget(*runtime.ledger, branch_table_figures(*entry->state));
  if (!decision) return std::unexpected(decision.error());
  // Success does not mean that the table was rotated: in this case the active table is left as it
  // was and the caller has to flush before it can be frozen.
  if (*decision == RotationDecision::FlushFrozenFirst) return {};
  auto state = registry_branch_entry_for_generation(runtime.registry, branch_id, entry->descriptor->generation);
  if (!state) return std::unexpected(state.error());
  rotate_active_table(**state);
  // Follows the change to the tables, as in the flushes below, so that the cached state is renewed
  // from the rotated tables and not from the earlier ones.
  cache_branch_state(runtime, branch_id);
  return {};
}

namespace {

// The branch a flush request may flush, once the request is admitted, at the
// generation the admission saw.
std::expected<BranchState*, LifecycleError> admitted_flush_branch(CacheRuntime& runtime,
                                                                  const CacheFlushRequest& request) {
  // Admission and lookup share one generation, so the state handed back belongs to the branch that
  // passed the checks.
  auto generation = admit_cache_flush(runtime, request);
  if (!generation) return std::unexpected(generation.error());
  return registry_branch_entry_for_generation(runtime.registry, request.branch, *generation);
}

}  // namespace

std::expected<MaintenancePassReport, LifecycleError> flush_one_cache_frozen_table(CacheRuntime& runtime,
                                                                                 const CacheFlushRequest& request) {
  auto state = admitted_flush_branch(runtime, request);
  if (!state) return std::unexpected(state.error());
  if ((*state)->frozen.empty()) {
    return pass_report(MaintenanceOutcome::Nothing, StaticText("flush has no frozen state to publish"));
  }
  auto one = flush_one_frozen_table(runtime, **state, request.table_identity_seed);
  // Done on failure as well, while the byte refresh after it is needed only when a table was
  // really taken off the frozen list.
  cache_branch_state(runtime, request.branch);
  if (one) refresh_held_mutable_bytes(runtime);
  return one;
}

std::expected<MaintenancePassReport, LifecycleError> flush_cache_branch(CacheRuntime& runtime,
                                                                       const CacheFlushRequest& request) {
  auto state = admitted_flush_branch(runtime, request);
  if (!state) return std::unexpected(state.error());
  if ((*state)->frozen.empty()) {
    return pass_report(MaintenanceOutcome::Nothing, StaticText("flush has no frozen state to publish"));
  }
  MaintenancePassReport total = pass_report(MaintenanceOutcome::Reclaimed);
  std::uint64_t ordinal = 0;
  while (!(*state)->frozen.empty()) {
    std::string identity = request.table_identity_seed;
    // The first table takes the plain seed and later ones get a number: three tables flushed with
    // seed "x" become "x", "x-1" and "x-2".
    if (ordinal > 0) identity += "-" + std::to_string(ordinal);
    ++ordinal;
    auto one = flush_one_frozen_table(runtime, **state, identity);
    if (!one) {
      cache_branch_state(runtime, request.branch);
      // An error is returned only when nothing was flushed. If the second of three tables fails,
      // the caller gets a success report for the first, and the other two stay frozen for a later
      // flush.
      if (total.objects_affected == 0) return std::unexpected(one.error());
      break;
    }
    total.objects_affected += one->objects_affected;
    total.state_changes += one->state_changes;
    total.objects.insert(total.objects.end(), one->objects.begin(), one->objects.end());
  }
  cache_branch_state(runtime, request.branch);
  refresh_held_mutable_bytes(runtime);
  return total;
}

std::expected<std::variant<MaintenancePassReport, PreparedFlushWork>, LifecycleError> prepare_cache_flush_work(
    CacheRuntime& runtime, const PendingMaintenanceTask& task, const CacheFlushTarget& target,
    const std::function<bool()>& stop) {
  // First of three steps, run with the mutex held. It returns either a finished report, when there
  // is nothing to flush, or a work item holding what the build needs without going back to the
  // runtime.
  const CacheFlushRequest request{target.branch, target.table_identity_seed, target.table_object_id};
  auto generation = admit_cache_flush(runtime, request);
  if (!generation) return std::unexpected(generation.error());
  BranchState* state = live_compaction_state(runtime.registry, target.branch, *generation);
  if (state == nullptr) return std::unexpected(branch_missing(target.branch));
  if (state->frozen.empty()) {
    return pass_report(MaintenanceOutcome::Nothing, StaticText("flush has no frozen state to publish"));
  }
  // The frozen list is copied in reverse, so index 0 of the work is the oldest table. The build
  // numbers its outputs in that order, and the install expects them in it.
  PreparedFlushWork work;
  work.task = task;
  work.target = target;
  work.generation = *generation;
  // Only the tables frozen when the drain began: later rotations queue a
  // flush of their own.
  work.frozen.assign(state->frozen.rbegin(), state->frozen.rend());
  // Taken from the runtime now because the build step has no access to it: it sees only what this
  // work item carries.
  work.tools = cache_flush_tools(runtime);
  work.stop = stop;
  // The elapsed time is counted from here, so it includes any wait between preparing and building.
  work.prepared_at = CacheTaskClock::now();
  return work;
}

std::expected<FlushWorkOutput, LifecycleError> build_cache_flush_work(PreparedFlushWork work) {
  // Second step, which may run with the mutex let go because it works only on what the work item
  // holds. Its output is a run of tables starting at the oldest with no gaps: a stop or a failure
  // cuts the run short but never skips a table.
  FlushWorkOutput out;
  out.task = std::move(work.task);
  out.target = std::move(work.target);
  out.generation = work.generation;
  for (std::size_t ordinal = 0; ordinal < work.frozen.size(); ++ordinal) {
    // Asked between tables as well as inside each build, so a stop does not have to wait for the
    // rest of the list; tables already built are kept for the install.
    if (work.stop && work.stop()) break;
    const FrozenTable& frozen = work.frozen[ordinal];
    std::string identity = out.target.table_identity_seed;
    if (ordinal > 0) identity += "-" + std::to_string(ordinal);
    if (frozen.facts.row_count == 0) {
      // An empty table is passed on without a built table. The install then drops it in its turn,
      // which keeps the tables behind it lined up with the frozen list.
      out.tables.push_back(BuiltFlushTable{frozen, std::move(identity), std::nullopt});
      continue;
    }
    // Building the table object takes far longer than filtering its keys:
    // meanwhile reads pass the frozen table by on its filter.
    build_frozen_table_filter(frozen);
    auto built = prepare_cache_flush_table(work.tools, out.target.branch, frozen, identity, work.stop);
    if (!built) {
      // The error matters only when there is nothing to install. If the third table fails, the
      // first two still go in, and the third stays frozen.
      if (out.tables.empty()) return std::unexpected(std::move(built.error()));
      break;
    }
    // An empty result means the stop was seen during the build. The unfinished table is left out,
    // and the earlier ones are still installed.
    if (!*built) {
      out.stopped = true;
      break;
    }
    out.tables.push_back(BuiltFlushTable{frozen, std::move(identity), std::move(**built)});
  }
  out.elapsed = CacheTaskClock::now() - work.prepared_at;
  return out;
}

MaintenancePassReport install_cache_flush_work(CacheRuntime& runtime, FlushWorkOutput output) {
  // Looked up again for each table, not kept across the loop. It gives null once the runtime is no
  // longer open or the branch is gone at the generation the work was prepared for.
  auto live = [&]() -> BranchState* {
    if (runtime.lifecycle.state != LifecycleState::Open) return nullptr;
    return live_compaction_state(runtime.registry, output.target.branch, output.generation);
  };
  MaintenancePassReport total = pass_report(MaintenanceOutcome::Reclaimed);
  bool went_stale = false;
  std::size_t next = 0;
  for (; next < output.tables.size(); ++next) {
    BuiltFlushTable& one = output.tables[next];
    // A frozen table never changes: the built table stands for it only while
    // it is still the oldest frozen table (an inline flush, a clear or a
    // delete may have taken it meanwhile).
    BranchState* state = live();
    if (state == nullptr || state->frozen.empty() || !same_frozen_table(state->frozen.back(), one.source)) {
      // Losing an empty table wastes no work, so only a table that was really built marks the pass
      // as stale.
      went_stale = one.built.has_value();
      // The first mismatch ends the install. With A and B built and A already flushed by another
      // path, neither is installed: both are dropped below, and B stays frozen for a later flush.
      break;
    }
    if (one.built) {
      install_cache_flush_table(runtime, *state, std::move(*one.built));
    } else {
      const std::uint64_t bytes = state->frozen.back().facts.byte_total;
      state->frozen.pop_back();
      state->frozen_byte_total = state->frozen_byte_total >= bytes ? state->frozen_byte_total - bytes : 0;
    }
    total.objects_affected += 1;
    total.state_changes += 1;
    if (one.built) total.objects.push_back(one.identity);
  }
  // What was built for tables taken meanwhile is dropped unseen.
  for (; next < output.tables.size(); ++next) {
    // The index still stands at the table that failed its check, so that one is dropped along with
    // those after it.
    const BuiltFlushTable& dropped = output.tables[next];
    if (!dropped.built) continue;
    for (const PreparedCacheTable& table : dropped.built->tables) {
      // No branch will ever list these tables, so their objects are deleted here and their blocks
      // removed from the block cache; otherwise both would keep taking up memory.
      if (table.object) (void)runtime.backend->delete_object(*table.object);
      if (runtime.block_cache) runtime.block_cache->invalidate_table(table.table.identity);
    }
  }
  cache_branch_state(runtime, output.target.branch);
  refresh_held_mutable_bytes(runtime);
  // The reasons count only when nothing went in. A pass that installed one table and then went
  // stale reports the one as reclaimed.
  if (total.state_changes == 0) {
    // The pass installed nothing, and says why.
    if (went_stale) {
      return stale_candidate_report(
          LifecycleError{LifecycleError::MaintenanceTaskFailed{"background flush candidate became stale before publish"}});
    }
    if (output.stopped) return pass_report(MaintenanceOutcome::Canceled);
    return pass_report(MaintenanceOutcome::Nothing);
  }
  return total;
}

std::expected<MaintenancePassReport, LifecycleError> flush_cache_branch_unlocked(CacheRuntime& runtime,
                                                                                const CacheFlushRequest& request,
                                                                                const MutexRelease& release,
                                                                                const std::function<bool()>& stop) {
  const CacheFlushTarget target{request.branch, request.table_identity_seed, request.table_object_id};
  // The task is left blank because the install reads only the target, the generation, the tables
  // and the stopped mark from the output.
  auto prepared = prepare_cache_flush_work(runtime, PendingMaintenanceTask{}, target, stop);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto* report = std::get_if<MaintenancePassReport>(&*prepared)) return std::move(*report);
  // Filled inside the release callback and read right after it, so `release` must have run the
  // callback, and hold the mutex again, by the time it returns.
  std::optional<std::expected<FlushWorkOutput, LifecycleError>> built;
  release([&] { built.emplace(build_cache_flush_work(std::get<PreparedFlushWork>(std::move(*prepared)))); });
  if (!*built) return std::unexpected(std::move(built->error()));
  return install_cache_flush_work(runtime, std::move(**built));
}

std::expected<MaintenancePassReport, LifecycleError> run_cache_compaction_drain_now(CacheRuntime& runtime,
                                                                                   const BranchId& branch,
                                                                                   std::string_view seed) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  auto entry = registry_branch_entry(runtime.registry, branch);
  if (!entry) return std::unexpected(branch_missing(branch));
  if (!entry->state->frozen.empty()) {
    // Rows whose flush is still queued are part of what the caller asked to
    // compact: they become level-0 tables first.
    const std::string name = std::string(seed) + "-flush";
    // The flush gets its own name: seed "s" flushes as "s-flush" while the compaction runs under
    // "s", which keeps the two sets of outputs apart. The active table is not rotated here, so
    // only rows already frozen are moved to level 0.
    if (auto flushed = flush_cache_branch(runtime, CacheFlushRequest{branch, name, name}); !flushed) {
      return std::unexpected(flushed.error());
    }
  }
  return run_cache_compaction(runtime, branch, CompactionRunMode::Drain, std::string(seed), kCompactionDrainPassLimit);
}

namespace {

// A misdirected drain task: its report carries the reason as its note too.
MaintenancePassReport drain_task_failed(StaticText message) {
  MaintenancePassReport report = failed_pass_report(LifecycleError{LifecycleError::MaintenanceTaskFailed{message}});
  report.failure_message = message;
  return report;
}

// A flush task the close drains: the branch's active table is frozen (when
// it holds rows and the frozen pool takes it) and every frozen table becomes
// a level-0 table, named as any flush drain names its outputs.
std::expected<MaintenancePassReport, LifecycleError> drain_cache_flush_at_close(CacheRuntime& runtime,
                                                                               const BranchId& branch) {
  // Unlike the other flush paths, this one does not ask for an open runtime, since it runs while
  // the runtime is closing.
  auto identity = flush_table_identity(branch);
  if (!identity) return std::unexpected(identity.error());
  auto entry = registry_branch_entry(runtime.registry, branch);
  if (!entry) return std::unexpected(branch_missing(branch));
  auto state = registry_branch_entry_for_generation(runtime.registry, branch, entry->descriptor->generation);
  if (!state) return std::unexpected(state.error());
  BranchState& s = **state;
  // An empty active table is left alone, which avoids freezing a table that the loop below would
  // only throw away.
  if (table_source_row_count(s.active) != 0) {
    // Checked before the rotation, so a refusal returns with the branch unchanged, its frozen
    // tables included.
    if (auto fits = check_rotation_budget(*runtime.ledger, branch_table_figures(s)); !fits) {
      return std::unexpected(fits.error());
    }
    rotate_active_table(s);
  }
  if (s.frozen.empty()) return pass_report(MaintenanceOutcome::Nothing, StaticText("flush has no frozen state to publish"));
  MaintenancePassReport total = pass_report(MaintenanceOutcome::Reclaimed);
  for (std::uint64_t i = 0; !s.frozen.empty(); ++i) {
    auto one = flush_one_frozen_table(runtime, s, drain_table_identity(*identity, i).identity_seed);
    if (!one) {
      cache_branch_state(runtime, branch);
      // Same rule as in flush_cache_branch: an error only if the first table fails, otherwise a
      // report of what was flushed before it.
      if (total.objects_affected == 0) return std::unexpected(one.error());
      break;
    }
    total.objects_affected += one->objects_affected;
    total.state_changes += one->state_changes;
    total.objects.insert(total.objects.end(), one->objects.begin(), one->objects.end());
  }
  cache_branch_state(runtime, branch);
  refresh_held_mutable_bytes(runtime);
  return total;
}

}  // namespace

// Errors come back as failed reports, not as a separate error value, so the close can treat each
// drained task alike.
MaintenancePassReport run_cache_drain_task(CacheRuntime& runtime, const MaintenanceTaskRequest& task) {
  switch (task.kind) {
    case MaintenanceTaskKind::Flush: {
      if (task.scope.tag == MaintenanceScope::Tag::Branch) {
        auto flushed = drain_cache_flush_at_close(runtime, task.scope.branch);
        return flushed ? std::move(*flushed) : failed_pass_report(std::move(flushed.error()));
      }
      if (task.scope.tag != MaintenanceScope::Tag::Global) {
        return drain_task_failed("flush drain task must target a branch");
      }
      // A global flush drains every live branch, in registry order; the
      // first branch that fails ends the drain with its error.
      std::vector<BranchId> branches;
      // The ids are collected first, so that no branch is drained while the registry's entries are
      // being walked.
      for (const auto& [id, entry] : runtime.registry.entries) {
        if (!entry.descriptor.deleted && entry.state) branches.push_back(id);
      }
      MaintenancePassReport total = pass_report(MaintenanceOutcome::Nothing, StaticText("flush has no frozen state to publish"));
      for (const BranchId& branch : branches) {
        auto flushed = drain_cache_flush_at_close(runtime, branch);
        // Branches drained before the failing one keep their new level-0 tables, although this
        // report does not list them.
        if (!flushed) return failed_pass_report(std::move(flushed.error()));
        if (flushed->outcome != MaintenanceOutcome::Reclaimed) continue;
        // The total starts as "nothing to do" and is replaced at the first branch that flushed
        // something. No counts are lost, because only such branches add to them. With three
        // branches of which one had frozen rows, the result is reclaimed with that branch's
        // figures.
        if (total.outcome != MaintenanceOutcome::Reclaimed) total = pass_report(MaintenanceOutcome::Reclaimed);
        total.objects_affected += flushed->objects_affected;
        total.state_changes += flushed->state_changes;
        total.objects.insert(total.objects.end(), flushed->objects.begin(), flushed->objects.end());
      }
      return total;
    }
    case MaintenanceTaskKind::Compaction: return run_cache_compaction_at_close(runtime, task);
    case MaintenanceTaskKind::Materialization: {
      auto built = run_cache_materialization_task(runtime, task);
      return built ? std::move(*built) : failed_pass_report(std::move(built.error()));
    }
    case MaintenanceTaskKind::HealthCollection: return pass_report(MaintenanceOutcome::Nothing);
    default: break;
  }
  return drain_task_failed("cache drain rejected a task kind that cache mode does not implement");
}

bool rewrite_changed_tables(const MaintenancePassReport& report) {
  // A run that went stale counts as a change: its earlier steps may have been published, and the
  // tables it was working from are no longer the current ones. Other deferrals do not count.
  if (report.outcome == MaintenanceOutcome::Deferred) {
    return report.deferral && report.deferral->view() == kCacheCandidateStale;
  }
  return report.outcome == MaintenanceOutcome::Reclaimed && report.state_changes > 0;
}

namespace {

bool rewrite_changed_tables(const std::expected<std::optional<MaintenancePassReport>, LifecycleError>& ran) {
  // False as well when the run returned an error or when the task was not there to be run.
  return ran && ran->has_value() && rewrite_changed_tables(**ran);
}

}  // namespace

void schedule_cache_branch_followups(CacheRuntime& runtime) {
  for (const BranchDescriptor& d : list_branch_descriptors(runtime.registry, false)) {
    // Queues work for the first branch that has a candidate and then stops. The queued task comes
    // back here once it has changed tables, so a backlog over several branches is worked off one
    // task at a time and the chain ends when no branch has a candidate.
    auto candidate = rewrite_candidate_for_branch(runtime.registry, d.branch_id, branch_rewrite_pressure);
    if (!candidate) continue;
    (void)enqueue_cache_runtime_task(runtime, candidate->request);
    return;
  }
}

std::expected<std::optional<MaintenancePassReport>, LifecycleError> run_queued_cache_task(
    CacheRuntime& runtime, std::uint64_t task_id, const MutexRelease* release,
    const std::function<bool()>& stop) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  const PendingMaintenanceTask* queued = runtime.queue.find(task_id);
  // An empty result means there was nothing to start: the task is gone, or another thread is
  // already running it.
  if (queued == nullptr || queued->running) return std::optional<MaintenancePassReport>{};
  // Copied, because the queue entry that `queued` points to may be gone once the lane has run the
  // task, and the flush case still needs the branch afterwards.
  const MaintenanceTaskRequest request = queued->request;
  switch (request.kind) {
    case MaintenanceTaskKind::Flush: {
      auto ran = lane_run(runtime.queue, runtime.lifecycle, select_task(task_id),
                          [&](const PendingMaintenanceTask& task) -> std::expected<MaintenancePassReport, LifecycleError> {
                            // The branch can be deleted while its flush waits in the queue; the
                            // task then ends as canceled and not as a failure.
                            if (auto canceled = canceled_for_deleted_target(runtime.registry, task.request)) {
                              return std::move(*canceled);
                            }
                            const BranchId branch = task.request.scope.branch;
                            // The task id keeps the outputs of different flushes of one branch
                            // apart. For a branch printed as "b" and task 7, the first table is
                            // "cache-drain-flush-b-t7" and the second "cache-drain-flush-b-t7-1".
                            std::string name =
                                "cache-drain-flush-" + branch.to_string() + "-t" + std::to_string(task_id);
                            const CacheFlushRequest flush{branch, name, name};
                            // Without a release the whole flush runs under the mutex the caller
                            // holds.
                            auto flushed = release != nullptr
                                               ? flush_cache_branch_unlocked(runtime, flush, *release, stop)
                                               : flush_cache_branch(runtime, flush);
                            return flushed ? std::move(*flushed) : failed_pass_report(flushed.error());
                          });
      // Every level-0 table a flush adds is one more table each point read
      // probes.
      queue_level_compaction_if_due(runtime, request.scope.branch);
      return ran;
    }
    case MaintenanceTaskKind::HealthCollection:
      return lane_run(runtime.queue, runtime.lifecycle, select_task(task_id), [](const PendingMaintenanceTask&) {
        return std::expected<MaintenancePassReport, LifecycleError>(pass_report(MaintenanceOutcome::Nothing));
      });
    case MaintenanceTaskKind::Compaction: {
      auto ran = lane_run(runtime.queue, runtime.lifecycle, select_task(task_id),
                          [&](const PendingMaintenanceTask& task) -> std::expected<MaintenancePassReport, LifecycleError> {
                            return run_cache_compaction_task(runtime, task.request, release, stop);
                          });
      // Follow-ups are queued only after a change. A run that changed nothing would otherwise find
      // the same candidate again and queue itself without end.
      if (rewrite_changed_tables(ran)) schedule_cache_branch_followups(runtime);
      return ran;
    }
    case MaintenanceTaskKind::Materialization: {
      auto ran = lane_run(runtime.queue, runtime.lifecycle, select_task(task_id),
                          [&](const PendingMaintenanceTask& task) -> std::expected<MaintenancePassReport, LifecycleError> {
                            auto built = run_cache_materialization_task(runtime, task.request, release);
                            return built ? std::move(*built) : failed_pass_report(built.error());
                          });
      if (rewrite_changed_tables(ran)) schedule_cache_branch_followups(runtime);
      return ran;
    }
    default:
      return std::unexpected(LifecycleError{
          LifecycleError::MaintenanceTaskFailed{"post-commit inline scheduling does not support task kind"}});
  }
}

bool is_post_commit_task_not_pending(const LifecycleError& error) {
  // The error is recognized by its text, so code that reports this case has to use the shared
  // constant and not wording of its own.
  const auto* failed = error.get_if<LifecycleError::MaintenanceTaskFailed>();
  return failed != nullptr && failed->reason.view() == kPostCommitTaskNotPending.view();
}

bool pressure_eased(const BranchPressureSnapshot& before, const BranchPressureSnapshot& after) {
  // One falling figure is enough, even if others rise: active bytes going from 10 to 12 while
  // frozen tables go from 3 to 2 counts as eased.
  return after.active_bytes < before.active_bytes || after.frozen_bytes < before.frozen_bytes ||
         after.frozen_tables < before.frozen_tables || after.level_tables < before.level_tables ||
         after.inherited_layers < before.inherited_layers ||
         after.runtime_mutable_bytes < before.runtime_mutable_bytes ||
         // A queue long enough to hold writers back eases as it shrinks.
         (before.queued_tasks >= kQueueBacklogTasks && after.queued_tasks < before.queued_tasks);
}

std::expected<BranchPressureResult, LifecycleError> cache_branch_pressure_for_admission(CacheRuntime& runtime,
                                                                                       const BranchId& branch_id) {
  auto entry = registry_branch_entry(runtime.registry, branch_id);
  if (!entry) return std::unexpected(LifecycleError{LifecycleError::MaintenanceFailed{kPressureTargetPresent}});
  BranchPressureResult result;
  result.assessment.branch = branch_id;
  result.assessment.presence = 2;
  const BranchTableFigures f = branch_table_figures(*entry->state);
  std::uint64_t frozen = 0;
  // An unsigned sum smaller than before has wrapped, so it is pinned at the maximum, and further
  // additions keep it there.
  for (auto b : f.frozen_bytes) frozen = frozen + b < frozen ? UINT64_MAX : frozen + b;
  const std::uint64_t charged = storage_budget_charged_bytes(*runtime.ledger);
  const std::uint64_t total = runtime.ledger->budget().total_bytes;
  // The total over all branches is not filled in here, which keeps the walk of the whole registry
  // out of the admission path; cache_pressure_branch_state adds it.
  BranchPressureSnapshot& s = result.snapshot;
  s.active_bytes = f.active_bytes;
  s.frozen_bytes = frozen;
  s.frozen_tables = f.frozen_bytes.size();
  s.level_tables = level_table_count(entry->state->levels);
  s.inherited_layers = entry->state->inherited.size();
  s.queued_tasks = runtime.queue.queued_count();
  // Computed in 128 bits, so the multiplication cannot overflow. 300 bytes charged of 400 gives
  // 750, a charge above the budget gives more than 1000, and a budget of zero gives 0.
  s.budget_use_permille =
      total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(charged) * 1000 / total);
  s.measured = true;
  result.assessment.budget_use_permille = s.budget_use_permille;
  // The cache runtime drives no maintenance from pressure: its level and
  // reason stay zero and it proposes no task.
  return result;
}

std::expected<BranchPressureResult, LifecycleError> cache_pressure_branch_state(CacheRuntime& runtime,
                                                                               const BranchId& branch_id) {
  auto assessed = cache_branch_pressure_for_admission(runtime, branch_id);
  if (!assessed) return assessed;
  BranchPressureResult& result = *assessed;
  for (const auto& [id, other] : runtime.registry.entries) {
    // The sum includes the branch being assessed; deleted branches and those without state add 0.
    result.snapshot.runtime_mutable_bytes = saturating_add(result.snapshot.runtime_mutable_bytes, branch_bytes(&other));
  }
  return result;
}

std::expected<void, LifecycleError> run_post_commit_inline_task(CacheRuntime& runtime, MaintenanceTaskKind kind,
                                                                std::uint64_t task_id) {
  switch (kind) {
    case MaintenanceTaskKind::Flush:
    case MaintenanceTaskKind::Compaction:
    case MaintenanceTaskKind::Materialization: break;
    default:
      return std::unexpected(LifecycleError{
          LifecycleError::MaintenanceTaskFailed{"post-commit inline scheduling does not support task kind"}});
  }
  const PendingMaintenanceTask* queued = runtime.queue.find(task_id);
  // The kind is compared as well as the id, so a caller cannot run a task other than the one it
  // meant to.
  if (queued == nullptr || queued->request.kind != kind) {
    return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{kPostCommitTaskNotPending}});
  }
  // No release is passed, so the task runs to its end on the calling thread without letting the
  // mutex go.
  auto ran = run_queued_cache_task(runtime, task_id);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A task that another thread is already running gives the same error as a missing one, and
  // handle_cache_commit_pressure accepts both.
  if (!*ran) return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{kPostCommitTaskNotPending}});
  return {};  // the pass's own outcome is its report's, counted by the queue
}

std::expected<void, LifecycleError> handle_cache_commit_pressure(CacheRuntime& runtime, const BranchId& branch_id) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  auto entry = registry_branch_entry(runtime.registry, branch_id);
  if (!entry) return std::unexpected(branch_missing(branch_id));
  // With no workers to take it, or the budget too charged to wait for them,
  // the committing thread runs the relief itself; otherwise it is queued.
  const bool inline_relief = !cache_work_may_wait_for_workers(runtime);
  // Flush goes in ahead of compaction and the list is run in that order, so the compaction can
  // already see the level-0 tables the flush adds.
  std::vector<std::pair<MaintenanceTaskKind, std::uint64_t>> due;
  if (!entry->state->frozen.empty()) {
    auto queued = enqueue_cache_runtime_task(runtime, new_flush_task(branch_id));
    if (!queued) return std::unexpected(queued.error());
    due.emplace_back(MaintenanceTaskKind::Flush, *queued);
  }
  // A level backlog (level 0 piling up, a deeper level over its target) is
  // worked off by a compaction task; an identical queued one absorbs it.
  if (strongest_level_candidate(*entry->state)) {
    // The eight-table wait of queue_level_compaction_if_due does not apply here: under commit
    // pressure any scored candidate is queued.
    auto queued = enqueue_cache_runtime_task(runtime, new_compaction_task(branch_id, 0));
    if (!queued) return std::unexpected(queued.error());
    due.emplace_back(MaintenanceTaskKind::Compaction, *queued);
  }
  // A branch reading through an inherited layer is a background
  // materialization candidate.
  queue_inherited_layer_materialization(runtime, branch_id);
  // Only flush and compaction are in `due`. A queued materialization is left to the queue even
  // when the committing thread does the relief itself.
  if (!inline_relief) return {};
  for (const auto& [kind, id] : due) {
    // An error from running a task ends the relief, and later tasks in the list stay queued. A
    // pass that merely reports failure does not stop the loop.
    auto ran = run_post_commit_inline_task(runtime, kind, id);
    // A task a worker has already started relieves the branch all the same.
    if (!ran && !is_post_commit_task_not_pending(ran.error())) return ran;
  }
  return {};
}

bool cache_work_may_wait_for_workers(const CacheRuntime& runtime) {
  if (!runtime.background_maintenance || !runtime.workers_attached) return false;
  const unsigned __int128 charged = storage_budget_charged_bytes(*runtime.ledger);
  // Waiting is allowed up to three quarters of the budget: of 1000 bytes, 750 charged may wait and
  // 751 may not. The 128-bit products cannot wrap, whatever the budget.
  return charged * 4 <= static_cast<unsigned __int128>(runtime.ledger->budget().total_bytes) * 3;
}

bool cache_flush_may_wait_for_workers(const CacheRuntime& runtime, const BranchState& state) {
  if (!cache_work_may_wait_for_workers(runtime)) return false;
  const StorageBudget& budget = runtime.ledger->budget();
  std::uint64_t tables = state.config.max_frozen_tables;
  // The tighter of the branch's and the budget's table limits applies; a budget limit of zero sets
  // no cap and leaves the branch's own.
  if (budget.max_frozen_tables != 0) tables = std::min<std::uint64_t>(tables, budget.max_frozen_tables);
  const unsigned __int128 bytes = static_cast<unsigned __int128>(state.frozen_byte_total) + state.config.active_rotation_bytes;
  // Workers are trusted with the flush only while the frozen pool is under half full, which leaves
  // room for commits that arrive before they get to it. With a limit of 8 tables, 3 may wait and 4
  // may not. The byte side counts one more full active table: with a pool of 400 and a rotation
  // size of 64, up to 136 frozen bytes may wait.
  return state.frozen.size() * 2 < tables && bytes * 2 <= budget.frozen_mutable_bytes;
}

bool cache_maintenance_task_waiting(const CacheRuntime& runtime) {
  for (const auto& t : runtime.queue.pending()) {
    // Running tasks are still listed as pending, so they are skipped: only a task that nobody has
    // started counts as waiting.
    if (!t.running) return true;
  }
  return false;
}

}  // namespace velmor::storage
