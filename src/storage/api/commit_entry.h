#pragma once
// The engine's only way to write: commit_batch lets storage choose the commit
// timestamp, commit_batch_at imposes the caller's. Both check the handle, the
// requested durability against the runtime's, the expected generation, the
// storage space of every row and fact and every TTL, build the commit
// request and run it; a retryable storage-pressure refusal is retried while
// maintenance makes progress.
//
// Timestamps handed out by one handle never go backwards: the handle keeps
// the highest timestamp it has returned and asks for at least one more.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/api/storage_runtime.h"
#include "storage/commit/commit_batch.h"
#include "storage/commit/commit_progress.h"
#include "storage/errors/storage_api_error.h"
#include "storage/lifecycle/durability.h"

namespace velmor::storage {

enum class CommitDurability : std::uint8_t {
  RuntimeDefault = 0,
  CacheOnly = 1,
  Standard = 2,
  Always = 3,
};

struct CommitReceipt {
  std::optional<std::uint64_t> committed_at;
  CommitVersion commit_version;
  Timestamp timestamp;
  Durability durability = Durability::NotDurable;  // reached: NotDurable on a cache runtime
  // The rest of what the commit path reports, passed through unchanged;
  // `outcome.prior` is set whenever the batch asked for it.
  CommitOutcomeRecord outcome;
};

// The receipt of a commit whose outcome holds its version and timestamp.
CommitReceipt receipt_from_outcome(CommitOutcomeRecord outcome);

std::expected<CommitReceipt, StorageApiError> commit_batch(const StorageRuntime& runtime, const CommitBatch& batch);
std::expected<CommitReceipt, StorageApiError> commit_batch_at(const StorageRuntime& runtime, const CommitBatch& batch,
                                                              std::uint64_t timestamp);
// The same, taking the batch's keys and values over instead of copying them.
std::expected<CommitReceipt, StorageApiError> commit_batch(const StorageRuntime& runtime, CommitBatch&& batch);
std::expected<CommitReceipt, StorageApiError> commit_batch_at(const StorageRuntime& runtime, CommitBatch&& batch,
                                                              std::uint64_t timestamp);
// Takes the batch's keys and values over; the batch is left spent.
std::expected<CommitReceipt, StorageApiError> commit_with_policy(const StorageRuntime& runtime, CommitBatch& batch,
                                                                 std::optional<std::uint64_t> timestamp);

}  // namespace velmor::storage
