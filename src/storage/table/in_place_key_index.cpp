#include "storage/table/in_place_key_index.h"

#include "core/panic.h"

namespace velmor::storage {

InPlaceKeyIndex::InPlaceKeyIndex(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys) {
  // One slot in four left free: a full bucket spills into the next, and a
  // search ends at the first free slot.
  buckets_.resize(keys.size() / 6 + 1);
  for (const auto& [hash, entry] : keys) {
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
