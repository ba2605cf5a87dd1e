#include "storage/table/in_place_key_index.h"

#include "core/panic.h"

namespace velmor::storage {

InPlaceKeyIndex::InPlaceKeyIndex(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys) {
  // One slot in four left free: a full bucket spills into the next, and a
  // search ends at the first free slot.
  buckets_.resize(keys.size() / 6 + 1);
  // The keys land in buckets all over a table larger than the caches: each
  // bucket is asked for some keys ahead, so its line is there when its key
  // is placed instead of every placement waiting for memory in turn.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size()) __builtin_prefetch(&buckets_[bucket_of(keys[i + kAhead].first)], 1);
    const auto& [hash, entry] = keys[i];
    if (entry == kNone) velmor::panic("in-place key index entry out of range");
    std::size_t b = bucket_of(hash);
    bool placed = false;
    while (!placed) {
      for (Slot& slot : buckets_[b].slots) {
        if (slot.entry != kNone) continue;
        slot = Slot{tag_of(hash), entry};
        placed = true;
        break;
      }
      b = b + 1 == buckets_.size() ? 0 : b + 1;
    }
  }
}

}  // namespace velmor::storage
