#pragma once
// MemoryKeyFilter: a blocked bloom filter over the physical keys of one
// in-memory table, so a point read can pass a frozen table by without
// searching its skiplist (a search that misses the cache at every level once
// the table is large). It lives only in memory and has nothing to do with
// the filter block of a stored table object.
//
// Every key sets and tests bits of a single 64-byte block, so a probe costs
// one cache line. About 10 bits per key: roughly one false positive in a
// hundred probes of absent keys. A filter never answers "absent" for a key it
// was given.
//
// Built once by one thread, then only read: it is immutable after
// construction and safe to share between threads.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/base/bytes.h"
#include "storage/base/page_mapped_allocator.h"

namespace velmor::storage {

// The hash a filter is built from and probed with; callers hash a key once
// and may probe several filters with it.
std::uint64_t memory_key_hash(BytesView physical_key);

// memory_key_hash of keys that all begin with the same bytes (the keys of
// one packed table, which share its prefix): the words wholly inside those
// bytes are mixed once for each key length met in a row, not for each key.
class MemoryKeyPrefixHash {
 public:
  explicit MemoryKeyPrefixHash(std::size_t prefix_size) : prefix_words_(prefix_size / 8) {}
  // `physical_key` must begin with the bytes every key given begins with.
  std::uint64_t operator()(BytesView physical_key);

 private:
  std::size_t prefix_words_;
  std::size_t state_size_ = 0;  // the key length the held state was mixed for
  std::uint64_t state_ = 0;
  bool held_ = false;
};

class MemoryKeyFilter {
 public:
  // A filter holding exactly the keys whose hashes are given.
  explicit MemoryKeyFilter(std::span<const std::uint64_t> key_hashes);
  // The same from the (hash, entry) pairs a key index is built from.
  explicit MemoryKeyFilter(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys);
  // An empty filter sized for `keys` keys, given a few at a time with add():
  // the same filter as one built from their hashes at once.
  explicit MemoryKeyFilter(std::size_t keys);

  // Adds the keys of (hash, entry) pairs (the entries are not read).
  void add(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys);
  // Starts loading, to write it, the block add() sets bits in for `hash`.
  void prefetch_add(std::uint64_t hash) { __builtin_prefetch(&blocks_[block_of(hash)], 1); }

  bool may_contain_hash(std::uint64_t hash) const;
  // Starts loading the block a probe of `hash` reads.
  void prefetch_hash(std::uint64_t hash) const { __builtin_prefetch(&blocks_[block_of(hash)]); }
  bool may_contain(BytesView physical_key) const { return may_contain_hash(memory_key_hash(physical_key)); }
  std::size_t byte_size() const { return blocks_.size() * sizeof(Block); }

 private:
  struct alignas(64) Block {
    std::uint64_t words[8];
  };
  // The high half of hash * count: a block index without a division.
  std::uint64_t block_of(std::uint64_t hash) const {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(hash) * blocks_.size()) >> 64);
  }
  template <class HashAt>
  void fill(std::size_t count, HashAt&& hash_at);
  void size_for(std::size_t keys);
  void add_hash(std::uint64_t hash);

  std::vector<Block, HugePageAllocator<Block>> blocks_;
};

}  // namespace velmor::storage
