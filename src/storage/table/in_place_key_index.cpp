#include "storage/table/in_place_key_index.h"

#include "core/panic.h"

namespace velmor::storage {

InPlaceKeyIndex::InPlaceKeyIndex(std::size_t keys) {
  // One slot in four left free: a full bucket spills into the next, and a
  // search ends at the first free slot.
  buckets_.resize(keys / 6 + 1);
}

InPlaceKeyIndex::InPlaceKeyIndex(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys)
    : InPlaceKeyIndex(keys.size()) {
  // The keys land in buckets all over a table larger than the caches: each
  // bucket is asked for some keys ahead, so its line is there when its key
  // is placed instead of every placement waiting for memory in turn.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size()) prefetch_place(keys[i + kAhead].first);
    place_one(keys[i].first, keys[i].second);
  }
}

void InPlaceKeyIndex::place(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys) {
  for (const auto& [hash, entry] : keys) place_one(hash, entry);
}

void InPlaceKeyIndex::place_one(std::uint64_t hash, std::uint32_t entry) {
  if (entry == kNone) velmor::panic("in-place key index entry out of range");
  std::size_t b = bucket_of(hash);
  for (std::size_t visited = 0; visited < buckets_.size(); ++visited) {
    for (Slot& slot : buckets_[b].slots) {
      if (slot.entry != kNone) continue;
      slot = Slot{tag_of(hash), entry};
      return;
    }
    b = b + 1 == buckets_.size() ? 0 : b + 1;
  }
  velmor::panic("in-place key index given more keys than it was sized for");
}

}  // namespace velmor::storage
