#include "storage/lifecycle/storage_plan.h"

namespace velmor::storage {
namespace {

using C = BackendCapability;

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
  switch (facts.storage_mode) {
    case FactsStorageMode::Cache:
      plan.required = caps({0, 1, 2, 3, 4});
      plan.storage_policy = 0;
      plan.durability_class = 2;
      plan.publish_class = 2;
      break;
    case FactsStorageMode::DurableLocalStandard:
    case FactsStorageMode::DurableLocalAlways:
      plan.required = caps({0, 1, 2, 3, 4, 5, 6, 9, 11, 12});
      plan.storage_policy = 1;
      plan.durability_class = facts.storage_mode == FactsStorageMode::DurableLocalStandard ? 0 : 1;
      plan.publish_class = 2;
      break;
    case FactsStorageMode::ObjectDurable:
      plan.required = caps({0, 1, 2, 3, 4, 5, 14, 15});
      plan.storage_policy = 2;
      plan.durability_class = 2;
      if (has_capability(bits, C::ConditionalPublish)) {
        plan.required.push_back(C::ConditionalPublish);
        plan.publish_class = 0;
      } else if (has_capability(bits, C::ConditionalCreate) && has_capability(bits, C::ConditionalUpdate)) {
        plan.required.push_back(C::ConditionalCreate);
        plan.required.push_back(C::ConditionalUpdate);
        plan.publish_class = 1;
      } else {
        plan.required.push_back(C::ConditionalPublish);
        plan.publish_class = 2;
      }
      break;
    case FactsStorageMode::ObjectDurableCandidate:
      // No open mode plans this mode: the open entry points refuse it first.
      return std::unexpected(LifecycleError{LifecycleError::InvalidOpenPlan{"storage mode has no storage plan"}});
  }
  for (auto c : plan.required) {
    if (!has_capability(bits, c)) plan.missing.push_back(c);
  }
  if (!plan.missing.empty()) {
    return std::unexpected(LifecycleError{LifecycleError::CapabilityMismatch{
        .storage_mode = storage_mode_of(facts.storage_mode),
        .required = plan.required,
        .missing = plan.missing,
    }});
  }
  return plan;
}

std::expected<RecoveryInstallOptions, LifecycleError> recovery_install_options(const LifecycleFacts& facts) {
  if (facts.config.max_recovery_faults == 0) {
    return std::unexpected(LifecycleError{LifecycleError::InvalidConfig{"max_faults", "must be nonzero"}});
  }
  RecoveryInstallOptions options;
  options.max_faults = facts.config.max_recovery_faults;
  options.lossy_fallback = facts.recovery_fallback == RecoveryFallback::Lossy;
  return options;
}

}  // namespace velmor::storage
