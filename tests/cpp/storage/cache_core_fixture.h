// A cache runtime core on the in-memory backend, its budget derived as on a
// host whose memory figures cannot be read: the starting point of tests that
// drive the core's registry and maintenance queue directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage/backend/memory_backend.h"
#include "storage/cache/cache_runtime.h"
#include "storage/lifecycle/budget_derivation.h"

namespace velmor::storage::testing {

inline std::unique_ptr<CacheRuntime> new_test_cache_core(OpenOptions options = {}) {
  auto facts = derive_storage_budget(options, HostMemorySources{"/nonexistent", "/nonexistent", std::nullopt, false});
  EXPECT_TRUE(facts);
  auto runtime = new_cache_runtime(*facts, new_memory_backend(), default_branch_runtime_limits(), CommitLimits{}, 1);
  EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().message());
  return std::move(*runtime);
}

}  // namespace velmor::storage::testing
