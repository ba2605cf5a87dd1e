/*
 * Holds entries of one epoch at a time under a mutex; find only misses on another epoch, and
 * remember does the clearing.
 */
#include "engine/data/vector/collection_config_cache.h"

#include <utility>

namespace velmor::engine {

std::optional<KnownCollection> CollectionConfigCache::find(std::uint64_t epoch, const Address& address) const {
  std::lock_guard lock(mutex_);
  if (epoch != epoch_) return std::nullopt;
  auto found = entries_.find(address);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void CollectionConfigCache::remember(std::uint64_t epoch, Address address, KnownCollection known) {
  std::lock_guard lock(mutex_);
  if (epoch < epoch_) return;
  // With 256 entries at epoch 7, the next remember at 7 leaves just its own.
  if (epoch > epoch_ || entries_.size() >= kMaxEntries) {
    entries_.clear();
    epoch_ = epoch;
  }
  entries_.insert_or_assign(std::move(address), std::move(known));
}

}  // namespace velmor::engine
