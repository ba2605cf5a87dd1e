/*
 * Checks the shape of a group of puts, runs it as one call inside the cache runtime, and turns the
 * outcomes into receipts. A request that fails a check returns with taken false and no error, so
 * the specific error comes from the ordinary commit path the caller falls back to. Background work
 * is woken before the outcome is examined, even for a declined group.
 */
#include "storage/api/bulk_commit_entry.h"

#include "core/atomic_raise.h"
#include "storage/cache/cache_bulk_commit.h"
#include "storage/errors/api_conversions.h"

namespace velmor::storage {

BulkCommitResult commit_bulk_puts(const StorageRuntime& runtime, const BulkPuts& puts) {
  BulkCommitResult result;
  // A value writer excludes ready-made values; without one, each key needs its own value, so 3
  // keys with 2 values are declined.
  const bool values_given =
      puts.value_writer != nullptr ? puts.values.empty() : puts.keys.size() == puts.values.size();
  if (puts.value_composer != nullptr && puts.value_writer == nullptr) return result;
  // The last end must equal the key count: ends 2 and 5 need exactly 5 keys. The empty test comes
  // first because back() needs an element.
  if (puts.batches.empty() || !values_given || puts.batches.back().end != puts.keys.size()) {
    return result;
  }
  if (puts.branch_generation && *puts.branch_generation == 0) return result;
  auto space = storage_space_check(puts.storage_space);
  if (!space) return result;
  if (!puts.row_spaces.empty()) {
    if (puts.row_spaces.size() != puts.keys.size()) return result;
    for (const std::uint8_t row_space : puts.row_spaces) {
      if (!storage_space_check(BytesView(&row_space, 1))) return result;
    }
  }
  auto shell = open_check(runtime, kCommitNeedsOpen);
  if (!shell) return result;
  const RuntimeShell& open = **shell;
  // A durable commit is one log record written (and synced) before its rows
  // are seen; those go through the write groups one by one.
  if (open.runtime->durability() != Durability::NotDurable) return result;

  CacheBulkPuts request{puts, *space, commit_timestamp_policy(runtime)};
  std::uint64_t queued = 0;
  CacheBulkCommitOutcome outcome = with_cache_runtime(open, [&](CacheRuntime& r) {
    CacheBulkCommitOutcome o = commit_cache_runtime_bulk(r, request);
    queued = r.queue.queued_count();
    return o;
  });
  if (queued > 0) wake_background_worker(open, kWakeAfterCommit);
  result.taken = outcome.taken;
  if (!outcome.taken) return result;
  result.receipts.reserve(outcome.outcomes.size());
  for (CommitOutcomeRecord& o : outcome.outcomes) {
    // Raising the mark keeps later default timestamps ahead: from a mark of 500, choose_policy
    // sets a floor of 501. This reads the record before it is moved.
    if (o.timestamp) raise_to(runtime.timestamp_high_water(), o.timestamp->value);
    result.receipts.push_back(receipt_from_outcome(std::move(o)));
  }
  if (outcome.error) result.error = storage_api_error_from_lifecycle(std::move(*outcome.error));
  return result;
}

}  // namespace velmor::storage
