/*
 * Picks the capability list, policy and durability class for the storage mode, then compares that
 * list with the mask the backend offers. A plan is returned only when nothing is missing.
 */
#include "storage/lifecycle/storage_plan.h"

namespace velmor::storage {
namespace {

// The codes are the numeric values of `BackendCapability`, cast without a check, so renumbering
// that enum changes what each mode requires.
std::vector<BackendCapability> caps(std::initializer_list<int> codes) {
  std::vector<BackendCapability> out;
  for (int c : codes) out.push_back(static_cast<BackendCapability>(c));
  return out;
}

}  // namespace

std::expected<StoragePlan, LifecycleError> plan_storage_for_backend(const LifecycleFacts& facts,
                                                                    CapabilityMask bits) {
  if (auto ok = check_lifecycle_facts(facts); !ok) return std::unexpected(ok.error());
  StoragePlan plan;
  plan.backend_capabilities = bits;
  plan.storage_mode = facts.storage_mode;
  // A durable local database needs object metadata, appends (the WAL), the
  // backend's durable publication, directory sync and the writer lock on
  // top of what a cache runtime needs.
  switch (facts.storage_mode) {
    case StorageMode::Cache:
      plan.required = caps({0, 1, 2, 3, 4});
      plan.storage_policy = StoragePolicy::Volatile;
      plan.durability_class = 2;
      break;
    case StorageMode::DurableLocalStandard:
    case StorageMode::DurableLocalAlways:
      plan.required = caps({0, 1, 2, 3, 4, 5, 6, 9, 11, 12});
      plan.storage_policy = StoragePolicy::DurableLocal;
      plan.durability_class = facts.storage_mode == StorageMode::DurableLocalAlways ? 1 : 0;
      break;
  }
  plan.publish_class = 2;
  // Gathers every gap instead of stopping at the first, so one error names them all: a cache
  // runtime on a mask without codes 1 and 3 reports both.
  for (auto c : plan.required) {
    if (!has_capability(bits, c)) plan.missing.push_back(c);
  }
  if (!plan.missing.empty()) {
    return std::unexpected(LifecycleError{LifecycleError::CapabilityMismatch{
        .storage_mode = facts.storage_mode,
        .required = plan.required,
        .missing = plan.missing,
    }});
  }
  return plan;
}

}  // namespace velmor::storage
