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
        .retryable = assessment.reason == PressureReason::None || assessment.presence != 2,
        .reason = kMutatingAdmissionReason,
    }});
  }
  const bool was_blocked = blocked.erase(assessment.branch) > 0;
  return MutatingAdmission{assessment, assessment.level == WriteAdmission::Urgent, was_blocked};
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
