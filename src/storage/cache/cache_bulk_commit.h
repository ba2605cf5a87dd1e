#pragma once
// A bulk write's commits on an in-memory runtime: several commits of one
// branch, each with its own version, timestamp and timeline entry, whose rows
// are sorted once and installed together as one packed frozen table instead
// of being inserted row by row into the active table.

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/cache/cache_runtime.h"
#include "storage/commit/bulk_puts.h"
#include "storage/commit/commit_progress.h"
#include "storage/commit/commit_stamp.h"
#include "storage/errors/lifecycle_error.h"

namespace velmor::storage {

struct CacheBulkCommitOutcome {
  // False when the runtime declined the bulk form before anything changed
  // (pressure, the budget, the frozen-table limits, a batch past the commit
  // limits, a closed or busy branch): the caller then commits the batches one
  // by one, which waits or refuses exactly as an ordinary commit.
  bool taken = false;
  // One per commit made, in request order.
  std::vector<CommitOutcomeRecord> outcomes;
  // The failure that stopped the group; the commits in `outcomes` stand.
  std::optional<LifecycleError> error;
};

struct CacheBulkPuts {
  const BulkPuts& puts;
  std::uint8_t storage_space = 0;  // checked
  TimestampPolicy policy;          // the first commit's; each later one at least one above the last
};

// Runs under the runtime mutex.
CacheBulkCommitOutcome commit_cache_runtime_bulk(CacheRuntime& runtime, const CacheBulkPuts& request);

// After a commit added frozen tables to `branch`: queue their flush, or
// flush them now (cache_commit.cpp).
void flush_frozen_tables_inline(CacheRuntime& runtime, const BranchId& branch);

}  // namespace velmor::storage
