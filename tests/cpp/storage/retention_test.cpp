// Retention: the proof and what it keeps or lets go, snapshot pruning under
// it over a memory backend, and over a real directory the retention runner
// (pending releases given back when a pass defers or fails), the queued
// checkpoint forms and the checkpoint follow-up.

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "directory_test_support.h"
#include "durable_test_support.h"
#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/api/durable_open.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/names/object_layout.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/durable/durable_runtime.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/maintenance/lane_runner.h"
#include "storage/manifest/pending_releases_manifest.h"
#include "storage/checkpoint/retention.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;
using Tag = ReclaimScope::Tag;
using ProofState = RetentionProofState;

RecoveryHealth healthy() { return RecoveryHealth{}; }
RecoveryHealth degraded(std::uint8_t level) {
  RecoveryHealth h;
  h.kind = RecoveryHealth::Kind::Degraded;
  h.level = level;
  h.faults.push_back(RecoveryFault{"recovered with a fault", "x", 0, 9});
  return h;
}
RecoveryHealth failed_health() {
  RecoveryHealth h;
  h.kind = RecoveryHealth::Kind::Failed;
  h.faults.push_back(RecoveryFault{"recovery failed", "x", 0, 9});
  return h;
}
RetentionRequest request(Tag tag, std::uint8_t mode = 0, std::uint64_t keep = 1, bool tolerate = true) {
  return RetentionRequest{keep, ReclaimScope{tag, tag == Tag::TableObjects ? branch_of(0x44) : BranchId{}}, mode,
                          tolerate};
}
RetentionProof complete_proof(std::optional<std::uint64_t> live) {
  return missing_retention_fact(request(Tag::SnapshotObjects), live, live ? std::optional<std::uint64_t>(100) : std::nullopt,
                                std::nullopt, healthy());
}
std::vector<SnapshotObjectEntry> listing(std::initializer_list<std::uint64_t> ids) {
  std::vector<SnapshotObjectEntry> out;
  for (std::uint64_t id : ids) out.push_back(SnapshotObjectEntry{*snapshot_object_name(id), id});
  return out;
}

TEST(RetentionProof, HealthAndScopeDecideWhatIsProven) {
  struct Case {
    RecoveryHealth health;
    Tag scope;
    bool tolerate;
    bool snapshot_pair;
    ProofState state;
    std::optional<std::string_view> missing;
  };
  const std::vector<Case> cases = {
      {healthy(), Tag::Global, true, true, ProofState::Complete, std::nullopt},
      {healthy(), Tag::SnapshotObjects, true, false, ProofState::Incomplete, "manifest_snapshot"},
      // Facts only their own passes can prove are never complete here.
      {healthy(), Tag::WalObjects, true, true, ProofState::Incomplete, "wal_retention_proof"},
      {healthy(), Tag::TableObjects, true, true, ProofState::Incomplete, "table_reachability"},
      {healthy(), Tag::QuarantineObjects, true, true, ProofState::Incomplete, "quarantine_inventory"},
      {failed_health(), Tag::Global, true, true, ProofState::HealthBlocked, "recovery_health"},
      // Level 0 blocks even when degraded health is tolerated.
      {degraded(0), Tag::WalObjects, true, true, ProofState::HealthBlocked, "recovery_health"},
      // Level 2 passes with the tolerance, for every scope, and not without it.
      {degraded(2), Tag::SnapshotObjects, true, true, ProofState::Complete, std::nullopt},
      {degraded(2), Tag::Global, false, true, ProofState::HealthBlocked, "recovery_health"},
      // Other levels pass only for the scopes that are not snapshots.
      {degraded(1), Tag::Global, true, true, ProofState::HealthBlocked, "recovery_health"},
      {degraded(1), Tag::WalObjects, true, true, ProofState::Incomplete, "wal_retention_proof"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto pair = c.snapshot_pair ? std::optional<std::uint64_t>(7) : std::nullopt;
    RetentionProof proof = missing_retention_fact(request(c.scope, 0, 1, c.tolerate), pair, pair, 5, c.health);
    EXPECT_EQ(proof.state, c.state) << "case " << i;
    EXPECT_EQ(proof.missing_fact, c.missing) << "case " << i;
    EXPECT_EQ(proof.recovery_health, c.health) << "case " << i;
    EXPECT_EQ(proof.flushed_through_commit_id, std::optional<std::uint64_t>(5));
  }

  // What rereading manifest/current found decides before the scope does.
  DatabaseManifest manifest;
  manifest.snapshot_id = 4;
  manifest.snapshot_watermark = 40;
  const auto proven = validate_retention_proof(
      request(Tag::Global), ManifestDurability{ManifestDurability::Kind::Proven, manifest, std::nullopt}, healthy());
  EXPECT_EQ(proven.state, ProofState::Complete);
  EXPECT_EQ(proven.snapshot_id, std::optional<std::uint64_t>(4));
  const auto absent = validate_retention_proof(request(Tag::Global), ManifestDurability{}, healthy());
  EXPECT_EQ(absent.missing_fact, std::optional<std::string_view>("manifest_snapshot"));
  const auto unproven = validate_retention_proof(
      request(Tag::Global),
      ManifestDurability{ManifestDurability::Kind::Unproven, std::nullopt, LifecycleError{LifecycleError::WriterLockHeld{}}},
      healthy());
  EXPECT_EQ(unproven.state, ProofState::Incomplete);
  EXPECT_EQ(unproven.missing_fact, std::optional<std::string_view>("manifest_durability"));
  EXPECT_FALSE(unproven.snapshot_id);
}

TEST(RetentionProof, SnapshotTargetsKeepTheLiveOneAndWhatTheModeKeeps) {
  struct Case {
    std::optional<std::uint64_t> live;
    std::uint8_t mode;
    std::uint64_t keep;
    std::set<std::uint64_t> deleted;
  };
  const std::vector<Case> cases = {
      {7, 1, 1, {3, 5}},        // older than live
      {7, 0, 1, {3, 5}},        // positions 0 and 1 are below 3 - 1
      {5, 0, 1, {3}},           // 7 is newest: its position is not below 2
      {5, 1, 1, {3}},           // a snapshot newer than the live one stays
      {5, 2, 1, {3, 7}},        // all but live
      {5, 9, 1, {3, 7}},        // any mode above 2 reads as all but live
      {7, 0, 0, {3, 5}},        // keep 0 counts as 1
      {7, 0, 2, {3}},           // three listed, keep 2: only the oldest
      {3, 0, 1, {5}},           // the live one is never superseded
      {std::nullopt, 0, 1, {3, 5}},  // without a live snapshot only KeepNewest deletes
      {std::nullopt, 1, 1, {}},
      {std::nullopt, 2, 1, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    RetentionProof proof = complete_proof(c.live);
    proof.state = ProofState::Complete;  // the pair's absence is what the no-live cases are about
    std::set<std::uint64_t> deleted;
    for (const RetentionTarget& t : snapshot_retention_targets(proof, listing({7, 3, 5}), c.keep, c.mode)) {
      if (t.verdict == RetentionVerdict::Delete) deleted.insert(*parse_snapshot_object_name(*t.name).value());
      if (c.live && t.name == snapshot_object_name(*c.live)->text()) {
        EXPECT_EQ(t.reason, RetentionReason::LiveSnapshot);
      }
    }
    EXPECT_EQ(deleted, c.deleted) << "case " << i;
  }
  // A proof that is not complete decides nothing.
  RetentionProof incomplete = complete_proof(7);
  incomplete.state = ProofState::Incomplete;
  EXPECT_TRUE(snapshot_retention_targets(incomplete, listing({3, 5, 7}), 1, 2).empty());
}

TEST(RetentionProof, PlansAndTheirReports) {
  struct Case {
    RetentionRequest options;
    RetentionProof proof;
    MaintenanceOutcome outcome;
    std::optional<std::string_view> deferral;
    std::uint64_t deletes;
  };
  RetentionProof blocked = missing_retention_fact(request(Tag::Global), 7, 70, std::nullopt, failed_health());
  const std::vector<Case> cases = {
      {request(Tag::Global), complete_proof(7), MaintenanceOutcome::Reclaimed, std::nullopt, 2},
      {request(Tag::SnapshotObjects, 1), complete_proof(3), MaintenanceOutcome::Nothing, std::nullopt, 0},
      {request(Tag::TableObjects), complete_proof(7), MaintenanceOutcome::Deferred,
       "retention scope not supported by generic path", 0},
      {request(Tag::WalObjects), missing_retention_fact(request(Tag::WalObjects), 7, 70, std::nullopt, healthy()),
       MaintenanceOutcome::Deferred, "retention proof is incomplete", 0},
      {request(Tag::Global), blocked, MaintenanceOutcome::Deferred, "recovery health blocks retention", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    RetentionPlan plan = plan_retention_for_scope(c.options, c.proof, listing({3, 5, 7}));
    MaintenancePassReport report = retention_pass_outcome(plan);
    EXPECT_EQ(report.outcome, c.outcome) << "case " << i;
    EXPECT_EQ(report.deferral ? std::optional<std::string_view>(report.deferral->view()) : std::nullopt, c.deferral)
        << "case " << i;
    EXPECT_EQ(report.state_changes, c.deletes) << "case " << i;
  }
  // The global plan hands the WAL and the quarantine to their own passes,
  // after the snapshot targets.
  RetentionPlan global = plan_retention_for_scope(request(Tag::Global), complete_proof(7), listing({3, 5, 7}));
  ASSERT_EQ(global.targets.size(), 5u);
  EXPECT_EQ(global.delegate_count, 2u);
  EXPECT_EQ(global.targets[3].target_class, RetentionTargetClass::WalObjects);
  EXPECT_EQ(global.targets[4].target_class, RetentionTargetClass::QuarantineObjects);
  EXPECT_FALSE(global.health_observation);
  // An incomplete plan observes degraded health with its one fault.
  RetentionPlan wal = plan_retention_for_scope(request(Tag::WalObjects), cases[3].proof, {});
  ASSERT_TRUE(wal.health_observation);
  EXPECT_EQ(wal.health_observation->level, 2);
  EXPECT_EQ(wal.health_observation->faults.at(0).message.view(), "retention proof is incomplete");

  // The pruning plan refuses a live id of 0 and a complete proof without
  // the snapshot pair; a blocked proof passes and defers later.
  RetentionProof zero = complete_proof(7);
  zero.snapshot_id = 0;
  auto refused = snapshot_pruning_plan(zero, request(Tag::SnapshotObjects));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("live snapshot id must be nonzero") != std::string::npos, true)
      << refused.error().message();
  RetentionProof no_pair = complete_proof(std::nullopt);
  no_pair.state = ProofState::Complete;
  auto blocked_plan = snapshot_pruning_plan(no_pair, request(Tag::SnapshotObjects));
  ASSERT_FALSE(blocked_plan);
  EXPECT_TRUE(blocked_plan.error().is<LifecycleError::RetentionBlocked>());
  EXPECT_TRUE(snapshot_pruning_plan(blocked, request(Tag::SnapshotObjects)));
}

// --- pruning over a backend -------------------------------------------------------

class RetentionPruning : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = wal_test::appending_backend();
    for (std::uint64_t id : {3, 5, 7}) backend_->write_object(*snapshot_object_name(id), bytes_of("snapshot"));
    for (auto [sealing, ordinal] : std::vector<TimelineSegmentKey>{{3, 0}, {5, 0}, {7, 0}, {7, 1}, {9, 0}}) {
      ASSERT_TRUE(publish_timeline_segment(*backend_, sealing, ordinal, {{1, 10, std::nullopt}}));
    }
  }
  std::set<std::string> left(const char* family) const {
    std::set<std::string> out;
    auto names = backend_->list_prefix(ObjectPrefix::from_trusted(family));
    for (const ObjectName& n : *names) out.insert(n.text());
    return out;
  }
  static std::string snap(std::uint64_t id) { return snapshot_object_name(id)->text(); }
  static std::string seg(std::uint64_t sealing, std::uint64_t ordinal) {
    return timeline_segment_object_name(sealing, ordinal)->text();
  }
  std::shared_ptr<MemoryBackend> backend_;
  const std::vector<TimelineSegmentKey> live_refs_ = {{7, 0}, {7, 1}};
};

TEST_F(RetentionPruning, DeletesOnlyWhatACompleteProofSupersedes) {
  struct Case {
    RetentionProof proof;
    std::uint8_t mode;
    SnapshotPruningResult::State state;
    std::set<std::string> snapshots_left;
    std::set<std::string> segments_left;
  };
  const std::set<std::string> all_snaps = {snap(3), snap(5), snap(7)};
  const std::set<std::string> all_segs = {seg(3, 0), seg(5, 0), seg(7, 0), seg(7, 1), seg(9, 0)};
  const std::vector<Case> cases = {
      // Older than live: the older snapshots and the segments sealed below
      // the live id that it does not reference; a newer orphan segment stays.
      {complete_proof(7), 1, SnapshotPruningResult::State::Pruned, {snap(7)}, {seg(7, 0), seg(7, 1), seg(9, 0)}},
      // All but live: every unreferenced segment goes.
      {complete_proof(7), 2, SnapshotPruningResult::State::Pruned, {snap(7)}, {seg(7, 0), seg(7, 1)}},
      // Keep newest keeps segments alone.
      {complete_proof(5), 0, SnapshotPruningResult::State::Pruned, {snap(5), snap(7)}, all_segs},
      {missing_retention_fact(request(Tag::SnapshotObjects), std::nullopt, std::nullopt, std::nullopt, healthy()), 1,
       SnapshotPruningResult::State::DeferredIncompleteProof, all_snaps, all_segs},
      {missing_retention_fact(request(Tag::SnapshotObjects), 7, 70, std::nullopt, degraded(1)), 1,
       SnapshotPruningResult::State::DeferredRecoveryHealth, all_snaps, all_segs},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SetUp();
    const Case& c = cases[i];
    auto plan = snapshot_pruning_plan(c.proof, request(Tag::SnapshotObjects, c.mode));
    ASSERT_TRUE(plan) << plan.error().message();
    auto result = prune_snapshots_with_proof(*backend_, *plan, live_refs_);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->state, c.state) << "case " << i;
    EXPECT_EQ(left("snapshots"), c.snapshots_left) << "case " << i;
    EXPECT_EQ(left("timeline"), c.segments_left) << "case " << i;
    const MaintenancePassReport report = snapshot_pruning_outcome(*result);
    EXPECT_EQ(report.objects_affected, result->deleted_snapshots.size() + result->deleted_segments.size());
    if (c.state != SnapshotPruningResult::State::Pruned) {
      EXPECT_EQ(report.outcome, MaintenanceOutcome::Deferred);
    }
  }
  // Without the live snapshot's references no segment is touched.
  SetUp();
  auto plan = snapshot_pruning_plan(complete_proof(7), request(Tag::SnapshotObjects, 2));
  ASSERT_TRUE(plan);
  ASSERT_TRUE(prune_snapshots_with_proof(*backend_, *plan, std::nullopt));
  EXPECT_EQ(left("timeline"), all_segs);
}

// With no live snapshot yet an all-but-live pass still clears the segments
// nothing references. A store that cannot delete is refused before any
// object is touched, with or without a live snapshot.
TEST_F(RetentionPruning, UnreferencedSegmentsGoOnlyFromAStoreThatDeletes) {
  const std::set<std::string> all_segs = {seg(3, 0), seg(5, 0), seg(7, 0), seg(7, 1), seg(9, 0)};
  const RetentionProof no_snapshot =
      missing_retention_fact(request(Tag::SnapshotObjects), std::nullopt, std::nullopt, std::nullopt, healthy());
  for (const RetentionProof& proof : {no_snapshot, complete_proof(7)}) {
    SetUp();
    auto plan = snapshot_pruning_plan(proof, request(Tag::SnapshotObjects, 2));
    ASSERT_TRUE(plan) << plan.error().message();
    wal_test::FaultBackend no_delete(backend_);
    no_delete.set_capabilities(MemoryBackend::kAppendingCapabilities &
                               ~capability_bit(BackendCapability::DeleteObject));
    auto refused = prune_snapshots_with_proof(no_delete, *plan, live_refs_);
    ASSERT_FALSE(refused);
    std::string chain;
    for (const StorageError* e = &refused.error(); e != nullptr; e = e->source()) chain += e->message() + " | ";
    EXPECT_NE(chain.find("backend does not support delete_object"), std::string::npos) << chain;
    EXPECT_EQ(left("timeline"), all_segs);
    auto pruned = prune_snapshots_with_proof(*backend_, *plan, live_refs_);
    ASSERT_TRUE(pruned) << pruned.error().message();
    EXPECT_EQ(left("timeline"), (std::set<std::string>{seg(7, 0), seg(7, 1)}));
  }
}

// Lists one name more than the store holds, and deletes without a durable
// outcome when asked.
class StaleListingBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::optional<ObjectName> extra;
  bool non_durable_deletes = false;

  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& p) const override {
    auto names = ForwardingBackend::list_prefix(p);
    if (names && extra && extra->text().starts_with(p.text())) names->push_back(*extra);
    return names;
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    auto removed = ForwardingBackend::delete_object(n);
    if (removed && non_durable_deletes && !removed->absent) removed->durability = PublishDurability::NonDurable;
    return removed;
  }
};

TEST_F(RetentionPruning, ListingAndDeleteOutcomes) {
  auto stale = std::make_shared<StaleListingBackend>(backend_);
  // A snapshot deleted by someone else between listing and delete counts as
  // deleted with no bytes.
  stale->extra = *snapshot_object_name(1);
  auto result = delete_superseded_snapshots(*stale, 7, 1, 1);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->deleted_snapshots.size(), 3u);
  EXPECT_EQ(result->deleted_snapshots[0].name, snap(1));
  EXPECT_EQ(result->deleted_snapshots[0].bytes, 0u);
  EXPECT_EQ(result->deleted_snapshots[1].bytes, 8u);

  // A removal that is not durable is a failure, not a deletion.
  SetUp();
  stale = std::make_shared<StaleListingBackend>(backend_);
  stale->non_durable_deletes = true;
  result = delete_superseded_snapshots(*stale, 7, 1, 1);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->deleted_snapshots.empty());
  ASSERT_EQ(result->failed.size(), 2u);
  EXPECT_EQ(result->failed[0].error, "durable cleanup requires a durable delete outcome");

  // "snapshots/0" is no snapshot of this system: the listing fails, and
  // nothing is deleted.
  SetUp();
  stale = std::make_shared<StaleListingBackend>(backend_);
  stale->extra = ObjectName::from_trusted("snapshots/0000000000000000");
  auto listed = list_snapshot_objects(*stale);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message().find("invalid snapshot object name in listing"), std::string::npos)
      << listed.error().message();
  auto plan = snapshot_pruning_plan(complete_proof(7), request(Tag::SnapshotObjects, 1));
  ASSERT_TRUE(plan);
  auto pruned = prune_snapshots_with_proof(*stale, *plan, live_refs_);
  ASSERT_FALSE(pruned);
  EXPECT_NE(pruned.error().message().find("snapshot pruning failed"), std::string::npos) << pruned.error().message();
  EXPECT_EQ(left("snapshots").size(), 3u);
}

// --- the runners over a directory --------------------------------------------------

// Fails the listing of snapshots while `fail_snapshot_listing` is set.
class ListFailingBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  bool fail_snapshot_listing = false;
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& p) const override {
    if (fail_snapshot_listing && p.text().starts_with("snapshots")) {
      return std::unexpected(BackendError(BackendErrorKind::Unavailable, "injected"));
    }
    return ForwardingBackend::list_prefix(p);
  }
};

class RetentionRunner : public DurableDirectoryTest {
 protected:
  OpenedRuntime open(BackendHandle backend = nullptr) {
    return open_durable(durable_options(256ull << 20), std::move(backend));
  }
  template <class F>
  static auto with_runtime(const StorageRuntime& rt, F&& f) {
    auto shell = rt.shell();
    return with_runtime_parts(*shell, [&](DurableRuntime* durable, CacheRuntime& core) { return f(*durable, core); });
  }
  static std::expected<MaintenanceReport, StorageApiError> maintain(const StorageRuntime& rt,
                                                                   MaintenanceRequestKind kind,
                                                                   std::optional<BranchId> branch = std::nullopt) {
    MaintenanceRequest r;
    r.kind = kind;
    r.branch = branch;
    return run_maintenance(rt, r);
  }
  // Runs every queued task the durable dispatch would pick, on this thread.
  static void drain(DurableRuntime& durable, CacheRuntime& core) {
    while (const PendingMaintenanceTask* next = next_durable_maintenance_task(core)) {
      auto ran = lane_run(core.queue, core.lifecycle, select_task(next->task_id), [&](const PendingMaintenanceTask& task) {
        return std::expected<MaintenancePassReport, LifecycleError>(
            run_durable_maintenance_task(durable, core, task.request, nullptr, {}));
      });
      if (!ran || !ran->has_value()) break;
    }
  }
  static void write_round(const StorageRuntime& rt, int round) {
    for (int k = 0; k < 6; ++k) put(rt, main_branch(), "k" + std::to_string(k), "r" + std::to_string(round));
  }
  std::vector<PendingReleaseEntry> stored_releases() {
    auto loaded = load_pending_releases(*new_object_backend(BackendChoice::LocalDirectory, root_));
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? (*loaded)->entries : std::vector<PendingReleaseEntry>{};
  }
};

TEST_F(RetentionRunner, PendingReleasesComeBackWhenThePassDefersOrFails) {
  auto failing = std::make_shared<ListFailingBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(failing);
  ASSERT_TRUE(rt.runtime);
  write_round(*rt.runtime, 0);
  ASSERT_TRUE(maintain(*rt.runtime, MaintenanceRequestKind::Checkpoint));
  const BranchId b = branch_of(0x41);
  const BranchId c = branch_of(0x42);
  with_runtime(*rt.runtime, [&](DurableRuntime& durable, CacheRuntime&) {
    durable.catalog.add_release(PendingRelease{b, {"t2", "t1"}});
    durable.catalog.add_release(PendingRelease{c, {"t3"}});
    ASSERT_TRUE(publish_pending_releases(durable));
  });
  const std::vector<PendingReleaseEntry> both = {{b, {"t1", "t2"}}, {c, {"t3"}}};
  ASSERT_EQ(stored_releases(), both);

  // Quarantine tasks pending before and after the last run, counted under
  // the same hold of the runtime as the run (the idle sweep queues them too).
  std::pair<std::size_t, std::size_t> quarantine{0, 0};
  auto quarantine_pending = [](const CacheRuntime& core) {
    return static_cast<std::size_t>(std::count_if(
        core.queue.pending().begin(), core.queue.pending().end(),
        [](const PendingMaintenanceTask& t) { return t.request.kind == MaintenanceTaskKind::Quarantine; }));
  };
  auto run = [&](const MaintenanceTaskRequest& task) {
    return with_runtime(*rt.runtime, [&](DurableRuntime& durable, CacheRuntime& core) {
      quarantine.first = quarantine_pending(core);
      auto ran = run_retention_task(durable, core, task);
      quarantine.second = quarantine_pending(core);
      return ran;
    });
  };
  auto in_memory = [&]() {
    return with_runtime(*rt.runtime, [](DurableRuntime& durable, CacheRuntime&) {
      std::vector<std::string> out;
      for (const PendingRelease& r : durable.catalog.pending_releases()) {
        for (const std::string& id : r.table_identities) out.push_back(r.branch_id.to_string() + ":" + id);
      }
      return out;
    });
  };

  // The table objects of B: the mark step judges the store and queues the
  // quarantine pass that moves what nothing references; it takes B's
  // releases and names them, and leaves C's in memory and stored.
  auto marked = run(new_table_object_retention_task(b));
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_NE(marked->outcome, MaintenanceOutcome::Deferred);
  ASSERT_GE(marked->objects.size(), 2u);
  const std::vector<std::string> b_tail(marked->objects.end() - 2, marked->objects.end());
  EXPECT_EQ(b_tail, (std::vector<std::string>{"branch-release:t2", "branch-release:t1"}));
  EXPECT_EQ(quarantine.second, 1u);
  const std::vector<std::string> c_only = {c.to_string() + ":t3"};
  const std::vector<PendingReleaseEntry> c_stored = {{c, {"t3"}}};
  EXPECT_EQ(in_memory(), c_only);
  EXPECT_EQ(stored_releases(), c_stored);

  // Recovery health blocks the global pass.
  with_runtime(*rt.runtime, [](DurableRuntime&, CacheRuntime& core) { core.health = degraded(1); });
  auto blocked = run(new_retention_task(1));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->outcome, MaintenanceOutcome::Deferred);
  EXPECT_EQ(blocked->deferral->view(), "recovery health blocks retention");
  EXPECT_EQ(in_memory(), c_only);
  with_runtime(*rt.runtime, [](DurableRuntime&, CacheRuntime& core) { core.health = RecoveryHealth{}; });

  // The snapshot listing fails: the pass fails, nothing is lost.
  failing->fail_snapshot_listing = true;
  auto failed = run(new_retention_task(1));
  failing->fail_snapshot_listing = false;
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("snapshot service failed"), std::string::npos) << failed.error().message();
  EXPECT_EQ(in_memory(), c_only);
  EXPECT_EQ(stored_releases(), c_stored);

  // A snapshot pruning task never touches them.
  auto pruning = run(new_snapshot_pruning_task(1));
  ASSERT_TRUE(pruning);
  EXPECT_EQ(in_memory(), c_only);

  // Completed, the global pass consumes every release and names each one.
  auto done = run(new_retention_task(1));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_NE(done->outcome, MaintenanceOutcome::Deferred);
  ASSERT_GE(done->objects.size(), 1u);
  EXPECT_EQ(done->objects.back(), "branch-release:t3");
  EXPECT_TRUE(in_memory().empty());
  EXPECT_TRUE(stored_releases().empty());
  // What it let go is quarantined next: one task, which a second completed
  // pass joins instead of queueing another.
  EXPECT_EQ(quarantine.second, 1u);
  ASSERT_TRUE(run(new_retention_task(1)));
  EXPECT_EQ(quarantine.second, 1u);

  // A retention task of another kind or scope is refused before anything is taken.
  MaintenanceTaskRequest wal_scoped = new_retention_task(1);
  wal_scoped.scope.tag = MaintenanceScope::Tag::Wal;
  auto refused = run(wal_scoped);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("retention task scope is invalid"), std::string::npos);
  ASSERT_TRUE(close_runtime(*rt.runtime));
}

// A runtime whose lifecycle has left Open (a failure it could not recover
// from) prunes, reclaims and retains nothing asked for by name: each kind is
// refused with the lifecycle's text, and every snapshot stays.
TEST_F(RetentionRunner, PassesAskedForByNameNeedAnOpenLifecycle) {
  OpenedRuntime rt = open();
  ASSERT_TRUE(rt.runtime);
  for (int round = 0; round < 2; ++round) {
    write_round(*rt.runtime, round);
    ASSERT_TRUE(maintain(*rt.runtime, MaintenanceRequestKind::Checkpoint));
  }
  const std::size_t snapshots = objects_in("snapshots");
  const LifecycleState was = with_runtime(*rt.runtime, [](DurableRuntime&, CacheRuntime& core) {
    return std::exchange(core.lifecycle.state, LifecycleState::Failed);
  });
  ASSERT_EQ(was, LifecycleState::Open);
  const std::pair<MaintenanceRequestKind, std::optional<BranchId>> kinds[] = {
      {MaintenanceRequestKind::SnapshotPruning, std::nullopt},
      {MaintenanceRequestKind::Retention, std::nullopt},
      {MaintenanceRequestKind::Reclaim, main_branch()},
  };
  for (const auto& [kind, branch] : kinds) {
    auto refused = maintain(*rt.runtime, kind, branch);
    ASSERT_FALSE(refused) << static_cast<int>(kind);
    EXPECT_EQ(refused.error().code(), "failed_precondition.storage_api.state") << static_cast<int>(kind);
  }
  EXPECT_EQ(objects_in("snapshots"), snapshots);
  with_runtime(*rt.runtime, [](DurableRuntime&, CacheRuntime& core) { core.lifecycle.state = LifecycleState::Open; });
  ASSERT_TRUE(close_runtime(*rt.runtime));
}

TEST_F(RetentionRunner, CheckpointFormsPruneBehindTheProofAndReopenWhole) {
  std::map<std::string, std::string> expected;
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(rt.runtime);
    for (int round = 0; round < 3; ++round) {
      write_round(*rt.runtime, round);
      // On behalf of a branch: a real checkpoint, and the snapshots it
      // replaces go by the pruning task it queues (run by the wake).
      auto report = maintain(*rt.runtime, MaintenanceRequestKind::Checkpoint, main_branch());
      ASSERT_TRUE(report) << report.error().message();
      EXPECT_TRUE(report->checkpoint_published);
      EXPECT_EQ(report->outcome, MaintenanceOutcome::Reclaimed);
      EXPECT_EQ(objects_in("snapshots"), 1u) << "round " << round;
    }
    auto unknown = maintain(*rt.runtime, MaintenanceRequestKind::Checkpoint, branch_of(0x77));
    EXPECT_FALSE(unknown);

    // The follow-up of a checkpoint deferred for its delta: flushes of the
    // live branches and one checkpoint, once per commit version.
    write_round(*rt.runtime, 3);
    with_runtime(*rt.runtime, [&](DurableRuntime& durable, CacheRuntime& core) {
      const std::uint64_t before = core.queue.queued_count();
      const std::uint64_t version = core.visible_version.value;
      queue_checkpoint_followup(durable.checkpoint, core, version, CheckpointOptions{std::nullopt, true, false});
      const std::uint64_t queued = core.queue.queued_count() - before;
      queue_checkpoint_followup(durable.checkpoint, core, version, CheckpointOptions{std::nullopt, true, false});
      EXPECT_EQ(core.queue.queued_count() - before, queued) << "one follow-up per version";
      std::uint64_t checkpoints = 0;
      for (const auto& t : core.queue.pending()) checkpoints += t.request.kind == MaintenanceTaskKind::Checkpoint;
      EXPECT_EQ(checkpoints, 1u);
      EXPECT_GE(queued, 2u);
      const auto live = durable.manifest.snapshot_id;
      drain(durable, core);
      EXPECT_EQ(core.queue.queued_count(), 0u);
      ASSERT_TRUE(durable.manifest.snapshot_id);
      EXPECT_GT(*durable.manifest.snapshot_id, *live) << "the queued checkpoint published";
    });
    // An explicit snapshot id is published as given; one that does not
    // advance fails its task and publishes nothing.
    write_round(*rt.runtime, 4);
    with_runtime(*rt.runtime, [&](DurableRuntime& durable, CacheRuntime& core) {
      ASSERT_TRUE(core.queue.enqueue(new_checkpoint_task(CheckpointOptions{100, false, false}), core.lifecycle,
                                     *core.ledger));
      EXPECT_TRUE(start_next_checkpoint_task(durable, core));
      EXPECT_EQ(durable.manifest.snapshot_id, std::optional<std::uint64_t>(100));
      const std::uint64_t failed_before = core.queue.counters().failed;
      ASSERT_TRUE(core.queue.enqueue(new_checkpoint_task(CheckpointOptions{50, false, false}), core.lifecycle,
                                     *core.ledger));
      EXPECT_TRUE(start_next_checkpoint_task(durable, core));
      EXPECT_EQ(core.queue.counters().failed, failed_before + 1);
      EXPECT_EQ(durable.manifest.snapshot_id, std::optional<std::uint64_t>(100));
      drain(durable, core);
    });
    EXPECT_EQ(objects_in("snapshots"), 1u);
    EXPECT_TRUE(std::filesystem::exists(root_ / "snapshots" / "0000000000000064.object@"));

    // Retention and snapshot pruning asked for by name answer what they did.
    auto retention = maintain(*rt.runtime, MaintenanceRequestKind::Retention);
    ASSERT_TRUE(retention) << retention.error().message();
    EXPECT_FALSE(retention->message) << *retention->message;
    auto pruning = maintain(*rt.runtime, MaintenanceRequestKind::SnapshotPruning);
    ASSERT_TRUE(pruning) << pruning.error().message();
    EXPECT_NE(pruning->outcome, MaintenanceOutcome::Deferred);
    for (int k = 0; k < 6; ++k) expected["k" + std::to_string(k)] = "r4";
    ASSERT_TRUE(close_runtime(*rt.runtime));
  }
  EXPECT_EQ(objects_in("snapshots"), 1u);
  OpenedRuntime rt = open();
  ASSERT_TRUE(rt.runtime);
  for (const auto& [key, value] : expected) EXPECT_EQ(value_at(*rt.runtime, main_branch(), key), value) << key;
  EXPECT_EQ(history(*rt.runtime, main_branch(), "k0").size(), 5u);
}

}  // namespace
}  // namespace velmor::storage
