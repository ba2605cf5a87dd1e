#pragma once
// The monotonic timestamp floor of a runtime: no commit may be stamped below
// it, and an explicit timestamp equal to it is accepted.

#include <cstdint>

#include "storage/api/storage_runtime.h"

namespace velmor::storage {

// The highest commit timestamp the runtime has issued (0 before any commit).
std::uint64_t commit_timestamp_floor(const StorageRuntime& runtime);

}  // namespace velmor::storage
