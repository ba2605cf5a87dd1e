#pragma once
// The runtime's budget ledger: the budget, the usage recorded against each
// pool (behind a mutex that is marked poisoned when a holder fails mid-update)
// and an external charged-bytes counter that the runtime refreshes with the
// bytes its in-memory tables hold. Reservations are fit tests against a copy
// of the recorded usage; they never change it.
//
// Any thread may use a ledger; the usage mutex is held only to copy, sum or
// update the usage, and no other lock is taken under it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "storage/lifecycle/storage_budget.h"

namespace velmor::storage {

class StorageBudgetLedger {
 public:
  const StorageBudget& budget() const { return budget_; }

  // A copy of the recorded usage (poison ignored).
  BudgetUsage usage_snapshot() const;
  // Changes the recorded usage under the mutex. A failure that escapes
  // `update` (a defect) marks the usage poisoned and propagates.
  void update_usage(const std::function<void(BudgetUsage&)>& update);
  bool usage_poisoned() const;

  // The external counter (bytes held outside the pools' recorded usage).
  std::uint64_t external_charged_bytes() const { return external_->load(std::memory_order_acquire); }
  void set_external_charged_bytes(std::uint64_t bytes) { external_->store(bytes, std::memory_order_release); }

 private:
  friend std::expected<std::shared_ptr<StorageBudgetLedger>, LifecycleError> new_storage_budget_ledger(
      const StorageBudget& budget);
  explicit StorageBudgetLedger(const StorageBudget& budget);

  struct UsageCell {
    mutable std::mutex mutex;
    bool poisoned = false;
    BudgetUsage usage;
    // The saturating sum of usage.used_bytes, stored under the mutex after
    // every update: every commit's admission reads it, without the mutex.
    std::atomic<std::uint64_t> recorded_bytes{0};
  };

 public:
  // The saturating sum of every pool's recorded bytes, as of the last update.
  std::uint64_t recorded_bytes() const { return usage_->recorded_bytes.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<UsageCell> usage_;
  std::shared_ptr<std::atomic<std::uint64_t>> external_;
  StorageBudget budget_;
};

std::expected<std::shared_ptr<StorageBudgetLedger>, LifecycleError> new_storage_budget_ledger(
    const StorageBudget& budget);

// Fit test of `bytes` and `count` in `pool`; "storage budget ledger lock is
// poisoned" when the usage mutex is poisoned.
std::expected<void, LifecycleError> reserve_storage_budget(const StorageBudgetLedger& ledger, BudgetPool pool,
                                                           std::uint64_t bytes, std::uint64_t count,
                                                           StaticText reason);

// Saturating sum of the recorded bytes of every pool plus the external counter.
std::uint64_t storage_budget_charged_bytes(const StorageBudgetLedger& ledger);

struct BudgetReportEntry {
  std::optional<std::uint64_t> limit_count;
  std::uint64_t used_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::uint64_t used_count = 0;
  BudgetPool pool = BudgetPool::BlockCache;

  friend bool operator==(const BudgetReportEntry&, const BudgetReportEntry&) = default;
};

struct BudgetReport {
  std::vector<BudgetReportEntry> entries;  // one per pool, in pool order
  StorageBudget budget;
};

BudgetReport storage_budget_snapshot(const StorageBudgetLedger& ledger);

// The snapshot with live frozen-table and maintenance-queue usage in place of
// the recorded one: the frozen pool from the byte sizes of the given frozen
// tables, the queue pool from the two queue counts (256 bytes per task).
BudgetReport add_frozen_bytes(const StorageBudgetLedger& ledger, std::span<const std::uint64_t> frozen_table_bytes,
                              std::uint64_t queued_tasks, std::uint64_t running_tasks);

// Shard capacities of the block cache for `block_cache_bytes`; none for 0.
// `parallelism` is the host's available parallelism (absent: unknown).
std::optional<std::vector<std::uint64_t>> block_cache_shards(std::uint64_t block_cache_bytes,
                                                             std::optional<std::uint64_t> parallelism);
std::optional<std::vector<std::uint64_t>> block_cache_shards(std::uint64_t block_cache_bytes);

}  // namespace velmor::storage
