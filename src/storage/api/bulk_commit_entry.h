#pragma once
// commit_bulk_puts: several commits of puts into one storage space of one
// branch, handed to storage in one call, for a writer that loads many rows at
// once (an import). Each batch is its own commit, with its own version,
// timestamp and timeline entry, as if committed by commit_batch one after
// another; an in-memory runtime sorts the rows of all of them once and
// installs them as one packed table instead of inserting each row into the
// active table. Keys and values are read where they lie, or the values made
// by the caller's writer where the table keeps them: nothing is copied per
// row on the way in but into the table itself.

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/api/commit_entry.h"
#include "storage/api/storage_runtime.h"
#include "storage/commit/bulk_puts.h"
#include "storage/errors/storage_api_error.h"

namespace velmor::storage {

struct BulkCommitResult {
  // False when storage declined the bulk form and wrote nothing: a durable
  // runtime (whose commits each go through the log), or a group the pressure,
  // the budget, the frozen-table limits or the commit limits would hold back
  // or refuse. The caller then commits the batches one by one, which waits
  // and answers exactly as ordinary commits do.
  bool taken = false;
  // One per commit made, in batch order.
  std::vector<CommitReceipt> receipts;
  // Why the group stopped; the commits in `receipts` stand.
  std::optional<StorageApiError> error;
};

// The caller has refused empty batches and keys repeated within a batch.
BulkCommitResult commit_bulk_puts(const StorageRuntime& runtime, const BulkPuts& puts);

// The timestamp policy commit_batch gives a commit (commit_entry.cpp).
TimestampPolicy commit_timestamp_policy(const StorageRuntime& runtime);

}  // namespace velmor::storage
