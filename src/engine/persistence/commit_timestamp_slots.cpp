/*
 * Hands a commit the timestamp imposed on it, if any: a one-shot value, consumed by the first
 * taker, wins over an import window that stays until it is replaced or cleared.
 */
#include "engine/persistence/storage_access.h"

#include "storage/api/timestamp_floor.h"

namespace velmor::engine {

void CommitTimestampSlots::set_next_commit_timestamp(std::uint64_t timestamp) {
  std::lock_guard lock(next_mutex_);
  next_commit_timestamp_ = timestamp;
  ever_set_.store(true, std::memory_order_release);
}

void CommitTimestampSlots::set_import_timestamp_window(std::optional<std::uint64_t> timestamp) {
  std::lock_guard lock(window_mutex_);
  window_flag_ = timestamp ? 1 : 0;
  window_timestamp_ = timestamp.value_or(0);
  ever_set_.store(true, std::memory_order_release);
}

std::optional<std::uint64_t> CommitTimestampSlots::take_commit_timestamp() {
  // Most databases never impose a timestamp: their commits skip both locks.
  if (!ever_set_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard next_lock(next_mutex_);
  // The exchange empties the slot: with 50 set as next and a window of 40, successive calls return
  // 50, 40, 40.
  if (auto taken = std::exchange(next_commit_timestamp_, std::nullopt)) return taken;
  std::lock_guard window_lock(window_mutex_);
  if (window_flag_ != 0) return window_timestamp_;
  return std::nullopt;
}

std::uint64_t commit_timestamp_floor(EngineStorage& storage) {
  return storage.has_runtime() ? storage::commit_timestamp_floor(storage.runtime()) : 0;
}

}  // namespace velmor::engine
