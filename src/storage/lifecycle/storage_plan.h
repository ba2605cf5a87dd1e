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

// What a runtime over the backend may promise: a volatile runtime keeps
// nothing, a durable local one keeps every commit in the directory.
enum class StoragePolicy : std::uint8_t { Volatile = 0, DurableLocal = 1, ObjectDurable = 2 };

struct StoragePlan {
  std::vector<BackendCapability> required;
  std::vector<BackendCapability> missing;  // empty in a returned plan
  CapabilityMask backend_capabilities = 0;
  StoragePolicy storage_policy = StoragePolicy::Volatile;
  // 0 standard, 1 always, 2 none (a volatile runtime).
  std::uint8_t durability_class = 2;
  // 2: publication through the backend's own durable replace.
  std::uint8_t publish_class = 2;
  StorageMode storage_mode = StorageMode::Cache;
};

// The facts checks again, then the capability check of the facts' mode;
// CapabilityMismatch when the backend lacks a required capability.
std::expected<StoragePlan, LifecycleError> plan_storage_for_backend(const LifecycleFacts& facts,
                                                                    CapabilityMask backend_capabilities);

}  // namespace velmor::storage
