#include "storage/lifecycle/pressure_admission.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "storage/lifecycle/host_memory.h"

namespace velmor::storage {
namespace {

std::optional<std::uint64_t> env_u64(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return parse_unsigned_decimal(std::string_view(raw));
}

}  // namespace

std::expected<MutatingAdmission, LifecycleError> mutating_admission_error(const PressureAssessment& assessment,
                                                                          std::set<BranchId>& blocked) {
  if (assessment.level == WriteAdmission::BlockMutatingAdmission) {
    blocked.insert(assessment.branch);
    return std::unexpected(LifecycleError{LifecycleError::StoragePressureRejected{
        .branch_id = assessment.branch,
        .severity = assessment.level,
        .pressure_reason = assessment.reason,
        .retryable = assessment.reason == PressureReason::MaintenanceQueueBacklog || assessment.relief_requested,
        .reason = kMutatingAdmissionReason,
    }});
  }
  // Nearly always no branch is blocked: the empty set needs no search.
  const bool was_blocked = !blocked.empty() && blocked.erase(assessment.branch) > 0;
  return MutatingAdmission{assessment, assessment.level == WriteAdmission::Urgent, was_blocked};
}

BudgetPressureGrade budget_pressure_grade(std::uint64_t charged, std::uint64_t total) {
  if (charged == 0 || total == 0) return BudgetPressureGrade::Normal;
  if (charged > total) return BudgetPressureGrade::Exceeded;
  const std::uint64_t four_total = total >= (std::uint64_t{1} << 62) ? UINT64_MAX : 4 * total;
  return charged >= four_total / 5 ? BudgetPressureGrade::Elevated : BudgetPressureGrade::Normal;
}

std::uint64_t subcompaction_count_from_env() {
  auto v = env_u64("VELMOR_SUBCOMPACTIONS");
  return !v || *v == 0 ? 1 : *v;
}

std::uint64_t compaction_lanes_from_env() {
  auto v = env_u64("VELMOR_COMPACTION_LANES");
  if (!v) return 4;
  return *v == 0 ? 1 : *v;
}

}  // namespace velmor::storage
