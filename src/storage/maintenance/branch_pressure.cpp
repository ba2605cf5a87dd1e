/*
 * Grades how strongly a branch should hold back writers and names the work that would relieve it.
 * The full report and the admission grade both pass through `grade_branch`, so they apply the same
 * checks in the same order. They differ in where the rewrite candidate comes from, graded afresh
 * for the report and through the state's memo for admission, and only the report builds a request.
 * The last function bypasses that order and lists each rewrite the branch could use.
 */
#include "storage/maintenance/branch_pressure.h"

#include <algorithm>

#include "core/saturating.h"
#include "storage/branch/compaction_plan.h"
#include "storage/table/mutable_table.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

namespace {

// Rounds up and never returns 0. With r = 10, three quarters are 30 / 4 = 7 remainder 2, so 8, and
// two quarters are 5. For r = 0 the result is 1.
std::uint64_t ceil_rotation_quarters(std::uint64_t r, std::uint64_t quarters) {
  const std::uint64_t scaled = saturating_mul(r, quarters);
  const std::uint64_t threshold = scaled / 4 + (scaled % 4 != 0 ? 1 : 0);
  return std::max<std::uint64_t>(threshold, 1);
}

// A zero `whole` counts as no pressure, which avoids the division. The result is not capped here:
// 72 of 36 gives 2000.
std::uint64_t pressure_permille(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0 : saturating_mul(part, 1000) / whole;
}

// The cast holds only while both enums give matching grades the same number; renumbering either
// one would silently shift admission.
WriteAdmission severity_admission(PressureSeverity severity) { return static_cast<WriteAdmission>(severity); }

}  // namespace

// Tests run from the strongest grade down. With a rotation size of 100 and nothing frozen, 49
// bytes give None, 50 Background, 75 Urgent, and 100 or more stay Urgent. Blocking needs a frozen
// table besides the full active one.
WriteAdmission active_level(std::uint64_t active_bytes, std::uint64_t rotation_bytes, std::uint64_t frozen_count) {
  if (active_bytes == 0) return WriteAdmission::None;
  if (active_bytes >= rotation_bytes && frozen_count > 0) return WriteAdmission::BlockMutatingAdmission;
  if (active_bytes >= ceil_rotation_quarters(rotation_bytes, 3)) return WriteAdmission::Urgent;
  if (active_bytes >= ceil_rotation_quarters(rotation_bytes, 2)) return WriteAdmission::Background;
  return WriteAdmission::None;
}

namespace {

// What relieves a graded branch; the request itself is built only where it
// is queued or reported, not by the admission every commit passes.
enum class ReliefKind : std::uint8_t { None, Flush, Rewrite };

struct Graded {
  ReliefKind relief = ReliefKind::None;
  WriteAdmission level = WriteAdmission::None;
  PressureReason reason = PressureReason::None;
};

Graded background_grade(const std::optional<RewritePressure>& candidate, WriteAdmission active,
                        std::uint64_t queue_length) {
  if (!candidate) {
    if (active == WriteAdmission::Background || active == WriteAdmission::Urgent) {
      // The level is raised without any relief: this grade reports the active table's fill but
      // asks for no task.
      return {ReliefKind::None, active, PressureReason::ActiveMutableBytes};
    }
    if (queue_length > 0) return {ReliefKind::None, WriteAdmission::Background, PressureReason::MaintenanceQueueBacklog};
    return {};
  }
  const WriteAdmission severity = severity_admission(candidate->severity);
  // An active table close to its rotation size soon needs the workers and
  // the memory for its flush: a rewrite that can wait does.
  if (severity != WriteAdmission::Urgent && active == WriteAdmission::Urgent) {
    return {ReliefKind::None, WriteAdmission::Urgent, PressureReason::ActiveMutableBytes};
  }
  // A Background rewrite is thus held back while the active table is Urgent, but an Urgent rewrite
  // still goes ahead.
  return {ReliefKind::Rewrite, severity, rewrite_pressure_reason(*candidate)};
}

// The one order of the grade's checks, shared by the full pressure and the
// admission's grade alone.
Graded grade_branch(std::uint64_t active_bytes, std::uint64_t rotation, std::uint64_t frozen_count,
                    std::uint64_t frozen_bytes, std::uint64_t queue_length, const std::optional<StorageBudget>& budget,
                    const std::optional<RewritePressure>& candidate) {
  const std::uint64_t limit = budget ? budget->frozen_mutable_bytes : 0;
  // A missing budget, a zero limit or the absence of frozen tables switches the byte check off.
  // Once it applies, the active bytes count too: 50 active and 30 frozen bytes reach a limit of
  // 80.
  const bool budget_applies = budget && frozen_count > 0 && limit != 0;
  const std::uint64_t held = saturating_add(active_bytes, frozen_bytes);
  const WriteAdmission active_grade = active_level(active_bytes, rotation, frozen_count);
  if (frozen_count > kFrozenBacklogTables || (budget_applies && held >= limit)) {
    return {ReliefKind::Flush, WriteAdmission::BlockMutatingAdmission, PressureReason::FrozenBacklog};
  }
  // The same flush and level as above, but the reason now names the full active table rather than
  // the backlog.
  if (frozen_count > 0 && active_grade == WriteAdmission::BlockMutatingAdmission) {
    return {ReliefKind::Flush, WriteAdmission::BlockMutatingAdmission, PressureReason::ActiveMutableBytes};
  }
  // A single frozen table ends the grading here, so the rewrite candidate and the queue are
  // considered only when nothing is frozen.
  if (frozen_count > 0) return {ReliefKind::Flush, WriteAdmission::Urgent, PressureReason::FrozenBacklog};
  // Only a Blocking candidate goes ahead of the queue check; weaker ones wait for
  // `background_grade`, so a full queue is reported before them.
  if (candidate && candidate->severity == PressureSeverity::Blocking) {
    return {ReliefKind::Rewrite, WriteAdmission::BlockMutatingAdmission, rewrite_pressure_reason(*candidate)};
  }
  if (queue_length >= kQueueBacklogTasks) {
    return {ReliefKind::None, WriteAdmission::BlockMutatingAdmission, PressureReason::MaintenanceQueueBacklog};
  }
  return background_grade(candidate, active_grade, queue_length);
}

// `candidate` must be the one that was graded: Rewrite is chosen only when a candidate exists, and
// the dereference below relies on that.
std::optional<MaintenanceTaskRequest> relief_request(const BranchId& branch, const Graded& graded,
                                                     const std::optional<RewritePressure>& candidate) {
  switch (graded.relief) {
    case ReliefKind::None: return std::nullopt;
    case ReliefKind::Flush: return new_flush_task(branch);
    case ReliefKind::Rewrite: return rewrite_pressure_request(branch, *candidate);
  }
  return std::nullopt;
}

}  // namespace

// Applies only the last stage of the grading. The frozen tables and the queue's blocking threshold
// play no part, so a long queue yields at most Background here.
PressureDecision background_pressure_decision(const BranchId& branch, const std::optional<RewritePressure>& candidate,
                                              WriteAdmission active, std::uint64_t queue_length) {
  const Graded graded = background_grade(candidate, active, queue_length);
  return {relief_request(branch, graded, candidate), graded.level, graded.reason};
}

BranchPressure branch_pressure_task_requests(const BranchState& state, std::uint64_t queue_length,
                                             const std::optional<StorageBudget>& budget) {
  BranchPressure p;
  p.branch = state.branch_id;
  const MemoryTableCounts active = table_source_counts(state.active);
  p.active_rows = active.row_count;
  p.active_bytes = active.byte_total;
  p.frozen_count = state.frozen.size();
  p.frozen_bytes = state.frozen_byte_total;
  p.level_zero_tables = state.levels.empty() ? 0 : state.levels[0].size();
  p.owned_tables = level_table_count(state.levels);
  p.inherited_layers = state.inherited.size();
  p.queue_length = queue_length;
  const std::optional<RewritePressure> candidate = branch_rewrite_pressure(state);
  if (candidate) p.candidate_bytes = candidate->bytes;

  const std::uint64_t rotation = state.config.active_rotation_bytes;
  const std::uint64_t limit = budget ? budget->frozen_mutable_bytes : 0;
  const bool budget_applies = budget && p.frozen_count > 0 && limit != 0;
  const std::uint64_t held = saturating_add(p.active_bytes, p.frozen_bytes);
  // The largest of the permille figures wins; they are not added up. The shifts divide by 4 and
  // 16, so four frozen tables or sixteen queued tasks alone reach 1000. An active table half full
  // (500), one frozen table (250) and nine level 0 tables (250) score 500, if the budget figure is
  // no higher.
  std::uint64_t score = std::max({pressure_permille(p.active_bytes, rotation), budget_applies ? pressure_permille(held, limit) : 0,
                                  saturating_mul(p.frozen_count, 1000) >> 2, pressure_permille(p.level_zero_tables, 36),
                                  saturating_mul(queue_length, 1000) >> 4});
  // Capping comes before the narrowing, since a larger value would wrap in 16 bits: 70000 would
  // turn into 4464.
  p.score = static_cast<std::uint16_t>(std::min<std::uint64_t>(score, 1000));

  // The score is not an input to the grade, so a change to its weights leaves admission and
  // requests alone.
  const Graded graded =
      grade_branch(p.active_bytes, rotation, p.frozen_count, p.frozen_bytes, queue_length, budget, candidate);
  p.request = relief_request(p.branch, graded, candidate);
  p.level = graded.level;
  p.reason = graded.reason;
  return p;
}

BranchAdmissionGrade branch_admission_grade(const BranchState& state, std::uint64_t queue_length,
                                            const std::optional<StorageBudget>& budget) {
  // Reading the pressure may rewrite the memo in `state` despite the const reference, so this call
  // needs the same exclusive access as `graded_rewrite_pressure`.
  const Graded graded = grade_branch(table_source_counts(state.active).byte_total, state.config.active_rotation_bytes,
                                     state.frozen.size(), state.frozen_byte_total, queue_length, budget,
                                     graded_rewrite_pressure(state));
  return {graded.level, graded.reason, graded.relief != ReliefKind::None};
}

// Lists the level requests first and the inherited one last, without ranking them.
std::vector<MaintenanceTaskRequest> rewrite_candidate_task_requests(const BranchState& state, BudgetPressureGrade grade) {
  std::vector<RewritePressure> candidates = level_rewrite_candidates(state);
  if (auto inherited = inherited_rewrite_pressure(state)) candidates.push_back(*inherited);
  const bool pressed = static_cast<std::uint8_t>(grade) >= 2;
  std::vector<MaintenanceTaskRequest> out;
  for (const RewritePressure& c : candidates) {
    // With ten level 0 tables (Background) and five inherited layers (Urgent), a grade of 2 leaves
    // only the materialization, while a grade of 1 keeps both.
    if (pressed && c.severity == PressureSeverity::Background) continue;
    out.push_back(rewrite_pressure_request(state.branch_id, c));
  }
  return out;
}

}  // namespace velmor::storage
