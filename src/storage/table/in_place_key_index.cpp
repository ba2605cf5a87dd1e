#include "storage/table/in_place_key_index.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The first free slot of a bucket, 8 when it is full. A bucket's slots are
// taken front to back and never given up, so its free slots are the last
// ones: one look at all eight entries finds the first instead of a branch
// per slot, which mispredicts at a different slot in nearly every bucket.
template <class Bucket>
std::size_t first_free_slot(const Bucket& bucket, std::uint32_t none) {
#if defined(__SSE2__)
  static_assert(sizeof(Bucket) == 64 && sizeof(bucket.slots[0]) == 8);
  const auto* lines = reinterpret_cast<const __m128i*>(bucket.slots);
  const __m128i free_entry = _mm_set1_epi32(static_cast<int>(none));
  const auto free_lanes = [&](int i) {
    const __m128i equal = _mm_cmpeq_epi32(_mm_load_si128(lines + i), free_entry);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(equal))) << (4 * i);
  };
  unsigned mask = free_lanes(0) | free_lanes(1) | free_lanes(2) | free_lanes(3);
  // Each slot is (tag, entry): only the entries' lanes count, a tag may
  // hold any bits.
  mask &= 0xAAAAu;
  return mask == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(mask)) / 2;
#else
  std::size_t i = 0;
  while (i < 8 && bucket.slots[i].entry != none) ++i;
  return i;
#endif
}

}  // namespace

void InPlaceKeyIndex::place_one(std::uint64_t hash, std::uint32_t entry) {
  if (entry == kNone) velmor::panic("in-place key index entry out of range");
  std::size_t b = bucket_of(hash);
  for (std::size_t visited = 0; visited < buckets_.size(); ++visited) {
    if (const std::size_t free = first_free_slot(buckets_[b], kNone); free < 8) {
      buckets_[b].slots[free] = Slot{tag_of(hash), entry};
      return;
    }
    b = b + 1 == buckets_.size() ? 0 : b + 1;
  }
  velmor::panic("in-place key index given more keys than it was sized for");
}

}  // namespace velmor::storage
