/*
 * Finds the log position that visible commits still wait on, and later blocks until that position
 * is synced.
 */
#include "storage/api/durability_point.h"

#include "storage/api/storage_runtime.h"
#include "storage/cache/runtime_cell.h"

namespace velmor::storage {

std::optional<DurabilityPoint> pending_durability(const StorageRuntime& runtime) {
  // Every command asks: other runtimes answer from the fixed descriptor.
  if (runtime.descriptor().open_mode != OpenMode::DurableLocalAlways) return std::nullopt;
  std::shared_ptr<const RuntimeShell> shell = runtime.shell();
  // The runtime's own durability must be Always too; the open mode alone does not decide it.
  if (!shell || !shell->runtime || shell->runtime->durability() != Durability::Always) return std::nullopt;
  const std::optional<std::uint64_t> position = shell->runtime->unsynced_visible_position();
  if (!position) return std::nullopt;
  return DurabilityPoint{std::move(shell), *position};
}

std::expected<void, StorageApiError> await_durability(const DurabilityPoint& point) {
  // A point without a shell, such as a default-constructed one, has nothing to wait for and counts
  // as synced.
  if (!point.shell || !point.shell->runtime) return {};
  auto synced = point.shell->runtime->sync_wal_through(point.position);
  if (synced) return {};
  return std::unexpected(StorageApiError{StorageApiError::DurableUncertain{
      "the log sync covering visible commits failed; reopen the database", share_error(std::move(synced.error()))}});
}

}  // namespace velmor::storage
