#pragma once
// Storage pressure of a branch and the admission of mutating commits under
// it: a branch graded BlockMutatingAdmission is refused (and remembered as
// blocked) until an assessment at a lower level admits it again.

#include <cstdint>
#include <expected>
#include <set>

#include "core/branch_id.h"
#include "storage/errors/lifecycle_enums.h"
#include "storage/errors/lifecycle_error.h"

namespace velmor::storage {

struct PressureAssessment {
  // 2 marks an assessment taken from settled figures; a blocking assessment
  // without it may clear once maintenance catches up.
  std::uint64_t presence = 0;
  WriteAdmission level = WriteAdmission::None;
  PressureReason reason = PressureReason::None;
  BranchId branch;
  std::uint64_t budget_use_permille = 0;
  // A maintenance task (a flush, compaction or materialization of the
  // branch) would relieve the pressure: a refusal may then be retried.
  bool relief_requested = false;
};

struct MutatingAdmission {
  PressureAssessment assessment;
  bool urgent = false;
  bool was_blocked = false;
};

inline constexpr StaticText kMutatingAdmissionReason = "mutating commit admission requires maintenance progress";

// Runs under the runtime's mutex; `blocked` is the runtime's blocked set.
std::expected<MutatingAdmission, LifecycleError> mutating_admission_error(const PressureAssessment& assessment,
                                                                          std::set<BranchId>& blocked);

// How much of the memory budget is charged: Normal below four fifths (or
// with nothing charged or no budget), Elevated from four fifths up to the
// whole budget, Exceeded above it.
enum class BudgetPressureGrade : std::uint8_t { Normal = 0, Elevated = 2, Exceeded = 4 };
BudgetPressureGrade budget_pressure_grade(std::uint64_t charged, std::uint64_t total);

// VELMOR_SUBCOMPACTIONS: unset, invalid or 0 give 1.
std::uint64_t subcompaction_count_from_env();
// VELMOR_COMPACTION_LANES: unset or invalid give 4, 0 gives 1.
std::uint64_t compaction_lanes_from_env();

}  // namespace velmor::storage
