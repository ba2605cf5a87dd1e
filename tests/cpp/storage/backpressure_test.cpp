// Backpressure: the write throttle's rate follows the worst branch's level-0
// backlog (and recovers once compaction drains it), the rewrite pressure that
// queues the next compaction or materialization, the WAL growth policy on a
// durable runtime, the close-time flush, and the small status reads.

#include <gtest/gtest.h>

#include "cache_core_fixture.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <tuple>

#include "directory_test_support.h"
#include "durable_test_support.h"
#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/names/object_layout.h"
#include "storage/backend/memory_backend.h"
#include "storage/branch/compaction_plan.h"
#include "storage/cache/cache_runtime.h"
#include "storage/branch/commit_guard.h"
#include "storage/durable/durable_branch_facts.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_runtime.h"
#include "storage/runtime/wal_growth_policy.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/lifecycle/budget_derivation.h"
#include "storage/lifecycle/compaction_preemption.h"
#include "storage/maintenance/branch_candidates.h"
#include "storage/maintenance/branch_pressure.h"
#include "storage/keys/internal_key.h"
#include "storage/keys/physical_key.h"
#include "storage/table/mutable_table.h"
#include "storage/lifecycle/recovery_health_status.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

constexpr std::uint64_t kMaxRate = 16777216;
constexpr std::uint64_t kMinRate = 16384;

TEST(WriteThrottleRate, FallsQuadraticallyFromTwentyToThirtyFourLevelZeroTables) {
  const std::uint64_t span = kMaxRate - kMinRate;
  struct Case {
    std::uint64_t level_zero;
    std::uint64_t rate;
  };
  const Case cases[] = {
      {0, kMaxRate},
      {19, kMaxRate},
      {20, kMaxRate},  // factor 14^2 / 196 = 1
      {27, kMinRate + span / 4},
      {33, kMinRate + span / 196},
      {34, kMinRate},
      {500, kMinRate},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_throttle_rate_for(c.level_zero, kMaxRate, kMinRate), c.rate) << c.level_zero << " level-0 tables";
  }
  // A minimum above the maximum never speeds the throttle up.
  EXPECT_EQ(write_throttle_rate_for(40, 1000, 5000), 1000u);
  EXPECT_EQ(write_throttle_rate_for(25, 1000, 5000), 1000u);
  // Large rates do not overflow the 128-bit step.
  EXPECT_EQ(write_throttle_rate_for(20, UINT64_MAX, 1), UINT64_MAX);
}

TEST(WriteThrottleRate, CompactionDebtIsLevelZeroPlusDeepExcessBeyondAnEighthOfTheBudget) {
  const std::uint64_t levels[] = {500, 300, 50};
  const std::uint64_t targets[] = {0, 100, 1000};
  // Excess 200 over the targets; an eighth of 800 is 100.
  EXPECT_EQ(branch_compaction_debt(levels, targets, 800), 600u);
  // An eighth of 1600 is 200: the excess is within it.
  EXPECT_EQ(branch_compaction_debt(levels, targets, 1600), 500u);
  // Only levels with a target count.
  const std::uint64_t short_targets[] = {0};
  EXPECT_EQ(branch_compaction_debt(levels, short_targets, 0), 500u);
  EXPECT_EQ(branch_compaction_debt({}, targets, 0), 0u);
  const std::uint64_t huge[] = {UINT64_MAX, UINT64_MAX};
  const std::uint64_t zero_targets[] = {0, 0};
  EXPECT_EQ(branch_compaction_debt(huge, zero_targets, 0), UINT64_MAX) << "saturates";
}

std::unique_ptr<CacheRuntime> build_cache_core() {
  return testing::new_test_cache_core();
}

// A copy of the seeded branch under `id`, with `level_zero` (empty) tables in
// level 0 and `layers` inherited layers.
void add_branch(CacheRuntime& r, const BranchId& id, std::size_t level_zero, std::size_t layers = 0) {
  BranchRegistryEntry entry;
  entry.descriptor = r.registry.entries.at(r.seeded_branch).descriptor;
  entry.descriptor.branch_id = id;
  entry.state = std::make_unique<BranchState>(*r.registry.entries.at(r.seeded_branch).state);
  entry.state->branch_id = id;
  if (level_zero > 0) entry.state->levels = TableLevels{std::vector<TableDescriptor>(level_zero)};
  entry.state->inherited.resize(layers);
  r.registry.entries.insert_or_assign(id, std::move(entry));
}

TEST(WriteThrottleRate, TheWorstBranchSetsItAndEqualDebtsGoToTheLargerLevelZero) {
  auto r = build_cache_core();
  // The seeded branch (0x01...) has no levels: debt 0, no level-0 tables.
  ThrottleFacts only_seeded = worst_branch_throttle_facts(r->registry, 1 << 20);
  EXPECT_TRUE(only_seeded.visited);
  EXPECT_EQ(only_seeded.debt, 0u);
  EXPECT_EQ(only_seeded.level_zero_tables, 0u);

  // Equal (zero-byte) debts: the branch with more level-0 tables wins,
  // wherever it sits in the registry.
  add_branch(*r, id_of(0x20), 21);
  add_branch(*r, id_of(0x30), 27);
  add_branch(*r, id_of(0x40), 2);
  ThrottleFacts worst = worst_branch_throttle_facts(r->registry, 1 << 20);
  EXPECT_EQ(worst.level_zero_tables, 27u);
  EXPECT_EQ(worst.branch, id_of(0x30));

  // A full tie goes to the first branch visited.
  add_branch(*r, id_of(0x50), 27);
  EXPECT_EQ(worst_branch_throttle_facts(r->registry, 1 << 20).branch, id_of(0x30));

  // A deleted branch does not count.
  r->registry.entries.at(id_of(0x30)).descriptor.deleted = true;
  r->registry.entries.at(id_of(0x50)).descriptor.deleted = true;
  EXPECT_EQ(worst_branch_throttle_facts(r->registry, 1 << 20).level_zero_tables, 21u);
}

TEST(RewritePressure, LevelZeroAndInheritedLayersGradeTheirSeverity) {
  auto r = build_cache_core();
  struct Case {
    std::size_t level_zero;
    std::size_t layers;
    bool present;
    bool on_level;
    PressureSeverity severity;
    std::uint64_t score;
  };
  using S = PressureSeverity;
  const Case cases[] = {
      {3, 0, false, true, S::None, 0},
      {4, 0, true, true, S::Background, 1000},
      {20, 0, true, true, S::Urgent, 5000},
      {36, 0, true, true, S::Blocking, 9000},
      {0, 1, false, true, S::None, 0},  // one inherited layer is never a candidate
      {0, 2, true, false, S::Background, 2000},
      {0, 16, true, false, S::Blocking, 16000},
      {20, 16, true, false, S::Blocking, 16000},  // blocking layers beat an urgent level 0
      {20, 3, true, true, S::Urgent, 5000},       // an urgent level 0 beats background layers
  };
  for (const Case& c : cases) {
    add_branch(*r, id_of(0x20), c.level_zero, c.layers);
    auto pressure = branch_rewrite_pressure(*r->registry.entries.at(id_of(0x20)).state);
    ASSERT_EQ(pressure.has_value(), c.present) << c.level_zero << " tables, " << c.layers << " layers";
    if (!pressure) continue;
    EXPECT_EQ(pressure->on_level, c.on_level) << c.level_zero << " tables, " << c.layers << " layers";
    EXPECT_EQ(pressure->severity, c.severity) << c.level_zero << " tables, " << c.layers << " layers";
    EXPECT_EQ(pressure->score, c.score) << c.level_zero << " tables, " << c.layers << " layers";
    auto candidate = rewrite_candidate_for_branch(r->registry, id_of(0x20), branch_rewrite_pressure);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->request.kind, c.on_level ? MaintenanceTaskKind::Compaction : MaintenanceTaskKind::Materialization);
    EXPECT_EQ(candidate->level, c.on_level ? 0 : 255);
  }
}

// A commit's admission keeps the level part of its rewrite grade between
// commits. One state, changed in place step by step, is graded again after
// each step: the answer must be a fresh grading's, and every step moves that
// answer, so a grade kept past any of them shows.
TEST(RewritePressure, TheAdmissionsKeptGradeFollowsEveryChangeOfItsInputs) {
  auto r = build_cache_core();
  BranchState state = *r->registry.entries.at(r->seeded_branch).state;
  state.levels = TableLevels{};
  state.inherited.clear();
  state.config.retained_history_window = std::nullopt;
  auto rows = [](std::uint64_t count, std::uint64_t commit_min) {
    TableDescriptor t;
    t.row_count = count;
    t.commit_min = commit_min;
    t.commit_max = commit_min + 10;
    return t;
  };
  struct Step {
    const char* what;
    std::function<void(BranchState&)> change;
  };
  const Step steps[] = {
      {"twenty level-0 tables installed", [](BranchState& s) { s.levels = TableLevels{std::vector<TableDescriptor>(20)}; }},
      {"a compaction leaves four", [](BranchState& s) { s.levels.edit()[0].resize(4); }},
      {"sixteen inherited layers", [](BranchState& s) { s.inherited.resize(16); }},
      {"old versions below a window not yet passed",
       [&](BranchState& s) {
         s.inherited.clear();
         s.levels = TableLevels{{rows(600, 10), rows(1000, 5)}};
         s.config.retained_history_window = 1000;
         s.max_commit_version = 1000;
       }},
      {"new versions pass the window", [](BranchState& s) { s.max_commit_version = 5000; }},
      {"the window is dropped", [](BranchState& s) { s.config.retained_history_window = std::nullopt; }},
      {"the window is set again", [](BranchState& s) { s.config.retained_history_window = 1000; }},
      {"one level only", [](BranchState& s) { s.config.max_level_count = 1; }},
  };
  auto admission = [&](const BranchState& s) {
    const BranchAdmissionGrade g = branch_admission_grade(s, 0, std::nullopt);
    return std::tuple(g.level, g.reason, g.relief_requested);
  };
  std::optional<RewritePressure> before = branch_rewrite_pressure(state);
  EXPECT_EQ(graded_rewrite_pressure(state), before);
  for (const Step& step : steps) {
    step.change(state);
    const std::optional<RewritePressure> fresh = branch_rewrite_pressure(state);
    EXPECT_NE(fresh, before) << step.what << ": the step must move the grade";
    EXPECT_EQ(graded_rewrite_pressure(state), fresh) << step.what;
    const BranchPressure full = branch_pressure_task_requests(state, 0, std::nullopt);
    EXPECT_EQ(admission(state), std::tuple(full.level, full.reason, full.request.has_value())) << step.what;
    before = fresh;
  }
}

TEST(RewritePressure, CacheFollowUpQueuesOneRewriteForTheFirstBranchThatNeedsIt) {
  auto r = build_cache_core();
  schedule_cache_branch_followups(*r);
  EXPECT_EQ(r->queue.queued_count(), 0u) << "no branch has rewrite pressure";

  add_branch(*r, id_of(0x20), 2);
  add_branch(*r, id_of(0x30), 5);
  add_branch(*r, id_of(0x40), 9);
  schedule_cache_branch_followups(*r);
  ASSERT_EQ(r->queue.queued_count(), 1u);
  const MaintenanceTaskRequest& queued = r->queue.pending().front().request;
  EXPECT_EQ(queued.kind, MaintenanceTaskKind::Compaction);
  EXPECT_EQ(queued.scope.branch, id_of(0x30)) << "descriptor order, not the strongest";
  EXPECT_EQ(queued.scope.level, 0);
}

// --- the pressure grade of a branch and the admission answer -------------------

// One row of `value_bytes` in the state's active table; returns the bytes
// the active table then charges.
std::uint64_t fill_active(BranchState& state, std::size_t value_bytes) {
  StorageRow row;
  row.key = *new_physical_key(state.branch_id, "api", 0x20, view_of("k"));
  row.commit_version = 1;
  row.value = Bytes(value_bytes, static_cast<Bytes::value_type>('v'));
  EXPECT_TRUE(mutable_table_insert_row(state.active, encode_internal_key(row.key, 1), row).has_value());
  return table_source_counts(state.active).byte_total;
}

// The value size that makes the one row's charge a multiple of 12.
std::size_t padded_value_bytes(const BranchState& like) {
  BranchState probe = like;
  probe.active = new_mutable_table();
  const std::uint64_t base = fill_active(probe, 100);
  return 100 + static_cast<std::size_t>((12 - base % 12) % 12);
}

TEST(BranchPressureGrade, EachBranchStateGetsItsGradeReliefAndAdmissionAnswer) {
  auto r = build_cache_core();
  // An active table of A bytes with A divisible by 12, so the rotation
  // sizes below put it exactly at the half, three quarters and all of R.
  BranchState probe = *r->registry.entries.at(r->seeded_branch).state;
  const std::size_t value_bytes = padded_value_bytes(probe);
  BranchState sized = probe;
  sized.active = new_mutable_table();
  const std::uint64_t a = fill_active(sized, value_bytes);
  enum class Active { Empty, BelowHalf, Half, ThreeQuarters, Full };
  enum class Relief { None, Flush, Compaction, Materialization };
  using W = WriteAdmission;
  using P = PressureReason;
  struct Case {
    const char* name;
    Active active;
    std::size_t frozen;
    std::uint64_t frozen_bytes;
    std::uint64_t frozen_limit;  // the budget's frozen pool; 0: no budget (A is the active bytes)
    std::size_t level_zero;
    std::size_t layers;
    std::uint64_t queued;
    W level;
    P reason;
    Relief relief;
  };
  constexpr std::uint64_t kNoBudget = 0;
  const Case cases[] = {
      {"idle", Active::Empty, 0, 0, kNoBudget, 0, 0, 0, W::None, P::None, Relief::None},
      {"one queued task", Active::Empty, 0, 0, kNoBudget, 0, 0, 1, W::Background, P::MaintenanceQueueBacklog, Relief::None},
      {"below half", Active::BelowHalf, 0, 0, kNoBudget, 0, 0, 0, W::None, P::None, Relief::None},
      {"half", Active::Half, 0, 0, kNoBudget, 0, 0, 0, W::Background, P::ActiveMutableBytes, Relief::None},
      {"three quarters", Active::ThreeQuarters, 0, 0, kNoBudget, 0, 0, 0, W::Urgent, P::ActiveMutableBytes, Relief::None},
      {"full, nothing frozen", Active::Full, 0, 0, kNoBudget, 0, 0, 0, W::Urgent, P::ActiveMutableBytes, Relief::None},
      {"full behind a frozen table", Active::Full, 1, 10, kNoBudget, 0, 0, 0, W::BlockMutatingAdmission,
       P::ActiveMutableBytes, Relief::Flush},
      {"one frozen", Active::Half, 1, 10, kNoBudget, 0, 0, 0, W::Urgent, P::FrozenBacklog, Relief::Flush},
      {"three frozen", Active::Empty, 3, 10, kNoBudget, 0, 0, 0, W::Urgent, P::FrozenBacklog, Relief::Flush},
      {"four frozen", Active::Empty, 4, 10, kNoBudget, 0, 0, 0, W::BlockMutatingAdmission, P::FrozenBacklog,
       Relief::Flush},
      {"frozen pool reached", Active::Half, 1, 1000, a + 1000, 0, 0, 0, W::BlockMutatingAdmission, P::FrozenBacklog,
       Relief::Flush},
      {"frozen pool one byte short", Active::Empty, 1, 999, 1000, 0, 0, 0, W::Urgent, P::FrozenBacklog, Relief::Flush},
      {"pool test needs a frozen table", Active::Full, 0, 0, a, 0, 0, 0, W::Urgent, P::ActiveMutableBytes,
       Relief::None},
      {"four level-0 tables", Active::Empty, 0, 0, kNoBudget, 4, 0, 0, W::Background, P::LevelZeroTableBacklog,
       Relief::Compaction},
      {"twenty level-0 tables", Active::Empty, 0, 0, kNoBudget, 20, 0, 0, W::Urgent, P::LevelZeroTableBacklog,
       Relief::Compaction},
      {"36 level-0 tables", Active::Empty, 0, 0, kNoBudget, 36, 0, 0, W::BlockMutatingAdmission,
       P::LevelZeroTableBacklog, Relief::Compaction},
      {"a frozen table comes before level 0", Active::Empty, 1, 10, kNoBudget, 36, 0, 0, W::Urgent, P::FrozenBacklog,
       Relief::Flush},
      {"sixteen inherited layers", Active::Empty, 0, 0, kNoBudget, 0, 16, 0, W::BlockMutatingAdmission,
       P::InheritedLayerBacklog, Relief::Materialization},
      {"two inherited layers", Active::Empty, 0, 0, kNoBudget, 0, 2, 0, W::Background, P::InheritedLayerBacklog,
       Relief::Materialization},
      {"fifteen queued tasks", Active::Empty, 0, 0, kNoBudget, 0, 0, 15, W::Background, P::MaintenanceQueueBacklog,
       Relief::None},
      {"sixteen queued tasks", Active::Empty, 0, 0, kNoBudget, 0, 0, 16, W::BlockMutatingAdmission,
       P::MaintenanceQueueBacklog, Relief::None},
      {"a blocking rewrite comes before the queue", Active::Empty, 0, 0, kNoBudget, 36, 0, 16,
       W::BlockMutatingAdmission, P::LevelZeroTableBacklog, Relief::Compaction},
      {"an urgent table holds a background rewrite back", Active::ThreeQuarters, 0, 0, kNoBudget, 4, 0, 0, W::Urgent,
       P::ActiveMutableBytes, Relief::None},
      {"an urgent rewrite beside an urgent table", Active::ThreeQuarters, 0, 0, kNoBudget, 20, 0, 0, W::Urgent,
       P::LevelZeroTableBacklog, Relief::Compaction},
  };
  for (const Case& c : cases) {
    BranchState state = probe;
    state.active = new_mutable_table();
    if (c.active != Active::Empty) {
      ASSERT_EQ(fill_active(state, value_bytes), a);
    }
    const std::uint64_t active = c.active == Active::Empty ? 0 : a;
    switch (c.active) {
      case Active::Empty: state.config.active_rotation_bytes = 1 << 20; break;
      case Active::BelowHalf: state.config.active_rotation_bytes = 2 * a + 2; break;
      case Active::Half: state.config.active_rotation_bytes = 2 * a; break;
      case Active::ThreeQuarters: state.config.active_rotation_bytes = a / 3 * 4; break;
      case Active::Full: state.config.active_rotation_bytes = a; break;
    }
    state.frozen.resize(c.frozen);
    state.frozen_byte_total = c.frozen_bytes;
    state.levels = c.level_zero > 0 ? TableLevels{std::vector<TableDescriptor>(c.level_zero)} : TableLevels{};
    state.inherited.resize(c.layers);
    std::optional<StorageBudget> budget;
    if (c.frozen_limit != 0) {
      budget.emplace();
      budget->frozen_mutable_bytes = c.frozen_limit;
    }
    const BranchPressure p = branch_pressure_task_requests(state, c.queued, budget);
    EXPECT_EQ(p.level, c.level) << c.name;
    EXPECT_EQ(p.reason, c.reason) << c.name;
    EXPECT_EQ(p.active_bytes, active) << c.name;
    EXPECT_LE(p.score, 1000u) << c.name;
    switch (c.relief) {
      case Relief::None: EXPECT_FALSE(p.request) << c.name; break;
      case Relief::Flush:
        ASSERT_TRUE(p.request) << c.name;
        EXPECT_EQ(p.request->kind, MaintenanceTaskKind::Flush) << c.name;
        break;
      case Relief::Compaction:
        ASSERT_TRUE(p.request) << c.name;
        EXPECT_EQ(p.request->kind, MaintenanceTaskKind::Compaction) << c.name;
        EXPECT_EQ(p.request->scope.level, 0) << c.name;
        break;
      case Relief::Materialization:
        ASSERT_TRUE(p.request) << c.name;
        EXPECT_EQ(p.request->kind, MaintenanceTaskKind::Materialization) << c.name;
        break;
    }
    if (p.request) {
      EXPECT_TRUE(validate_maintenance_task_request(*p.request).has_value()) << c.name;
      EXPECT_EQ(p.request->scope.branch, state.branch_id) << c.name;
    }

    // A commit's admission grades without the figures or the request: its
    // answer is the full pressure's, case by case.
    const BranchAdmissionGrade grade = branch_admission_grade(state, c.queued, budget);
    EXPECT_EQ(grade.level, p.level) << c.name;
    EXPECT_EQ(grade.reason, p.reason) << c.name;
    EXPECT_EQ(grade.relief_requested, p.request.has_value()) << c.name;

    // The admission answer: refused (retryable, and the branch remembered
    // as blocked) only at BlockMutatingAdmission; Urgent is admitted and
    // flagged.
    PressureAssessment assessment;
    assessment.branch = state.branch_id;
    assessment.level = grade.level;
    assessment.reason = grade.reason;
    assessment.relief_requested = grade.relief_requested;
    std::set<BranchId> blocked;
    auto admitted = mutating_admission_error(assessment, blocked);
    if (c.level == W::BlockMutatingAdmission) {
      ASSERT_FALSE(admitted) << c.name;
      const auto* refused = admitted.error().get_if<LifecycleError::StoragePressureRejected>();
      ASSERT_NE(refused, nullptr) << c.name;
      EXPECT_TRUE(refused->retryable) << c.name << ": maintenance can relieve every blocking grade";
      EXPECT_EQ(refused->pressure_reason, c.reason) << c.name;
      EXPECT_EQ(refused->reason.view(), "mutating commit admission requires maintenance progress") << c.name;
      EXPECT_EQ(blocked.count(state.branch_id), 1u) << c.name;
    } else {
      ASSERT_TRUE(admitted) << c.name;
      EXPECT_EQ(admitted->urgent, c.level == W::Urgent) << c.name;
      EXPECT_TRUE(blocked.empty()) << c.name;
    }
  }
}

TEST(BranchPressureGrade, TheScoreIsTheStrongestTermInPermilleAndStopsAtAThousand) {
  auto r = build_cache_core();
  BranchState state = *r->registry.entries.at(r->seeded_branch).state;
  const std::size_t value_bytes = padded_value_bytes(state);
  state.active = new_mutable_table();
  const std::uint64_t a = fill_active(state, value_bytes);
  state.config.active_rotation_bytes = 4 * a;
  EXPECT_EQ(branch_pressure_task_requests(state, 0, std::nullopt).score, 250u) << "a quarter of the rotation size";
  EXPECT_EQ(branch_pressure_task_requests(state, 8, std::nullopt).score, 500u) << "8 of 16 queued tasks";
  state.levels = TableLevels{std::vector<TableDescriptor>(27)};
  EXPECT_EQ(branch_pressure_task_requests(state, 8, std::nullopt).score, 750u) << "27 of 36 level-0 tables";
  state.frozen.resize(1);
  state.frozen_byte_total = a;
  StorageBudget budget;
  budget.frozen_mutable_bytes = 4 * a;
  EXPECT_EQ(branch_pressure_task_requests(state, 0, budget).score, 750u) << "the level-0 term stays the largest";
  budget.frozen_mutable_bytes = a / 2 * 5;
  EXPECT_EQ(branch_pressure_task_requests(state, 0, budget).score, 800u) << "active and frozen against the pool";
  EXPECT_EQ(branch_pressure_task_requests(state, 64, budget).score, 1000u) << "capped";
  state.config.active_rotation_bytes = 0;
  state.frozen.clear();
  EXPECT_EQ(branch_pressure_task_requests(state, 0, std::nullopt).level, WriteAdmission::Urgent)
      << "any bytes are urgent without a rotation size";
}

TEST(BranchPressureGrade, BudgetRewritesListEveryCandidateAndDropBackgroundOnesUnderPressure) {
  auto r = build_cache_core();
  BranchState state = *r->registry.entries.at(r->seeded_branch).state;
  using K = MaintenanceTaskKind;
  using List = std::vector<MaintenanceTaskKind>;
  auto kinds = [&](std::size_t level_zero, std::size_t layers, BudgetPressureGrade grade) {
    state.levels = TableLevels{std::vector<TableDescriptor>(level_zero)};
    state.inherited.resize(layers);
    List out;
    for (const MaintenanceTaskRequest& q : rewrite_candidate_task_requests(state, grade)) {
      EXPECT_EQ(q.scope.branch, state.branch_id);
      if (q.kind == K::Compaction) {
        EXPECT_EQ(q.scope.level, 0);
      }
      out.push_back(q.kind);
    }
    return out;
  };
  // Level 0 first, then the inherited layers; every candidate, not only the
  // strongest, while the budget is Normal.
  EXPECT_EQ(kinds(4, 2, BudgetPressureGrade::Normal), (List{K::Compaction, K::Materialization}));
  EXPECT_EQ(kinds(3, 1, BudgetPressureGrade::Normal), List{}) << "no candidate at all";
  // Under pressure only the Urgent and blocking ones stay.
  EXPECT_EQ(kinds(4, 2, BudgetPressureGrade::Elevated), List{});
  EXPECT_EQ(kinds(20, 2, BudgetPressureGrade::Elevated), (List{K::Compaction}));
  EXPECT_EQ(kinds(4, 4, BudgetPressureGrade::Exceeded), (List{K::Materialization}));
  EXPECT_EQ(kinds(36, 16, BudgetPressureGrade::Exceeded), (List{K::Compaction, K::Materialization}));
}

TEST(StatusReads, RecoveryHealthIsReportedWithItsStateImpactAndKinds) {
  EXPECT_EQ(recovery_health_status(RecoveryHealth::healthy()), (ReportedRecoveryHealth{{}, 0, 255}));

  const RecoveryHealth degraded =
      RecoveryHealth::degraded(2, {RecoveryFault{"one", "b", 0, 6}, RecoveryFault{"two", {}, 0, 11}});
  const ReportedRecoveryHealth d = recovery_health_status(degraded);
  EXPECT_EQ(d.state, 1);
  EXPECT_EQ(d.impact, 3);
  ASSERT_EQ(d.faults.size(), 2u);
  EXPECT_EQ(d.faults[0], (ReportedRecoveryFault{"one", "b", 5}));
  EXPECT_EQ(d.faults[1].kind, 10);
  EXPECT_EQ(recovery_health_status(RecoveryHealth::degraded(0, {})).impact, 0);
  EXPECT_EQ(recovery_health_status(RecoveryHealth::degraded(1, {})).impact, 2);

  const ReportedRecoveryHealth f = recovery_health_status(RecoveryHealth::failed(RecoveryFault{"gone", {}, 0, 9}));
  EXPECT_EQ(f.state, 2);
  EXPECT_EQ(f.impact, 1);
  ASSERT_EQ(f.faults.size(), 1u);
  EXPECT_EQ(f.faults[0].kind, 8);
  EXPECT_EQ(recovery_health_status(RecoveryHealth::failed(RecoveryFault{"x", {}, 0, 8})).impact, 2);
  EXPECT_EQ(recovery_health_status(RecoveryHealth::failed(RecoveryFault{"x", {}, 0, 10})).impact, 0);
  for (std::uint8_t kind = 0; kind <= 4; ++kind) EXPECT_EQ(reported_recovery_fault_kind(kind), kind);
  EXPECT_EQ(reported_recovery_fault_kind(13), 12);
}

// Only a deferral with the preemption note and no error is a preemption:
// the same note on a failure, an error beside it, or another note is not.
TEST(StatusReads, FlushPreemptionIsADeferralWithItsNoteAndNoError) {
  MaintenancePassReport preempted =
      pass_report(MaintenanceOutcome::Deferred, StaticText::from_static(kFlushPressurePreemptedCompaction));
  EXPECT_TRUE(is_flush_preempted_compaction(preempted));
  MaintenancePassReport with_error = preempted;
  with_error.error = LifecycleError{LifecycleError::InvalidLifecycleState{"x"}};
  EXPECT_FALSE(is_flush_preempted_compaction(with_error));
  MaintenancePassReport other_note = preempted;
  other_note.deferral = StaticText("compaction IO byte budget deferred table rewrite");
  EXPECT_FALSE(is_flush_preempted_compaction(other_note));
  MaintenancePassReport no_note = preempted;
  no_note.deferral.reset();
  EXPECT_FALSE(is_flush_preempted_compaction(no_note));
  MaintenancePassReport failed = pass_report(MaintenanceOutcome::Failed);
  failed.failure_message = StaticText::from_static(kFlushPressurePreemptedCompaction);
  EXPECT_FALSE(is_flush_preempted_compaction(failed));
}

TEST(StatusReads, ACacheRuntimeThatNeverCommittedHasNoCurrentCommitVersion) {
  OpenedRuntime rt = open_cache();
  EXPECT_FALSE(current_commit_version(*rt.runtime));
  put(*rt.runtime, main_branch(), "k", "v");
  const auto after_put = current_commit_version(*rt.runtime);
  ASSERT_TRUE(after_put);
  put(*rt.runtime, main_branch(), "k", "w");
  EXPECT_EQ(current_commit_version(*rt.runtime), std::optional<std::uint64_t>(*after_put + 1));
  ASSERT_TRUE(close_runtime(*rt.runtime));
  EXPECT_FALSE(current_commit_version(*rt.runtime)) << "a closed handle has none";
}

// --- on a durable runtime over a real directory ---------------------------------

std::chrono::nanoseconds g_throttle_now{0};
std::chrono::nanoseconds throttle_test_clock() { return g_throttle_now; }

class Backpressure : public DurableDirectoryTest {
 protected:
  template <class F>
  static auto locked(const StorageRuntime& rt, F&& f) {
    LockedRuntime guard = rt.shell()->runtime->lock();
    return f(*guard.durable(), guard.core());
  }

  // One more level-0 table on `branch`: a commit, then its flush run here
  // under the runtime mutex, with the compaction the flush queues dropped.
  static void add_level_zero_table(const StorageRuntime& rt, const BranchId& branch, int i) {
    put(rt, branch, numbered_key(i), round_value(0, i));
    locked(rt, [&](DurableRuntime& durable, CacheRuntime& core) {
      ASSERT_TRUE(rotate_cache_active_table(core, branch));
      const MaintenancePassReport flushed = run_durable_flush_task(durable, core, new_flush_task(branch));
      ASSERT_NE(flushed.outcome, MaintenanceOutcome::Failed);
      (void)core.queue.discard_non_drain_tasks();
    });
  }

  static std::uint64_t level_zero_tables(const StorageRuntime& rt, const BranchId& branch) {
    return locked(rt, [&](DurableRuntime&, CacheRuntime& core) {
      const BranchTableSummary summary = branch_table_summary(core.registry, branch);
      EXPECT_FALSE(summary.missing);
      return summary.level_tables.empty() ? std::uint64_t{0} : summary.level_tables[0];
    });
  }
};

TEST_F(Backpressure, TheThrottleSlowsWritersWhileLevelZeroPilesUpAndRecoversAfterCompaction) {
  OpenedRuntime rt = open_durable(durable_options(64ull << 20));
  ASSERT_TRUE(rt.runtime);
  const StorageRuntime& h = *rt.runtime;
  locked(h, [](DurableRuntime& durable, CacheRuntime&) {
    EXPECT_EQ(durable.throttle.current_rate, durable.throttle.config.max_rate);
    durable.throttle.now = &throttle_test_clock;
    durable.throttle.bucket = ThrottleBucket{1'000'000, g_throttle_now};
  });
  // At full rate a commit does not pay the bucket.
  put(h, main_branch(), "free", "v");
  locked(h, [](DurableRuntime& durable, CacheRuntime&) { EXPECT_EQ(durable.throttle.bucket.tokens, 1'000'000u); });

  for (int i = 0; i < 27; ++i) add_level_zero_table(h, main_branch(), i);
  ASSERT_EQ(level_zero_tables(h, main_branch()), 27u);
  // A branch created through the API refreshes the branch facts and the throttle.
  ASSERT_TRUE(create_branch(h, branch_of(9)));
  locked(h, [](DurableRuntime& durable, CacheRuntime& core) {
    const WriteThrottleRuntime& t = durable.throttle;
    EXPECT_EQ(t.current_rate, t.config.min_rate + (t.config.max_rate - t.config.min_rate) / 4);
    const BranchTableSummary summary = branch_table_summary(core.registry, main_branch());
    EXPECT_GT(t.compaction_debt_bytes, 0u) << "level 0's bytes";
    EXPECT_EQ(summary.level_tables[0], 27u);
    EXPECT_TRUE(write_throttle_engaged(t));
  });

  // Now a commit pays for its bytes: its keys, values and overhead.
  put(h, main_branch(), "paid", std::string(4096, 'p'));
  locked(h, [](DurableRuntime& durable, CacheRuntime&) {
    const std::uint64_t tokens = durable.throttle.bucket.tokens;
    EXPECT_LT(tokens, 1'000'000u - 4096u);
    EXPECT_GT(tokens, 1'000'000u - 8192u);
    // A commit larger than the bucket holds is told to wait.
    EXPECT_GT(write_throttle_delay(durable.throttle, 64ull << 20, std::nullopt), 0u);
  });

  // A compaction drain empties level 0, and the throttle is at full rate again.
  auto drained = run_maintenance(h, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_LT(level_zero_tables(h, main_branch()), 20u);
  locked(h, [](DurableRuntime& durable, CacheRuntime&) {
    EXPECT_EQ(durable.throttle.current_rate, durable.throttle.config.max_rate);
    EXPECT_FALSE(write_throttle_engaged(durable.throttle));
  });
  EXPECT_EQ(value_at(h, main_branch(), numbered_key(26)), round_value(0, 26));
  close_durable(rt);
}

TEST_F(Backpressure, ACommitHeldForALevelZeroBacklogGoesThroughOnceItsCompactionRan) {
  OpenedRuntime rt = open_durable(durable_options(64ull << 20));
  ASSERT_TRUE(rt.runtime);
  const StorageRuntime& h = *rt.runtime;
  // The throttle's clock stands still with a bucket that covers every
  // commit here: the throttle is not what this test waits on.
  locked(h, [](DurableRuntime& durable, CacheRuntime&) {
    durable.throttle.now = &throttle_test_clock;
    durable.throttle.bucket = ThrottleBucket{UINT64_MAX / 2, g_throttle_now};
  });
  for (int i = 0; i < 36; ++i) add_level_zero_table(h, main_branch(), i);
  ASSERT_EQ(level_zero_tables(h, main_branch()), 36u);

  // The next commit's admission refuses it, retryably, naming the backlog,
  // and remembers the branch as blocked.
  locked(h, [](DurableRuntime&, CacheRuntime& core) {
    std::optional<PressureAssessment> assessment;
    auto admitted =
        durable_commit_admission(core, main_branch(), find_registry_entry(core.registry, main_branch()), assessment);
    ASSERT_FALSE(admitted);
    const auto* refused = admitted.error().get_if<LifecycleError::StoragePressureRejected>();
    ASSERT_NE(refused, nullptr) << admitted.error().message();
    EXPECT_EQ(refused->severity, WriteAdmission::BlockMutatingAdmission);
    EXPECT_EQ(refused->pressure_reason, PressureReason::LevelZeroTableBacklog);
    EXPECT_TRUE(refused->retryable);
    EXPECT_EQ(refused->reason.view(), "mutating commit admission requires maintenance progress");
    EXPECT_EQ(core.blocked_branches.count(main_branch()), 1u);
  });

  // Through the API the commit waits for the compaction its refusal queued,
  // then goes through; the branch is no longer blocked.
  put(h, main_branch(), "after", "v");
  EXPECT_LT(level_zero_tables(h, main_branch()), 36u);
  locked(h, [](DurableRuntime&, CacheRuntime& core) {
    EXPECT_TRUE(core.blocked_branches.empty());
    EXPECT_GT(core.queue.counters().completed, 0u);
  });
  EXPECT_EQ(value_at(h, main_branch(), "after"), "v");
  EXPECT_EQ(value_at(h, main_branch(), numbered_key(35)), round_value(0, 35));
  close_durable(rt);
}

TEST_F(Backpressure, ReaderMemoryPastItsPoolDoesNotPressOnWrites) {
  OpenedRuntime rt = open_durable(durable_options(4ull << 20));
  ASSERT_TRUE(rt.runtime);
  const StorageRuntime& h = *rt.runtime;
  put(h, main_branch(), "k", std::string(64 << 10, 'v'));
  locked(h, [](DurableRuntime&, CacheRuntime& core) {
    const std::uint64_t total = core.ledger->budget().total_bytes;
    const std::uint64_t pool = core.ledger->budget().table_reader_bytes;
    refresh_held_mutable_bytes(core);
    const std::uint64_t alone = durable_branch_pressure(core, main_branch()).assessment.budget_use_permille;
    EXPECT_GT(alone, 0u) << "the active table's bytes press";
    // The indexes and filters of a large database: three times the budget.
    core.flushed_table_bytes.set(bytes_of("readers"), 3 * total);
    refresh_held_mutable_bytes(core);
    const std::uint64_t with_readers =
        durable_branch_pressure(core, main_branch()).assessment.budget_use_permille;
    EXPECT_NEAR(static_cast<double>(with_readers), static_cast<double>(alone + pool * 1000 / total), 1.0)
        << "readers count up to their own pool";
    EXPECT_LT(with_readers, core.facts.config.write_throttle.soft_ratio_permille);
    EXPECT_EQ(durable_branch_assessment(core, main_branch(), find_registry_entry(core.registry, main_branch()))
                  .budget_use_permille,
              with_readers)
        << "a commit's admission reads the same use";
    EXPECT_EQ(durable_budget_grade(core), BudgetPressureGrade::Normal);
    // The report still shows every charged byte.
    EXPECT_GT(storage_budget_charged_bytes(*core.ledger), 3 * total);
    core.flushed_table_bytes.erase(bytes_of("readers"));
    refresh_held_mutable_bytes(core);
  });
  close_durable(rt);
}

TEST_F(Backpressure, TheWalGrowthPolicyIsEvaluatedOnADurableRuntime) {
  OpenedRuntime rt = open_durable(durable_options(64ull << 20));
  ASSERT_TRUE(rt.runtime);
  const StorageRuntime& h = *rt.runtime;
  const MaintenanceRequest policy{std::nullopt, MaintenanceRequestKind::WalGrowthPolicy};

  auto within = run_maintenance(h, policy);
  ASSERT_TRUE(within) << within.error().message();
  ASSERT_TRUE(within->wal_growth);
  EXPECT_EQ(within->wal_growth->decision, WalGrowthDecision::WithinLimits);
  EXPECT_EQ(within->wal_growth->trigger, WalGrowthTrigger::None);
  EXPECT_EQ(within->outcome, MaintenanceOutcome::Reclaimed);

  for (int i = 0; i < 5; ++i) put(h, main_branch(), numbered_key(i), "v");
  // A commit limit the log is past now (set after the commits, so the write
  // groups' own check did not act on it first).
  locked(h, [](DurableRuntime&, CacheRuntime& core) {
    core.facts.config.wal_growth.max_commits_since_checkpoint = 2;
    (void)core.queue.discard_non_drain_tasks();
  });
  {
    // A quiesce in progress defers the policy.
    auto quiesce = locked(h, [](DurableRuntime&, CacheRuntime& core) { return begin_commit_quiesce(core.guards); });
    ASSERT_TRUE(quiesce);
    auto deferred = run_maintenance(h, policy);
    ASSERT_TRUE(deferred) << deferred.error().message();
    EXPECT_EQ(deferred->wal_growth->decision, WalGrowthDecision::Deferred);
    EXPECT_EQ(deferred->outcome, MaintenanceOutcome::Nothing);
    EXPECT_EQ(deferred->message, std::optional<std::string_view>(kPolicyDeferredByQuiesce.view()));
    EXPECT_TRUE(deferred->wal_growth->failure_present);
    locked(h, [](DurableRuntime& durable, CacheRuntime& core) {
      auto evaluated = evaluate_checkpoint_policy(durable, core);
      ASSERT_TRUE(evaluated);
      ASSERT_TRUE(evaluated->deferred_step);
      EXPECT_EQ(evaluated->deferred_step->outcome, MaintenanceOutcome::Deferred);
      EXPECT_EQ(evaluated->deferred_step->deferral->view(), "WAL growth maintenance deferred");
    });
  }
  // At the end of a write group, a checkpoint already running defers the
  // step: no second one is queued behind it.
  locked(h, [](DurableRuntime& durable, CacheRuntime& core) {
    MaintenanceTaskRequest running{MaintenanceTaskKind::Checkpoint,
                                   MaintenanceScope{MaintenanceScope::Tag::Checkpoint, BranchId{}, 0, std::nullopt}};
    auto id = core.queue.enqueue(running, core.lifecycle, *core.ledger);
    ASSERT_TRUE(id);
    ASSERT_NE(core.queue.start(*id), nullptr);
    const WalGrowthStep step = queue_wal_growth_checkpoint(durable, core);
    EXPECT_FALSE(step.queued);
    ASSERT_TRUE(step.deferred);
    EXPECT_EQ(step.deferred->deferral->view(), "WAL growth maintenance deferred");
    MaintenancePassReport done = pass_report(MaintenanceOutcome::Nothing);
    ASSERT_TRUE(core.queue.complete(*id, done));
  });
  auto queued = run_maintenance(h, policy);
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->wal_growth->decision, WalGrowthDecision::QueuedNew);
  EXPECT_EQ(queued->wal_growth->trigger, WalGrowthTrigger::CommitsSinceCheckpoint);
  EXPECT_GE(queued->wal_growth->figures[2], 5u);
  EXPECT_EQ(queued->outcome, MaintenanceOutcome::Reclaimed);

  // Once a checkpoint covers the commits, the policy is within its limits.
  auto checkpoint = run_maintenance(h, MaintenanceRequest{std::nullopt, MaintenanceRequestKind::Checkpoint});
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  auto after = run_maintenance(h, policy);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->wal_growth->decision, WalGrowthDecision::WithinLimits);
  EXPECT_EQ(after->wal_growth->figures[2], 0u);
  EXPECT_FALSE(read_wal_growth_facts(h)->blocking);
  EXPECT_FALSE(wal_growth_over_limit(h));
  close_durable(rt);

  // A cache runtime has no WAL: not applicable.
  OpenedRuntime cache = open_cache();
  auto na = run_maintenance(*cache.runtime, policy);
  ASSERT_TRUE(na);
  EXPECT_FALSE(na->wal_growth->decision.has_value()) << "no policy applies";
  EXPECT_FALSE(read_wal_growth_facts(*cache.runtime));
}

TEST_F(Backpressure, CloseFlushesBranchesHoldingSixtyFourKibibytesAndLeavesSmallerOnesToTheCheckpoint) {
  {
    OpenedRuntime rt = open_durable(durable_options(64ull << 20));
    ASSERT_TRUE(rt.runtime);
    ASSERT_TRUE(create_branch(*rt.runtime, branch_of(9)));
    for (int i = 0; i < 100; ++i) put(*rt.runtime, main_branch(), numbered_key(i), round_value(1, i));
    put(*rt.runtime, branch_of(9), "small", "v");
    EXPECT_EQ(level_zero_tables(*rt.runtime, main_branch()), 0u) << "nothing flushed before close";
    close_durable(rt);
  }
  // The close's outputs carry the close's own names.
  std::uint64_t close_outputs = 0;
  std::uint64_t small_close_outputs = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(root_ / "tables")) {
    const std::string name = file.path().filename().string();
    if (name.starts_with("close-flush-" + main_branch().to_string())) ++close_outputs;
    if (name.starts_with("close-flush-" + branch_of(9).to_string())) ++small_close_outputs;
  }
  EXPECT_GT(close_outputs, 0u);
  // A few bytes stay with the checkpoint: the close writes no table for them (the reopen then builds the
  // checkpoint's rows into tables of the branch's own).
  EXPECT_EQ(small_close_outputs, 0u);
  OpenedRuntime reopened = open_durable(durable_options(64ull << 20));
  ASSERT_TRUE(reopened.runtime);
  const StorageRuntime& h = *reopened.runtime;
  locked(h, [](DurableRuntime&, CacheRuntime& core) {
    const BranchTableSummary big = branch_table_summary(core.registry, main_branch());
    std::uint64_t tables = 0;
    for (std::uint64_t n : big.level_tables) tables += n;
    EXPECT_GT(tables, 0u) << "the close flushed the branch's 100 KB";
    EXPECT_EQ(core.health.kind, RecoveryHealth::Kind::Healthy);
  });
  for (int i = 0; i < 100; i += 33) EXPECT_EQ(value_at(h, main_branch(), numbered_key(i)), round_value(1, i));
  EXPECT_EQ(value_at(h, branch_of(9), "small"), "v");
  close_durable(reopened);
}

// A backend that refuses to write the close's own flush outputs.
class FailingCloseFlushBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& n, BytesView b) override {
    if (refused(n)) return std::unexpected(BackendError(BackendErrorKind::Unknown, "injected"));
    return ForwardingBackend::write_object(n, b);
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (refused(n)) {
      return std::unexpected(
          PublishError(n, PublishErrorKind::FailedBeforeVisibility, BackendError(BackendErrorKind::Unknown, "injected")));
    }
    return ForwardingBackend::publish_object(n, b, mode);
  }

 private:
  static bool refused(const ObjectName& n) { return n.text().find("close-flush-") != std::string_view::npos; }
};

// A close whose flush of a large branch fails still ends: one fault, naming
// no branch, stands in the health it ends with, the checkpoint that follows
// carries the rows, and the next open finds every one of them.
TEST_F(Backpressure, AFailedCloseTimeFlushIsARecoveryFaultAndTheCheckpointKeepsTheRows) {
  auto backend = std::make_shared<FailingCloseFlushBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  {
    OpenedRuntime rt = open_durable(durable_options(64ull << 20), backend);
    ASSERT_TRUE(rt.runtime);
    ASSERT_TRUE(create_branch(*rt.runtime, branch_of(9)));
    for (int i = 0; i < 100; ++i) {
      put(*rt.runtime, main_branch(), numbered_key(i), round_value(1, i));
      put(*rt.runtime, branch_of(9), numbered_key(i), round_value(2, i));
    }
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_EQ(closed->checkpoint_status, CloseCheckpoint::Ran);
    const ReportedRecoveryHealth expected{
        {ReportedRecoveryFault{"close-time flush failed; the checkpoint snapshots the delta", "", 8}}, 1, 3};
    EXPECT_EQ(closed->recovery_health, expected);
  }
  for (const auto& file : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(file.path().filename().string().find("close-flush-"), std::string::npos) << file.path();
  }
  OpenedRuntime reopened = open_durable(durable_options(64ull << 20));
  ASSERT_TRUE(reopened.runtime);
  for (int i = 0; i < 100; i += 11) {
    EXPECT_EQ(value_at(*reopened.runtime, main_branch(), numbered_key(i)), round_value(1, i));
    EXPECT_EQ(value_at(*reopened.runtime, branch_of(9), numbered_key(i)), round_value(2, i));
  }
  close_durable(reopened);
}

// A backend whose WAL syncs fail while `failing` is set, with the reason an
// operating system would give.
class FailingSyncBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::atomic<bool> failing{false};

  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    if (failing && n.text().starts_with("wal/")) return std::unexpected(injected());
    return ForwardingBackend::durable_sync(n);
  }
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto inner = ForwardingBackend::open_append(n, start);
    if (!inner) return inner;
    return std::unique_ptr<ObjectAppender>(new Appender(std::move(*inner), failing));
  }

 private:
  static BackendError injected() { return BackendError(BackendErrorKind::Unknown, "fsync failed: Input/output error"); }

  class Appender final : public ObjectAppender {
   public:
    Appender(std::unique_ptr<ObjectAppender> inner, std::atomic<bool>& failing)
        : inner_(std::move(inner)), failing_(failing) {}
    std::expected<Append, BackendError> append(BytesView bytes) override { return inner_->append(bytes); }
    std::expected<void, BackendError> sync() override {
      if (failing_) return std::unexpected(injected());
      return inner_->sync();
    }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    std::atomic<bool>& failing_;
  };
};

// The open works out the id its first checkpoint publishes, above a snapshot
// a publication cut short left unnamed, and queues its start-up tasks.
TEST_F(Backpressure, TheOpenPlansTheNextSnapshotIdAndQueuesItsStartUpTasks) {
  {
    OpenedRuntime rt = open_durable(durable_options(64ull << 20));
    put(*rt.runtime, main_branch(), "k", "v");
    close_durable(rt);  // publishes snapshot 1
  }
  auto backend = new_object_backend(BackendChoice::LocalDirectory, root_);
  ASSERT_TRUE(backend->write_object(*snapshot_object_name(9), bytes_of("cut short")));
  // Inline maintenance: nothing runs the queued tasks until a call wakes it.
  OpenedRuntime rt = open_durable(durable_options(64ull << 20));
  locked(*rt.runtime, [](DurableRuntime& durable, CacheRuntime& core) {
    EXPECT_EQ(durable.checkpoint.next_snapshot_id(), 10u);
    // The open's own wake may have run them already: both were queued, and
    // neither failed.
    EXPECT_GE(core.queue.counters().enqueued, 2u);
    EXPECT_EQ(core.queue.counters().failed, 0u);
    std::vector<MaintenanceTaskKind> kinds;
    for (const PendingMaintenanceTask& t : core.queue.pending()) kinds.push_back(t.request.kind);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), MaintenanceTaskKind::Purge), 0);
  });
  close_durable(rt);
}

// A snapshot at the last id leaves none for the next checkpoint: the open is
// refused with that reason and changes nothing stored, so once the snapshot
// is gone the database opens with its rows.
TEST_F(Backpressure, TheOpenIsRefusedWhenNoSnapshotIdIsLeft) {
  {
    OpenedRuntime rt = open_durable(durable_options(64ull << 20));
    put(*rt.runtime, main_branch(), "k", "v");
    close_durable(rt);
  }
  auto backend = new_object_backend(BackendChoice::LocalDirectory, root_);
  const ObjectName last = *snapshot_object_name(UINT64_MAX);
  ASSERT_TRUE(backend->write_object(last, bytes_of("cut short")));
  auto refused = open_durable_runtime(durable_options(64ull << 20), backend);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("checkpoint snapshot id overflow"), std::string::npos)
      << refused.error().message();
  ASSERT_TRUE(backend->delete_object(last));
  OpenedRuntime rt = open_durable(durable_options(64ull << 20));
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k"), "v");
  locked(*rt.runtime, [](DurableRuntime& durable, CacheRuntime&) { EXPECT_EQ(durable.checkpoint.next_snapshot_id(), 2u); });
  close_durable(rt);
}

// A backend whose deletes of checkpoint snapshots fail.
class FailingSnapshotDeleteBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    if (n.text().starts_with("snapshots/")) {
      return std::unexpected(
          DeleteError(n, DeleteErrorKind::FailedBeforeRemoval, BackendError(BackendErrorKind::Unknown, "injected")));
    }
    return ForwardingBackend::delete_object(n);
  }
};

// The snapshot a close's checkpoint replaced cannot be removed: the close
// still ends, and the fault it raised is in the health the runtime ends
// with, in reported form, in the close report and the closed footprint.
TEST_F(Backpressure, AFailedCloseTimeSnapshotPruneIsARecoveryFaultInTheCloseReport) {
  {
    OpenedRuntime rt = open_durable(durable_options(64ull << 20));
    put(*rt.runtime, main_branch(), "first", "v");
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->recovery_health, (ReportedRecoveryHealth{{}, 0, 255})) << "a clean close";
  }
  auto backend = std::make_shared<FailingSnapshotDeleteBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open_durable(durable_options(64ull << 20), backend);
  put(*rt.runtime, main_branch(), "second", "v");
  auto closed = close_runtime(*rt.runtime);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->checkpoint_status, CloseCheckpoint::Ran);
  const ReportedRecoveryHealth expected{{ReportedRecoveryFault{"close-time snapshot prune failed", "", 8}}, 1, 3};
  EXPECT_EQ(closed->recovery_health, expected);
  auto footprint = storage_footprint(*rt.runtime, StorageFootprintRequest{});
  ASSERT_TRUE(footprint);
  EXPECT_EQ(footprint->recovery_health, expected);

  // Nothing was lost: both rows are there. The close prunes snapshots only
  // after a checkpoint that published: one with nothing to checkpoint
  // leaves the old snapshot to the next open's start-up pruning, and raises
  // no prune fault of its own.
  ASSERT_EQ(objects_in("snapshots"), 2u);
  const auto close_prune_faults = [](const CloseReport& closed) {
    return std::count_if(closed.recovery_health.faults.begin(), closed.recovery_health.faults.end(),
                         [](const ReportedRecoveryFault& f) { return f.reason == "close-time snapshot prune failed"; });
  };
  {
    OpenedRuntime reopened = open_durable(durable_options(64ull << 20), backend);
    EXPECT_EQ(value_at(*reopened.runtime, main_branch(), "first"), "v");
    EXPECT_EQ(value_at(*reopened.runtime, main_branch(), "second"), "v");
    auto quiet = close_runtime(*reopened.runtime);
    ASSERT_TRUE(quiet) << quiet.error().message();
    EXPECT_EQ(quiet->checkpoint_status, CloseCheckpoint::Skipped);
    EXPECT_EQ(close_prune_faults(*quiet), 0) << "the close pruned nothing";
    EXPECT_EQ(objects_in("snapshots"), 2u);
  }
  OpenedRuntime reopened = open_durable(durable_options(64ull << 20));
  put(*reopened.runtime, main_branch(), "third", "v");
  auto pruned = close_runtime(*reopened.runtime);
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(pruned->checkpoint_status, CloseCheckpoint::Ran);
  EXPECT_EQ(close_prune_faults(*pruned), 0);
  EXPECT_EQ(objects_in("snapshots"), 1u);
}

TEST_F(Backpressure, AFailedTimerSyncFailsTheNextCommitsWithItsCauseUntilASyncSucceeds) {
  auto backend = std::make_shared<FailingSyncBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open_durable(durable_options(64ull << 20), backend);
  ASSERT_TRUE(rt.runtime);
  const StorageRuntime& h = *rt.runtime;
  put(h, main_branch(), "before", "v");
  std::vector<std::string> acknowledged{"before"};

  // Standard durability syncs on a timer: once it fails, a later commit
  // fails with the sync's cause rather than going on unsynced. How many
  // commits go by first is the timer's timing on a loaded machine; commits
  // that never learn of it end the test at its time limit.
  backend->failing = true;
  std::optional<std::string> refusal;
  for (int i = 0; !refusal; ++i) {
    const std::string key = "during" + std::to_string(i);
    auto r = commit_batch(h, batch(main_branch(), {CommitMutation::put(space(), b(key), b("v"))}));
    if (r) {
      acknowledged.push_back(key);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      refusal = error_chain_text(r.error());
    }
  }
  EXPECT_NE(refusal->find("Input/output error"), std::string::npos) << *refusal;
  EXPECT_NE(refusal->find("wal/"), std::string::npos) << *refusal;
  auto again = commit_batch(h, batch(main_branch(), {CommitMutation::put(space(), b("still"), b("v"))}));
  EXPECT_FALSE(again) << "the failure stands while the log cannot be synced";

  // Once the cause is lifted the timer's next sync succeeds and commits go on.
  backend->failing = false;
  bool resumed = false;
  for (int i = 0; !resumed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string key = "after" + std::to_string(i);
    if (commit_batch(h, batch(main_branch(), {CommitMutation::put(space(), b(key), b("v"))}))) {
      acknowledged.push_back(key);
      resumed = true;
    }
  }
  close_durable(rt);

  OpenedRuntime reopened = open_durable(durable_options(64ull << 20));
  ASSERT_TRUE(reopened.runtime);
  for (const std::string& key : acknowledged) EXPECT_EQ(value_at(*reopened.runtime, main_branch(), key), "v") << key;
  close_durable(reopened);
}

}  // namespace
}  // namespace velmor::storage
