#pragma once
// The storage plan: the backend capabilities a storage mode needs, checked
// against what the object backend offers before a runtime is assembled over
// it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "storage/errors/backend_error.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/lifecycle_facts.h"

namespace velmor::storage {

struct StoragePlan {
  std::vector<BackendCapability> required;
  std::vector<BackendCapability> missing;  // empty in a returned plan
  CapabilityMask backend_capabilities = 0;
  StorageMode storage_mode = StorageMode::Cache;
};

// The facts checks again, then the capability check of the facts' mode;
// CapabilityMismatch when the backend lacks a required capability.
std::expected<StoragePlan, LifecycleError> plan_storage_for_backend(const LifecycleFacts& facts,
                                                                    CapabilityMask backend_capabilities);

}  // namespace velmor::storage
