#pragma once
// InPlaceKeyIndex: a hash index from each physical key of a table read in
// place to the entry of its newest version, so a point read goes from the
// key's hash to its row in about two cache lines: the bucket, then the row.
// It also rules absent keys out: a bucket holds 32 bits of each key's hash,
// and a key is compared only where those match.
//
// Buckets are one cache line of eight slots; a key lives in the bucket its
// hash picks or, when that one is full, in the next one with room (wrapping
// at the end). About six keys per bucket, so most searches read one line.
//
// Built once, then only read: safe to share between threads.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/base/page_mapped_allocator.h"

namespace velmor::storage {

class InPlaceKeyIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // One (hash, entry) pair per distinct key; entries must be below kNone.
  explicit InPlaceKeyIndex(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys);
  // Room for `keys` keys, placed one at a time with place(): the index the
  // pairs constructor builds when they are placed in the pairs' order.
  explicit InPlaceKeyIndex(std::size_t keys);

  // Adds the keys of (hash, entry) pairs, in their order; no more in all
  // than the keys the index was sized for.
  void place(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys);
  // Starts loading, to write it, the bucket place() looks at first for `hash`.
  void prefetch_place(std::uint64_t hash) { __builtin_prefetch(&buckets_[bucket_of(hash)], 1); }

  // The entry of the key with `hash`: `matches(entry)` tells whether a
  // candidate entry holds the key sought (a candidate is one whose stored
  // hash bits agree). kNone when no candidate matches.
  template <class Matches>
  std::uint32_t find(std::uint64_t hash, Matches&& matches) const {
    const std::uint32_t tag = tag_of(hash);
    std::size_t b = bucket_of(hash);
    for (std::size_t visited = 0; visited < buckets_.size(); ++visited) {
      for (const Slot& slot : buckets_[b].slots) {
        if (slot.entry == kNone) return kNone;  // the key would have taken this slot
        if (slot.tag == tag && matches(slot.entry)) return slot.entry;
      }
      b = b + 1 == buckets_.size() ? 0 : b + 1;
    }
    return kNone;
  }

  // Starts loading the bucket a search for `hash` reads first.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&buckets_[bucket_of(hash)]); }

  std::size_t byte_size() const { return buckets_.size() * sizeof(Bucket); }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = kNone;
  };
  struct alignas(64) Bucket {
    Slot slots[8];
  };
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }
  // The high half of hash * count: a bucket without a division, from the
  // hash bits the tag does not use.
  std::size_t bucket_of(std::uint64_t hash) const {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * buckets_.size()) >> 64);
  }

  void place_one(std::uint64_t hash, std::uint32_t entry);

  std::vector<Bucket, HugePageAllocator<Bucket>> buckets_;
};

}  // namespace velmor::storage
