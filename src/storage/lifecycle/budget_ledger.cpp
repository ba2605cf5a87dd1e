/*
 * Keeps the recorded usage of each budget pool behind a mutex and turns it into reservation
 * checks, totals and reports. Changes go through update_usage, which also publishes the byte total
 * as an atomic; the free functions work on copied snapshots and leave the ledger unchanged. An
 * update that throws poisons the ledger, and reservations are refused from then on. The block
 * cache sharding at the end is independent of the ledger and splits a byte count into near-equal
 * parts.
 */
#include "storage/lifecycle/budget_ledger.h"

#include <algorithm>
#include <thread>

#include "core/saturating.h"

namespace velmor::storage {

StorageBudgetLedger::StorageBudgetLedger(const StorageBudget& budget)
    : usage_(std::make_shared<UsageCell>()),
      external_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      budget_(budget) {}

// Returns a copy made under the lock, so the pools' figures belong together and later updates do
// not alter them.
BudgetUsage StorageBudgetLedger::usage_snapshot() const {
  std::lock_guard lock(usage_->mutex);
  return usage_->usage;
}

namespace {

// Saturates so that a very large sum reads as UINT64_MAX and not as a small wrapped number.
std::uint64_t used_bytes_total(const BudgetUsage& usage) {
  std::uint64_t total = 0;
  for (auto b : usage.used_bytes) total = saturating_add(total, b);
  return total;
}

}  // namespace

// Runs the callback with the usage mutex held, so the callback must not call back into
// usage_snapshot, usage_poisoned or update_usage. The byte total is stored before the lock is
// released, so it always matches the usage just written.
void StorageBudgetLedger::update_usage(const std::function<void(BudgetUsage&)>& update) {
  std::lock_guard lock(usage_->mutex);
  try {
    update(usage_->usage);
  } catch (...) {
    // What the failed update left is what a snapshot shows too.
    usage_->recorded_bytes.store(used_bytes_total(usage_->usage), std::memory_order_release);
    // A callback that threw may have changed only some of the figures. They are not rolled back;
    // the flag marks them as unreliable and the exception goes on to the caller.
    usage_->poisoned = true;
    throw;
  }
  usage_->recorded_bytes.store(used_bytes_total(usage_->usage), std::memory_order_release);
}

bool StorageBudgetLedger::usage_poisoned() const {
  std::lock_guard lock(usage_->mutex);
  return usage_->poisoned;
}

std::expected<std::shared_ptr<StorageBudgetLedger>, LifecycleError> new_storage_budget_ledger(
    const StorageBudget& budget) {
  if (auto ok = validate_storage_budget(budget); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<StorageBudgetLedger>(new StorageBudgetLedger(budget));
}

std::expected<void, LifecycleError> reserve_storage_budget(const StorageBudgetLedger& ledger, BudgetPool pool,
                                                           std::uint64_t bytes, std::uint64_t count,
                                                           StaticText reason) {
  if (ledger.usage_poisoned()) {
    return std::unexpected(LifecycleError{LifecycleError::MaintenanceFailed{"storage budget ledger lock is poisoned"}});
  }
  // Checks the request against a copy of the usage and returns only the verdict. Nothing is
  // recorded in the ledger, so a success holds no room by itself.
  return add_budget_usage(ledger.budget(), ledger.usage_snapshot(), pool, bytes, count, reason);
}

std::uint64_t storage_budget_charged_bytes(const StorageBudgetLedger& ledger) {
  return saturating_add(ledger.recorded_bytes(), ledger.external_charged_bytes());
}

BudgetReport storage_budget_snapshot(const StorageBudgetLedger& ledger) {
  BudgetUsage usage = ledger.usage_snapshot();
  BudgetReport report;
  report.budget = ledger.budget();
  // Entries are pushed in the order of the pool numbers, so an entry's index equals its BudgetPool
  // value. add_frozen_bytes relies on this to find its two entries.
  for (int p = 0; p < kBudgetPoolCount; ++p) {
    auto pool = static_cast<BudgetPool>(p);
    report.entries.push_back(BudgetReportEntry{
        .limit_count = pool_count_limit(report.budget, pool),
        .used_bytes = usage.used_bytes[static_cast<std::size_t>(p)],
        .limit_bytes = pool_byte_limit(report.budget, pool),
        .used_count = usage.used_count[static_cast<std::size_t>(p)],
        .pool = pool,
    });
  }
  return report;
}

// Replaces, and does not add to, the usage the snapshot holds for the frozen and maintenance
// pools, using the figures passed in. The other pools and the byte limits stay as recorded.
BudgetReport add_frozen_bytes(const StorageBudgetLedger& ledger, std::span<const std::uint64_t> frozen_table_bytes,
                              std::uint64_t queued_tasks, std::uint64_t running_tasks) {
  BudgetReport report = storage_budget_snapshot(ledger);
  std::uint64_t frozen = 0;
  for (auto b : frozen_table_bytes) frozen = saturating_add(frozen, b);
  auto& f = report.entries[static_cast<std::size_t>(BudgetPool::FrozenMutable)];
  f.used_bytes = frozen;
  f.used_count = frozen_table_bytes.size();
  f.limit_count = report.budget.max_frozen_tables;

  std::uint64_t tasks = saturating_add(queued_tasks, running_tasks);
  auto& q = report.entries[static_cast<std::size_t>(BudgetPool::MaintenanceQueue)];
  q.used_count = tasks;
  // Each task counts as 256 bytes, so 3 queued and 1 running give 1024. From 2^56 tasks on the
  // product would need more than 64 bits, so it is pinned to UINT64_MAX.
  q.used_bytes = tasks >= (std::uint64_t{1} << 56) ? UINT64_MAX : tasks * 256;
  q.limit_count = report.budget.max_pending_maintenance_tasks;
  return report;
}

std::optional<std::vector<std::uint64_t>> block_cache_shards(std::uint64_t n,
                                                             std::optional<std::uint64_t> parallelism) {
  if (n == 0) return std::nullopt;
  // One shard per full 65536 bytes, at least one, and no more than the parallelism clamped to 4 to
  // 64 (4 if unknown). For 200000 bytes and parallelism 8, that is min(3, 8) = 3 shards.
  std::uint64_t c = n >= 65536 ? n / 65536 : 1;
  std::uint64_t p = parallelism ? std::clamp<std::uint64_t>(*parallelism, 4, 64) : 4;
  std::uint64_t d = std::max<std::uint64_t>(1, std::min(c, p));
  std::vector<std::uint64_t> shards(d, n / d);
  // Hands the remainder out one byte at a time so the shards add up to exactly n: 200000 over 3
  // gives 66667, 66667 and 66666.
  for (std::uint64_t i = 0; i < n % d; ++i) shards[i] += 1;
  return shards;
}

std::optional<std::vector<std::uint64_t>> block_cache_shards(std::uint64_t n) {
  unsigned hw = std::thread::hardware_concurrency();
  // The standard library returns 0 when it cannot tell the number of threads, which is passed on
  // as unknown.
  return block_cache_shards(n, hw == 0 ? std::nullopt : std::optional<std::uint64_t>(hw));
}

}  // namespace velmor::storage
