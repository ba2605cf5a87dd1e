// The maintenance task model: what each builder makes, the validation texts,
// when two requests are one task, and the reports' recovery-health rules.

#include <gtest/gtest.h>

#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/lifecycle/recovery_health.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

using K = MaintenanceTaskKind;
using T = MaintenanceScope::Tag;

// Table test: each row pairs one builder call with the values it must produce, and the loop
// applies the same checks to every row. A new builder needs a row here, or its drain flag and
// optional fields go unchecked.
TEST(MaintenanceTaskModel, BuildersMakeTheirKindScopeClassAndDrainFlag) {
  const BranchId b = id_of(7);
  struct Row {
    MaintenanceTaskRequest request;
    K kind;
    T tag;
    // Expected request priority. The checkpoint is alone in class 1; flush, compaction and
    // materialization share class 2; the remaining rows are class 3.
    std::uint8_t klass;
    bool drain;
  };
  const Row rows[] = {
      {new_flush_task(b), K::Flush, T::Branch, 2, false},
      {new_checkpoint_task({}), K::Checkpoint, T::Checkpoint, 1, false},
      {new_wal_truncation_task(), K::WalTruncation, T::Wal, 3, false},
      {new_flush_watermark_task(9), K::FlushWatermark, T::Wal, 3, false},
      {new_snapshot_pruning_task(1), K::SnapshotPruning, T::Snapshots, 3, true},
      {new_retention_task(1), K::Retention, T::Snapshots, 3, true},
      {new_table_object_retention_task(b), K::Retention, T::Branch, 3, true},
      {new_quarantine_task(), K::Quarantine, T::Quarantine, 3, true},
      {new_cache_preheat_task(), K::CachePreheat, T::Global, 3, false},
      {new_purge_task(b), K::Purge, T::Branch, 3, true},
      {new_repair_task(b), K::Repair, T::Branch, 3, false},
      {new_global_repair_task(), K::Repair, T::Global, 3, false},
      {new_compaction_task(b, 2), K::Compaction, T::TableLevel, 2, false},
      {new_materialization_task(b, 1), K::Materialization, T::InheritedLayer, 2, false},
  };
  // The trace prints the kind name, which does not tell rows of the same kind apart: Retention and
  // Repair each appear twice, so check the scope tag as well when one fails.
  for (const Row& row : rows) {
    SCOPED_TRACE(task_kind_name(row.kind));
    const auto& r = row.request;
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.scope.tag, row.tag);
    EXPECT_EQ(r.priority, row.klass);
    EXPECT_EQ(r.drain_before_close, row.drain);
    EXPECT_TRUE(r.coalescing);
    // A builder never fills the handle, not even for a materialization; it is bound later, when
    // enqueue_maintenance_task admits the request.
    EXPECT_FALSE(r.materialization_handle);
    // These checks work in both directions: the optional must be set for its own kind and empty
    // for the others, because validation rejects a payload carried by the wrong kind.
    EXPECT_EQ(r.flush_watermark_candidate.has_value(), row.kind == K::FlushWatermark);
    EXPECT_EQ(r.checkpoint_options.has_value(), row.kind == K::Checkpoint);
    // Keyed by scope tag and not by kind: snapshot pruning carries retention options although its
    // kind is not Retention, while table object retention is of kind Retention, has a branch scope
    // and carries none.
    EXPECT_EQ(r.retention_options.has_value(), row.tag == T::Snapshots);
    // The accessor and the scope must agree on whether there is a branch; the guard below keeps
    // the dereference away from an empty optional for Wal, Snapshots, Global and similar scopes.
    EXPECT_EQ(r.branch().has_value(), r.scope.has_branch());
    if (r.scope.has_branch()) {
      EXPECT_EQ(*r.branch(), b);
    }
    // Ties the builders to the validator: an unmodified builder result has to pass, which is what
    // lets the validation test start from one and break a single aspect.
    EXPECT_TRUE(validate_maintenance_task_request(r));
  }
  // The loop only sees whether payloads are present, so the argument values themselves are checked
  // here.
  EXPECT_EQ(new_flush_watermark_task(9).flush_watermark_candidate, 9u);
  EXPECT_EQ(new_compaction_task(b, 2).scope.level, 2);
  EXPECT_EQ(new_materialization_task(b, 1).scope.layer, 1u);
  // The builder's argument becomes the first retention figure and the second stays 0.
  EXPECT_EQ(new_snapshot_pruning_task(1).retention_options, (RetentionOptions{1, 0}));
  const CheckpointOptions opts{5, true, true};
  EXPECT_EQ(new_checkpoint_task(opts).checkpoint_options, opts);
}

// Each row starts from a builder's valid request, changes it, and expects either one exact reason
// text or success. The texts are compared in full, so rewording one in the validator breaks its
// row.
TEST(MaintenanceTaskModel, ValidationNamesTheFirstBrokenRule) {
  const BranchId b = id_of(3);
  // Takes the request by value, so the change lands on a copy that is then returned; each row gets
  // its own request and no change leaks into another row.
  auto with = [](MaintenanceTaskRequest r, auto change) {
    change(r);
    return r;
  };
  struct Row {
    const char* what;
    MaintenanceTaskRequest request;
    const char* reason;  // nullptr: valid
  };
  // Neighboring rows mark where a rule ends. A global flush is valid until drain_before_close is
  // set; a global checkpoint is valid even with its options removed; a handle with layer 2 passes
  // for a layer 2 task but fails for a layer 0 task. A candidate of 0 and an absent candidate give
  // the same text.
  const Row rows[] = {
      {"purge of everything", with(new_purge_task(b), [](auto& r) { r.scope = MaintenanceScope::global(); }),
       "maintenance task scope does not match task kind"},
      {"compaction of a branch", with(new_compaction_task(b, 0), [&](auto& r) { r.scope = MaintenanceScope::of_branch(b); }),
       "maintenance task scope does not match task kind"},
      {"global flush", with(new_flush_task(b), [](auto& r) { r.scope = MaintenanceScope::global(); }), nullptr},
      {"global flush drained at close",
       with(new_flush_task(b), [](auto& r) { r.scope = MaintenanceScope::global(); r.drain_before_close = true; }),
       "global flush tasks cannot be drained during close"},
      {"checkpoint options on a flush", with(new_flush_task(b), [](auto& r) { r.checkpoint_options = CheckpointOptions{}; }),
       "checkpoint options require a checkpoint task"},
      {"global checkpoint without options",
       with(new_checkpoint_task({}), [](auto& r) { r.scope = MaintenanceScope::global(); r.checkpoint_options.reset(); }),
       nullptr},
      {"flush watermark of 0", with(new_flush_watermark_task(4), [](auto& r) { r.flush_watermark_candidate = 0; }),
       "flush watermark task requires a nonzero candidate"},
      {"flush watermark without candidate",
       with(new_flush_watermark_task(4), [](auto& r) { r.flush_watermark_candidate.reset(); }),
       "flush watermark task requires a nonzero candidate"},
      {"candidate on a flush", with(new_flush_task(b), [](auto& r) { r.flush_watermark_candidate = 4; }),
       "flush watermark candidate requires a flush watermark task"},
      {"retention options on a purge", with(new_purge_task(b), [](auto& r) { r.retention_options = RetentionOptions{}; }),
       "retention options require a retention task"},
      {"handle on a compaction",
       with(new_compaction_task(b, 0), [&](auto& r) { r.materialization_handle = MaterializationHandle{b, {}, 0, 0}; }),
       "materialization handle requires an inherited layer scope"},
      {"handle naming another layer",
       with(new_materialization_task(b, 0), [&](auto& r) { r.materialization_handle = MaterializationHandle{b, {}, 0, 2}; }),
       "materialization handle must match task scope"},
      {"handle naming another branch",
       with(new_materialization_task(b, 0),
            [&](auto& r) { r.materialization_handle = MaterializationHandle{id_of(4), {}, 0, 0}; }),
       "materialization handle must match task scope"},
      {"matching handle",
       with(new_materialization_task(b, 2), [&](auto& r) { r.materialization_handle = MaterializationHandle{b, {}, 0, 2}; }),
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto checked = validate_maintenance_task_request(row.request);
    // Valid rows end here, since there is no error to inspect; on an unexpected refusal the
    // streamed message shows which rule fired.
    if (row.reason == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    // Fatal on purpose: the lines below read the error, which exists only if validation failed.
    ASSERT_FALSE(checked);
    // The result is null when the error holds another alternative, so the assertion must come
    // before the reason is read.
    const auto* failed = checked.error().get_if<LifecycleError::MaintenanceTaskFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason.view(), row.reason);
    // All refusals share this one code; only the reason text tells the rules apart.
    EXPECT_EQ(checked.error().code(), "failed_precondition.lifecycle.maintenance_task");
  }
}

// Two requests with the same identity collapse into one queued task, so each row states whether a
// given difference is enough to keep them apart.
TEST(MaintenanceTaskModel, TaskIdentityDecidesCoalescing) {
  const BranchId b = id_of(1);
  // Only the scope is changed and the default options stay, so the first row isolates the scope
  // difference.
  MaintenanceTaskRequest global_checkpoint = new_checkpoint_task({});
  global_checkpoint.scope = MaintenanceScope::global();
  // Equal to the other flush except for the flag, which alone must prevent a match.
  MaintenanceTaskRequest not_coalescing = new_flush_task(b);
  not_coalescing.coalescing = false;
  struct Row {
    const char* what;
    MaintenanceTaskRequest a, b;
    bool same;
  };
  // Not every payload counts toward identity. Retention with 1 and with 2 are different tasks, as
  // are checkpoints with different options, but flush watermarks with candidates 5 and 3 are the
  // same task. That lets a later watermark request merge into a waiting one.
  const Row rows[] = {
      {"global and checkpoint-scoped checkpoints", global_checkpoint, new_checkpoint_task({}), true},
      {"checkpoints with other options", new_checkpoint_task({}), new_checkpoint_task({std::nullopt, true, false}), false},
      {"checkpoints with other snapshot ids", new_checkpoint_task({1, false, false}), new_checkpoint_task({2, false, false}),
       false},
      {"branch and snapshot retention", new_table_object_retention_task(b), new_retention_task(1), false},
      {"retention keeping other counts", new_retention_task(1), new_retention_task(2), false},
      {"compactions of two levels", new_compaction_task(b, 1), new_compaction_task(b, 2), false},
      {"compactions of two branches", new_compaction_task(b, 1), new_compaction_task(id_of(2), 1), false},
      {"materializations of two layers", new_materialization_task(b, 0), new_materialization_task(b, 1), false},
      {"flush watermarks with other candidates", new_flush_watermark_task(5), new_flush_watermark_task(3), true},
      {"a request that does not coalesce", new_flush_task(b), not_coalescing, false},
      {"flush and purge of one branch", new_flush_task(b), new_purge_task(b), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(same_maintenance_task(row.a, row.b), row.same);
    // Identity must be symmetric, or coalescing would depend on which request was queued first.
    // The swapped call also puts the non-coalescing request on the other side.
    EXPECT_EQ(same_maintenance_task(row.b, row.a), row.same);
  }
}

TEST(RecoveryHealthEscalation, OnlyAStrictlyMoreSevereObservationReplacesTheRecord) {
  // The two faults differ in message and in their last value, so comparing whole records reveals
  // whether the recorded or the observed one survived.
  const RecoveryFault mine{StaticText("recorded fault"), {}, 0, 1};
  const RecoveryFault seen{StaticText("observed fault"), {}, 0, 9};
  const RecoveryHealth healthy = RecoveryHealth::healthy();
  const RecoveryHealth d2 = RecoveryHealth::degraded(2, {seen});
  const RecoveryHealth d1_recorded = RecoveryHealth::degraded(1, {mine});
  // Same level as d1_recorded but with more faults: an equal level must not replace the record,
  // however many faults come with it.
  const RecoveryHealth d1_seen = RecoveryHealth::degraded(1, {seen, seen});
  const RecoveryHealth d0 = RecoveryHealth::degraded(0, {seen});
  const RecoveryHealth failed = RecoveryHealth::failed(mine);
  struct Row {
    const char* what;
    RecoveryHealth recorded;
    // Empty when the pass observed nothing, which must leave the record untouched.
    std::optional<RecoveryHealth> observed;
    RecoveryHealth after;
  };
  // A lower level number is more severe. D1 + D2 therefore keeps D1, while D1 + D0 moves to D0.
  // Ties keep the first record: failed + failed still holds the recorded fault and not the
  // observed one. A healthy observation never clears a degraded record.
  const Row rows[] = {
      {"healthy + D2", healthy, d2, d2},
      {"healthy + nothing", healthy, std::nullopt, healthy},
      {"D1 + D2", d1_recorded, d2, d1_recorded},
      {"D1 + D1 with other faults", d1_recorded, d1_seen, d1_recorded},
      {"D1 + D0", d1_recorded, d0, d0},
      {"D1 + healthy", d1_recorded, healthy, d1_recorded},
      {"D0 + failed", d0, RecoveryHealth::failed(seen), RecoveryHealth::failed(seen)},
      {"failed + failed", failed, RecoveryHealth::failed(seen), failed},
      {"failed + D0", failed, d0, failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // escalate_recovery_health changes its first argument in place, so it works on a copy of the
    // const row.
    RecoveryHealth recorded = row.recorded;
    escalate_recovery_health(recorded, row.observed);
    EXPECT_EQ(recorded, row.after);
  }
  // The chain of strict comparisons fixes the full order: healthy, D2, D1, D0, failed.
  EXPECT_LT(recovery_health_severity(healthy), recovery_health_severity(d2));
  EXPECT_LT(recovery_health_severity(d2), recovery_health_severity(d1_recorded));
  EXPECT_LT(recovery_health_severity(d1_recorded), recovery_health_severity(d0));
  EXPECT_LT(recovery_health_severity(d0), recovery_health_severity(failed));
}

// Covers the path from a failed pass to the runtime's health: mark_task_failed stamps the report
// with the task's identity and fills in a default note and observation, then
// escalate_recovery_health carries the observation into the record.
TEST(RecoveryHealthEscalation, AFailedPassWithoutObservationDegradesAHealthyRuntime) {
  MaintenancePassReport report = pass_report(MaintenanceOutcome::Failed);
  mark_task_failed(report, 7, new_flush_task(id_of(1)));
  EXPECT_EQ(report.task_id, 7u);
  EXPECT_EQ(report.kind, K::Flush);
  EXPECT_EQ(report.scope, MaintenanceScope::of_branch(id_of(1)));
  EXPECT_EQ(pass_note(report), "maintenance task failed");
  EXPECT_EQ(report.note_kind, kNoteFailure);
  ASSERT_TRUE(report.observed_health);
  // Starts from the default record, which the degraded observation at level 2 must outrank for the
  // checks below to hold.
  RecoveryHealth runtime;
  escalate_recovery_health(runtime, report.observed_health);
  EXPECT_EQ(runtime.kind, RecoveryHealth::Kind::Degraded);
  EXPECT_EQ(runtime.level, 2);
  // Must stop the test on a wrong size, because the next lines index the first fault.
  ASSERT_EQ(runtime.faults.size(), 1u);
  EXPECT_EQ(runtime.faults[0].message.view(), "maintenance task failed");
  EXPECT_EQ(runtime.faults[0].kind, kMaintenanceFaultKind);

  // A pass's own note and observation stay; a completed pass observes nothing.
  MaintenancePassReport own = pass_report(MaintenanceOutcome::Failed, StaticText("quarantine inventory advanced"));
  // Level 0 differs from the default level 2, so an overwrite by mark_task_failed would show.
  own.observed_health = RecoveryHealth::degraded(0, {});
  mark_task_failed(own, 8, new_quarantine_task());
  EXPECT_EQ(pass_note(own), "quarantine inventory advanced");
  EXPECT_EQ(own.observed_health->level, 0);
  MaintenancePassReport done = pass_report(MaintenanceOutcome::Reclaimed);
  // The report's outcome decides, not the call: with Reclaimed, neither a note nor an observation
  // is added, so a completed pass cannot degrade the runtime.
  mark_task_failed(done, 9, new_quarantine_task());
  EXPECT_FALSE(done.observed_health);
  EXPECT_FALSE(pass_note(done));
}

// reclaim_outcome derives the word from the work recorded in the report, so it can turn Reclaimed
// into Nothing and the other way round.
TEST(MaintenancePassReports, OutcomeWordFollowsWhatTheCompletedPassDid) {
  MaintenancePassReport r = pass_report(MaintenanceOutcome::Reclaimed);
  EXPECT_EQ(reclaim_outcome(r), MaintenanceOutcome::Nothing) << "no bytes and no state change";
  // One state change is enough even with zero bytes reclaimed.
  r.state_changes = 1;
  EXPECT_EQ(reclaim_outcome(r), MaintenanceOutcome::Reclaimed);
  // A fresh report drops the earlier state change, so the 5 bytes alone must turn Nothing into
  // Reclaimed.
  r = pass_report(MaintenanceOutcome::Nothing);
  r.bytes_reclaimed = 5;
  EXPECT_EQ(reclaim_outcome(r), MaintenanceOutcome::Reclaimed);
  // Deferred and Canceled pass through unchanged; with no bytes and no state changes they must not
  // be reduced to Nothing.
  EXPECT_EQ(reclaim_outcome(pass_report(MaintenanceOutcome::Deferred)), MaintenanceOutcome::Deferred);
  EXPECT_EQ(reclaim_outcome(pass_report(MaintenanceOutcome::Canceled)), MaintenanceOutcome::Canceled);

  // A deferral has its own status and note but carries no error, so callers can tell it from a
  // failure.
  const MaintenancePassReport deferred = defer_wal_growth_maintenance(4);
  EXPECT_EQ(pass_status(deferred), MaintenancePassStatus::Deferred);
  EXPECT_EQ(pass_note(deferred), "WAL growth maintenance deferred");
  EXPECT_FALSE(deferred.error);
  EXPECT_EQ(deferred.task_id, 4u);

  // The later error takes the place of the one already in the report.
  auto replaced = replace_pass_report(failed_pass_report(LifecycleError{LifecycleError::MaintenanceFailed{"first"}}),
                                      LifecycleError{LifecycleError::CloseFailed{"second"}});
  ASSERT_TRUE(replaced.error);
  EXPECT_TRUE(replaced.error->is<LifecycleError::CloseFailed>());
  EXPECT_EQ(deferral_reason_name(DeferralReason::ReaderPinned), "reader_pinned");
  EXPECT_EQ(deferral_reason_name(DeferralReason::UnsupportedScope), "unsupported_scope");
}

}  // namespace
}  // namespace velmor::storage
