#pragma once
// How much maintenance one branch needs, from its state alone: the one task
// that relieves it, how urgent that is (up to refusing mutating commits) and
// why. The durable runtime grades every commit's branch with it before the
// commit and queues the relief after it; the rewrite list feeds the budget
// rewrites of the durable pressure scheduler. Reads only: counters and
// sizes the branch state keeps, never a table file.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/lifecycle_enums.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/lifecycle/pressure_admission.h"
#include "storage/lifecycle/storage_budget.h"
#include "storage/maintenance/branch_candidates.h"

namespace velmor::storage {

// Past this many queued tasks a branch's writers wait for the queue.
inline constexpr std::uint64_t kQueueBacklogTasks = 16;
// Past this many frozen tables a branch's writers wait for their flush.
inline constexpr std::uint64_t kFrozenBacklogTables = 3;

struct BranchPressure {
  std::optional<MaintenanceTaskRequest> request;  // the relief to queue
  BranchId branch;
  std::uint64_t active_rows = 0;
  std::uint64_t active_bytes = 0;
  std::uint64_t frozen_count = 0;
  std::uint64_t frozen_bytes = 0;
  std::uint64_t level_zero_tables = 0;
  std::uint64_t owned_tables = 0;
  std::uint64_t candidate_bytes = 0;  // 0 without a rewrite candidate
  std::uint64_t inherited_layers = 0;
  std::uint64_t queue_length = 0;
  std::uint16_t score = 0;  // permille, at most 1000
  WriteAdmission level = WriteAdmission::None;
  PressureReason reason = PressureReason::None;
};

// The grade of the active table alone: A bytes against the rotation size R.
// None when empty; BlockMutatingAdmission at R while frozen tables wait
// (the table cannot rotate away); Urgent from ceil(3R/4), which includes R
// without frozen tables; Background from ceil(R/2). With R = 0 any bytes
// are Urgent.
WriteAdmission active_level(std::uint64_t active_bytes, std::uint64_t rotation_bytes, std::uint64_t frozen_count);

// The grade once frozen tables, a blocking rewrite and a queue backlog are
// ruled out: the rewrite candidate (if any) against the active table's grade.
// An urgent active table outranks a background rewrite, which then waits.
struct PressureDecision {
  std::optional<MaintenanceTaskRequest> request;
  WriteAdmission level = WriteAdmission::None;
  PressureReason reason = PressureReason::None;
};
PressureDecision background_pressure_decision(const BranchId& branch, const std::optional<RewritePressure>& candidate,
                                              WriteAdmission active, std::uint64_t queue_length);

// The branch's pressure with `queue_length` tasks queued and, for a durable
// runtime, its storage budget (the frozen pool limit holds writers back
// once the active and frozen bytes reach it while a flush can free them).
BranchPressure branch_pressure_task_requests(const BranchState& state, std::uint64_t queue_length,
                                             const std::optional<StorageBudget>& budget);

// The grade alone, as branch_pressure_task_requests answers it (its level,
// reason, and whether it names a relief), without the figures or the
// relief's request: what a commit's admission asks on every commit.
struct BranchAdmissionGrade {
  WriteAdmission level = WriteAdmission::None;
  PressureReason reason = PressureReason::None;
  bool relief_requested = false;
};
// Its rewrite part comes from the state's memo (graded_rewrite_pressure):
// exclusive access to the state required.
BranchAdmissionGrade branch_admission_grade(const BranchState& state, std::uint64_t queue_length,
                                            const std::optional<StorageBudget>& budget);

// A compaction or materialization request per rewrite candidate of the
// branch: level 0, the deeper levels by index, then the inherited layer.
// With the budget Elevated or Exceeded the Background candidates are left
// out: they would spend memory the budget does not have.
std::vector<MaintenanceTaskRequest> rewrite_candidate_task_requests(const BranchState& state, BudgetPressureGrade grade);

}  // namespace velmor::storage
