#include "storage/maintenance/branch_pressure.h"

#include <algorithm>

#include "core/saturating.h"
#include "storage/branch/compaction_plan.h"
#include "storage/table/mutable_table.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

namespace {

std::uint64_t ceil_rotation_quarters(std::uint64_t r, std::uint64_t quarters) {
  const std::uint64_t scaled = saturating_mul(r, quarters);
  const std::uint64_t threshold = scaled / 4 + (scaled % 4 != 0 ? 1 : 0);
  return std::max<std::uint64_t>(threshold, 1);
}

std::uint64_t pressure_permille(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0 : saturating_mul(part, 1000) / whole;
}

WriteAdmission severity_admission(PressureSeverity severity) { return static_cast<WriteAdmission>(severity); }

}  // namespace

WriteAdmission active_level(std::uint64_t active_bytes, std::uint64_t rotation_bytes, std::uint64_t frozen_count) {
  if (active_bytes == 0) return WriteAdmission::None;
  if (active_bytes >= rotation_bytes && frozen_count > 0) return WriteAdmission::BlockMutatingAdmission;
  if (active_bytes >= ceil_rotation_quarters(rotation_bytes, 3)) return WriteAdmission::Urgent;
  if (active_bytes >= ceil_rotation_quarters(rotation_bytes, 2)) return WriteAdmission::Background;
  return WriteAdmission::None;
}

PressureDecision background_pressure_decision(const BranchId& branch, const std::optional<RewritePressure>& candidate,
                                              WriteAdmission active, std::uint64_t queue_length) {
  if (!candidate) {
    if (active == WriteAdmission::Background || active == WriteAdmission::Urgent) {
      return {std::nullopt, active, PressureReason::ActiveMutableBytes};
    }
    if (queue_length > 0) return {std::nullopt, WriteAdmission::Background, PressureReason::MaintenanceQueueBacklog};
    return {};
  }
  const WriteAdmission severity = severity_admission(candidate->severity);
  // An active table close to its rotation size soon needs the workers and
  // the memory for its flush: a rewrite that can wait does.
  if (severity != WriteAdmission::Urgent && active == WriteAdmission::Urgent) {
    return {std::nullopt, WriteAdmission::Urgent, PressureReason::ActiveMutableBytes};
  }
  return {rewrite_pressure_request(branch, *candidate), severity, rewrite_pressure_reason(*candidate)};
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
  std::uint64_t score = std::max({pressure_permille(p.active_bytes, rotation), budget_applies ? pressure_permille(held, limit) : 0,
                                  saturating_mul(p.frozen_count, 1000) >> 2, pressure_permille(p.level_zero_tables, 36),
                                  saturating_mul(queue_length, 1000) >> 4});
  p.score = static_cast<std::uint16_t>(std::min<std::uint64_t>(score, 1000));

  const WriteAdmission active_grade = active_level(p.active_bytes, rotation, p.frozen_count);
  auto graded = [&](std::optional<MaintenanceTaskRequest> request, WriteAdmission level, PressureReason reason) {
    p.request = std::move(request);
    p.level = level;
    p.reason = reason;
    return p;
  };
  if (p.frozen_count > kFrozenBacklogTables || (budget_applies && held >= limit)) {
    return graded(new_flush_task(p.branch), WriteAdmission::BlockMutatingAdmission, PressureReason::FrozenBacklog);
  }
  if (p.frozen_count > 0 && active_grade == WriteAdmission::BlockMutatingAdmission) {
    return graded(new_flush_task(p.branch), WriteAdmission::BlockMutatingAdmission, PressureReason::ActiveMutableBytes);
  }
  if (p.frozen_count > 0) return graded(new_flush_task(p.branch), WriteAdmission::Urgent, PressureReason::FrozenBacklog);
  if (candidate && candidate->severity == PressureSeverity::Blocking) {
    return graded(rewrite_pressure_request(p.branch, *candidate), WriteAdmission::BlockMutatingAdmission,
                  rewrite_pressure_reason(*candidate));
  }
  if (queue_length >= kQueueBacklogTasks) {
    return graded(std::nullopt, WriteAdmission::BlockMutatingAdmission, PressureReason::MaintenanceQueueBacklog);
  }
  PressureDecision decided = background_pressure_decision(p.branch, candidate, active_grade, queue_length);
  return graded(std::move(decided.request), decided.level, decided.reason);
}

std::vector<MaintenanceTaskRequest> rewrite_candidate_task_requests(const BranchState& state, BudgetPressureGrade grade) {
  std::vector<RewritePressure> candidates = level_rewrite_candidates(state);
  if (auto inherited = inherited_rewrite_pressure(state)) candidates.push_back(*inherited);
  const bool pressed = static_cast<std::uint8_t>(grade) >= 2;
  std::vector<MaintenanceTaskRequest> out;
  for (const RewritePressure& c : candidates) {
    if (pressed && c.severity == PressureSeverity::Background) continue;
    out.push_back(rewrite_pressure_request(state.branch_id, c));
  }
  return out;
}

}  // namespace velmor::storage
