// Queuing maintenance on a real (cache) runtime: the WAL growth sequence,
// materialization binding at admission, the follow-ups passes queue, and the
// conversion of run_maintenance's reclaim tasks.

#include <gtest/gtest.h>

#include "cache_core_fixture.h"

#include "storage/backend/memory_backend.h"
#include "storage/cache/cache_runtime.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/lifecycle/budget_derivation.h"
#include "storage/cache/task_queueing.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

using K = MaintenanceTaskKind;

// Swaps in a queue of the given depth after the core is built. Tests pass 1 or 2 to reach a
// refusal after that many tasks; the default leaves ample room.
std::unique_ptr<CacheRuntime> build(std::uint64_t depth = 1024) {
  auto runtime = testing::new_test_cache_core();
  runtime->queue = MaintenanceQueue(depth, 4);
  return runtime;
}

// Keeps the order of pending(), so comparing the result checks sequence as well as content. The
// order is that of admission, not of priority: a checkpoint of class 1 stays behind a flush of
// class 2 queued before it.
std::vector<K> pending_kinds(const CacheRuntime& r) {
  std::vector<K> out;
  for (const auto& t : r.queue.pending()) out.push_back(t.request.kind);
  return out;
}

// One call queues flush, checkpoint, flush watermark and WAL truncation in that order, with each
// step going through normal admission.
TEST(MaintenanceTaskQueueing, WalGrowthQueuesFourTasksAndStopsAtTheFirstRefusal) {
  auto r = build();
  auto first = enqueue_wal_growth_maintenance(*r, 12);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->coalesced);
  EXPECT_EQ(first->queue_length, 4u);
  EXPECT_EQ(pending_kinds(*r), (std::vector<K>{K::Flush, K::Checkpoint, K::FlushWatermark, K::WalTruncation}));
  const auto& checkpoint = r->queue.pending()[1].request;
  // The sequence asks for its own checkpoint options with both flags set, unlike the defaults;
  // options are part of a checkpoint's identity, so a plain checkpoint would not merge with this
  // one.
  EXPECT_EQ(checkpoint.checkpoint_options, (CheckpointOptions{std::nullopt, true, true}));
  EXPECT_EQ(r->queue.pending()[0].request.scope.branch, r->seeded_branch);

  auto again = enqueue_wal_growth_maintenance(*r, 20);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->coalesced);
  // All four steps of the second call merged, so the queue still holds four tasks.
  EXPECT_EQ(r->queue.counters().coalesced, 4u);
  // Merging does not discard the newer figure: the waiting task's candidate moves from 12 to 20.
  EXPECT_EQ(r->queue.pending()[2].request.flush_watermark_candidate, 20u);

  // With depth 2 the flush and checkpoint fit and the third step is refused. The caller gets that
  // error, and the two admitted tasks are not rolled back.
  auto shallow = build(2);
  auto refused = enqueue_wal_growth_maintenance(*shallow, 12);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<LifecycleError::MaintenanceQueueFull>());
  EXPECT_EQ(pending_kinds(*shallow), (std::vector<K>{K::Flush, K::Checkpoint})) << "earlier steps stay queued";
}

// A materialization names only a branch and a layer index. Admission looks both up in the registry
// and stores the source branch and fork version in the request's handle.
TEST(MaintenanceTaskQueueing, AdmissionBindsAMaterializationToItsInheritedLayer) {
  auto r = build();
  const BranchId seeded = r->seeded_branch;
  InheritedLayer layer;
  layer.source_branch = id_of(9);
  layer.fork_version = 41;
  // Placed straight into the branch state as layer 0, the only inherited layer, so index 1 below
  // is out of range.
  r->registry.entries.at(seeded).state->inherited.push_back(layer);

  auto bound = enqueue_maintenance_task(*r, new_materialization_task(seeded, 0));
  ASSERT_TRUE(bound) << bound.error().message();
  const auto& handle = r->queue.pending().back().request.materialization_handle;
  ASSERT_TRUE(handle);
  // Branch and layer index come from the request; source 9 and fork version 41 come from the
  // registered layer.
  EXPECT_EQ(*handle, (MaterializationHandle{seeded, id_of(9), 41, 0}));
  auto same = enqueue_maintenance_task(*r, new_materialization_task(seeded, 0));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->coalesced) << "the bound handle takes no part in task identity";

  // No branch 5 is registered, so the lookup fails beneath the lifecycle layer. The refusal is
  // wrapped as a LowerLayer error with a general reason, and the precise cause is reachable only
  // through source().
  auto missing = enqueue_maintenance_task(*r, new_materialization_task(id_of(5), 0));
  ASSERT_FALSE(missing);
  const auto* lower = missing.error().get_if<LifecycleError::LowerLayer>();
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower->layer, LowerLayerKind::CommitRuntime);
  EXPECT_EQ(lower->reason.view(), "commit runtime failed");
  // The cast yields null if the source is absent or of another type, hence the assertion before it
  // is used.
  const auto* source = dynamic_cast<const CommitRuntimeError*>(missing.error().source());
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->is<CommitRuntimeError::BranchNotFound>());

  auto no_layer = enqueue_maintenance_task(*r, new_materialization_task(seeded, 1));
  ASSERT_FALSE(no_layer);
  EXPECT_EQ(no_layer.error().message(), "maintenance task failed: materialization task must target an inherited layer");
  // Starts from a valid request and swaps in a branch scope, which names no layer to bind; the
  // text is the same as for a missing layer.
  MaintenanceTaskRequest of_branch = new_materialization_task(seeded, 0);
  of_branch.scope = MaintenanceScope::of_branch(seeded);
  auto wrong_scope = enqueue_maintenance_task(*r, of_branch);
  ASSERT_FALSE(wrong_scope);
  EXPECT_EQ(wrong_scope.error().message(), "maintenance task failed: materialization task must target an inherited layer");
  // The one task is the first, bound materialization; the repeat merged into it and the three
  // refusals left no trace.
  EXPECT_EQ(r->queue.queued_count(), 1u) << "refused admissions queue nothing";

  // A flush passes the binding unchanged.
  ASSERT_TRUE(enqueue_maintenance_task(*r, new_flush_task(seeded)));
  EXPECT_FALSE(r->queue.pending().back().request.materialization_handle);
}

TEST(MaintenanceTaskQueueing, WhileClosingOnlyDrainBeforeCloseTasksQueue) {
  auto r = build();
  // The state is set directly, so the test exercises the admission check without running a real
  // close.
  r->lifecycle.state = LifecycleState::Closing;
  auto flush = enqueue_maintenance_task(*r, new_flush_task(r->seeded_branch));
  ASSERT_FALSE(flush);
  EXPECT_EQ(flush.error().message(), "maintenance task failed: close-time enqueue admits only drain-before-close tasks");
  // Quarantine tasks are built with drain_before_close set and flushes are not, which is the whole
  // difference between these two calls.
  ASSERT_TRUE(enqueue_maintenance_task(*r, new_quarantine_task()));
  // Once closed, even a drain-before-close task is refused, and with a different error than during
  // closing.
  r->lifecycle.state = LifecycleState::Closed;
  auto closed = enqueue_maintenance_task(*r, new_quarantine_task());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<LifecycleError::InvalidLifecycleState>());
}

TEST(MaintenanceTaskQueueing, FollowUpsCoalesceAndWalReclaimNeedsAMarkAndTheSeededBranchAlone) {
  auto r = build();
  const BranchId seeded = r->seeded_branch;
  queue_flush_and_compaction_follow_ups(*r, seeded, 0);
  // The repeat merges with the waiting pair, so passes may ask for the same follow-ups again
  // without growing the queue.
  queue_flush_and_compaction_follow_ups(*r, seeded, 0);
  EXPECT_EQ(pending_kinds(*r), (std::vector<K>{K::Flush, K::Compaction}));

  // A mark of 0 queues nothing at all, in line with validation, which refuses a flush watermark
  // candidate of 0. The count stays at the two tasks from above.
  queue_wal_reclaim_follow_ups(*r, 0);
  EXPECT_EQ(r->queue.queued_count(), 2u);
  queue_wal_reclaim_follow_ups(*r, 7);
  EXPECT_EQ(pending_kinds(*r), (std::vector<K>{K::Flush, K::Compaction, K::FlushWatermark, K::WalTruncation}));
  EXPECT_EQ(r->queue.pending()[2].request.flush_watermark_candidate, 7u);

  // The second entry takes its descriptor from the seeded branch and gets no state. Its presence
  // alone is enough to hold back WAL reclaim, even with a nonzero mark of 7.
  auto two = build();
  BranchRegistryEntry other;
  other.descriptor = two->registry.entries.at(two->seeded_branch).descriptor;
  two->registry.entries.emplace(id_of(3), std::move(other));
  queue_wal_reclaim_follow_ups(*two, 7);
  EXPECT_EQ(two->queue.queued_count(), 0u) << "a second live branch";

  // A refusal inside a follow-up is dropped.
  auto full = build(1);
  // With depth 1 the flush takes the only slot and the compaction is refused. The function reports
  // nothing to its caller, so the rejected_full counter is where the loss shows.
  queue_flush_and_compaction_follow_ups(*full, seeded, 2);
  EXPECT_EQ(pending_kinds(*full), std::vector<K>{K::Flush});
  EXPECT_EQ(full->queue.counters().rejected_full, 1u);
}

// Builds two branches with controlled scores, then checks both the task that gets queued and the
// ordering that selects it.
TEST(MaintenanceTaskQueueing, RewritePressureQueuesTheStrongestBranchsRewrite) {
  auto r = build();
  const BranchId seeded = r->seeded_branch;
  BranchRegistryEntry other;
  other.descriptor = r->registry.entries.at(seeded).descriptor;
  // Keeps the descriptor's id in step with the key the entry is stored under.
  other.descriptor.branch_id = id_of(0xfe);
  // A copy of the state, not a shared one: the resize below must give only this branch an
  // inherited layer, since the pressure callback tells the two apart that way.
  other.state = std::make_unique<BranchState>(*r->registry.entries.at(seeded).state);
  r->registry.entries.emplace(id_of(0xfe), std::move(other));

  // Pressure is read from the branch state; the test keys it by inherited layer count.
  r->registry.entries.at(id_of(0xfe)).state->inherited.resize(1);
  std::uint64_t seeded_score = 5;
  // Captures seeded_score by reference, so changing the variable later changes what the same
  // callback reports: first 5 against 7, then 7 against 7.
  RewritePressureOf pressure = [&](const BranchState& s) -> std::optional<RewritePressure> {
    if (s.inherited.empty()) return RewritePressure{seeded_score, 2, 100, PressureSeverity::Background, true, 0, 0};
    return RewritePressure{7, 2, 100, PressureSeverity::Background, false, 0, 0};
  };
  // Both branches report pressure, yet only one task is queued per call, the rewrite of the
  // strongest candidate.
  queue_rewrite_pressure_follow_up(*r, pressure);
  ASSERT_EQ(r->queue.queued_count(), 1u);
  EXPECT_EQ(r->queue.pending()[0].request.kind, K::Materialization) << "the higher score wins";
  EXPECT_EQ(r->queue.pending()[0].request.scope.branch, id_of(0xfe));

  seeded_score = 7;  // a full tie on figures: the compaction goes first
  auto c = rewrite_candidate_for_branch(r->registry, seeded, pressure);
  auto m = rewrite_candidate_for_branch(r->registry, id_of(0xfe), pressure);
  ASSERT_TRUE(c && m);
  EXPECT_EQ(c->level, 0);
  // A materialization candidate carries level 255 here, while the compaction candidate has its
  // real level 0.
  EXPECT_EQ(m->level, 255);
  EXPECT_TRUE(stronger_rewrite_candidate(*c, *m));
  // The reverse comparison must be false, or the choice would depend on the order in which
  // branches are visited.
  EXPECT_FALSE(stronger_rewrite_candidate(*m, *c));
  // Differs from the compaction candidate only in its branch id, so nothing but the final
  // tie-break can decide.
  RewriteCandidate twin = *c;
  twin.branch = id_of(0xff);
  EXPECT_TRUE(stronger_rewrite_candidate(*c, twin)) << "the smaller branch id on a full tie";

  auto none = build();
  // A branch without pressure yields no candidate, and with no candidates nothing is queued.
  queue_rewrite_pressure_follow_up(*none, [](const BranchState&) { return std::optional<RewritePressure>{}; });
  EXPECT_EQ(none->queue.queued_count(), 0u);
  EXPECT_FALSE(rewrite_candidate_for_branch(none->registry, id_of(3), pressure)) << "an unknown branch is skipped";

  auto preheat = preheat_branch_tables(r->registry, id_of(0xfe));
  ASSERT_TRUE(preheat);
  EXPECT_EQ(preheat->inherited.size(), 1u);
  EXPECT_EQ(preheat->branch, id_of(0xfe));
  EXPECT_FALSE(preheat_branch_tables(r->registry, id_of(3)));
}

TEST(MaintenanceTaskQueueing, RunMaintenanceReclaimTasksConvertToRequests) {
  const BranchId b = id_of(4);
  // Counts calls to either lookup, which shows when a conversion consults the registry and when it
  // does not.
  int lookups = 0;
  BranchLookup known = [&](const BranchId&) -> std::expected<void, StorageApiError> {
    ++lookups;
    return {};
  };
  BranchLookup unknown = [&](const BranchId&) -> std::expected<void, StorageApiError> {
    ++lookups;
    return std::unexpected(StorageApiError{StorageApiError::InvalidArgument{"branch_id", "branch is not known"}});
  };
  EXPECT_EQ(*task_request_from_api(ApiMaintenanceTask::Quarantine, std::nullopt, known), new_quarantine_task());
  EXPECT_EQ(*task_request_from_api(ApiMaintenanceTask::Purge, b, known), new_purge_task(b));
  EXPECT_EQ(*task_request_from_api(ApiMaintenanceTask::Repair, b, known), new_repair_task(b));
  EXPECT_EQ(*task_request_from_api(ApiMaintenanceTask::Repair, std::nullopt, known), new_global_repair_task());
  // A repair with a branch is converted without checking that the branch exists; the purge
  // accounts for the single lookup.
  EXPECT_EQ(lookups, 1) << "only the purge looks its branch up";

  // The lookup's own error reaches the caller unchanged.
  auto lost = task_request_from_api(ApiMaintenanceTask::Purge, b, unknown);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "invalid storage API argument branch_id: branch is not known");
  for (auto task : {ApiMaintenanceTask::Purge, ApiMaintenanceTask::Repair}) {
    // Reset on each pass, because the conversions above have already raised the counter.
    lookups = 0;
    // An all-zero id is refused before the lookup runs, so even a lookup that accepts everything
    // cannot let it through. Repair applies this check too, although it does no lookup.
    auto zero = task_request_from_api(task, BranchId{}, known);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "invalid storage API argument branch_id: branch id must not be all zero");
    EXPECT_EQ(lookups, 0);
  }
}

}  // namespace
}  // namespace velmor::storage

namespace velmor::storage {
namespace {

// A branch deleted while its flush and compaction wait in the queue: both
// tasks end canceled with a note, never failed, and the runtime's health
// stays healthy (a failed task would record a maintenance fault).
TEST(MaintenanceTaskQueueing, TasksOfABranchDeletedAfterEnqueueAreCanceled) {
  auto r = build();
  const BranchId branch = id_of(5);
  auto created = create_branch_cache(*r, branch, 1, std::nullopt);
  ASSERT_TRUE(created) << created.error().message();
  std::vector<std::uint64_t> ids;
  // Both tasks must be admitted while the branch still exists; the deletion comes afterwards, so
  // it is the run and not the admission that finds the branch gone.
  for (const MaintenanceTaskRequest& request : {new_flush_task(branch), new_compaction_task(branch, 0)}) {
    auto id = enqueue_cache_runtime_task(*r, request);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  // Passes the generation returned by the creation, so the delete refers to that same branch
  // instance.
  auto deleted = delete_branch_cache(*r, branch, created->generation, std::nullopt);
  ASSERT_TRUE(deleted) << deleted.error().message();
  for (std::uint64_t id : ids) {
    SCOPED_TRACE(id);
    auto ran = run_queued_cache_task(*r, id);
    // The result has two layers: the outer one holds an error, the inner one is empty when the
    // task did not start. Both must be present before the double dereference below, and the
    // message tells the two cases apart.
    ASSERT_TRUE(ran && ran->has_value()) << (ran ? "not started" : ran.error().message());
    const MaintenancePassReport& report = **ran;
    EXPECT_EQ(report.outcome, MaintenanceOutcome::Canceled);
    ASSERT_TRUE(pass_note(report));
    EXPECT_EQ(*pass_note(report), "maintenance target branch was deleted after enqueue");
    EXPECT_FALSE(report.error);
  }
  // Checked after both runs, since either task ending as failed would have degraded the record.
  EXPECT_EQ(r->health.kind, RecoveryHealth::Kind::Healthy);
  // A canceled task leaves the queue like a finished one, so it is not picked up again.
  EXPECT_TRUE(r->queue.pending().empty());
}

}  // namespace
}  // namespace velmor::storage
