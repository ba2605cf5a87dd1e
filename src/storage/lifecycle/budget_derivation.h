#pragma once
// Turning the open options into LifecycleFacts: the lifecycle configuration,
// the memory budget (explicit, derived from the host's memory, or the fixed
// default) split into pools by storage mode, the WAL growth policy and the
// facts checks. Both the cache open and the durable open start here.

#include <cstdint>
#include <expected>

#include "storage/errors/storage_api_error.h"
#include "storage/lifecycle/host_memory.h"
#include "storage/lifecycle/lifecycle_facts.h"
#include "storage/lifecycle/open_options.h"

namespace velmor::storage {

// The budget split for a total of `total_bytes` in `mode` (cache mode keeps
// more of it for mutable tables, durable modes for the block cache), checked.
std::expected<StorageBudget, LifecycleError> split_storage_budget(std::uint64_t total_bytes, StorageMode mode);

// The total a host-derived budget takes from usable host memory: a quarter
// above 4,194,307 bytes, else 1 MiB, and at most 8 GiB.
std::uint64_t host_derived_budget_total(std::uint64_t usable_host_bytes);

// Where the host's memory is read when the options ask for a derived budget.
std::expected<LifecycleFacts, StorageApiError> derive_storage_budget(const OpenOptions& options,
                                                                     const HostMemorySources& host_sources);
std::expected<LifecycleFacts, StorageApiError> derive_storage_budget(const OpenOptions& options);

}  // namespace velmor::storage
