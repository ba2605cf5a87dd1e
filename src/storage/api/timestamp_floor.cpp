/*
 * Takes the larger of the handle's atomic high-water mark and the core's last commit timestamp,
 * read under the runtime mutex.
 */
#include "storage/api/timestamp_floor.h"

#include <algorithm>

#include "storage/cache/cache_runtime.h"

namespace velmor::storage {

std::uint64_t commit_timestamp_floor(const StorageRuntime& runtime) {
  std::uint64_t floor = runtime.timestamp_high_water().load(std::memory_order_acquire);
  // A closed handle has no shell, so the mark alone answers.
  if (auto shell = runtime.shell()) {
    const std::optional<Timestamp> last =
        with_cache_runtime(*shell, [](CacheRuntime& r) { return last_commit_timestamp(r); });
    if (last) floor = std::max(floor, last->value);
  }
  return floor;
}

}  // namespace velmor::storage
