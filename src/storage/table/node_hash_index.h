#pragma once
// NodeHashIndex: a hash index over an in-memory table still taking rows,
// from each physical key to the key's first skiplist node in key order (its
// newest version). A point read goes from the key's hash to that node in
// about two cache misses (the slot, then the node) instead of one miss per
// node a skiplist search visits; from there it walks on through the key's
// older versions at level 0 as a search would.
//
// Threading contract (the skiplist's):
// - One writer at a time (note_inserted, note_removed), serialised by the
//   caller, which has linked the node into the skiplist before noting it.
// - Any number of readers at once, with no lock. A slot is written with a
//   release store after the node it names is whole and linked; readers load
//   slots with acquire. The slot array is replaced, never changed in place,
//   when it grows: the writer fills a larger one and publishes it with a
//   release store; arrays readers may still be in are kept until the index
//   goes, which is with its table.
// - A reader that finds no node has proof the key is absent from every row
//   linked before the last index update it can see. Rows it cannot see yet
//   are ones inserted after its read view was captured, so a caller that
//   bounds visibility by insertion sequence loses nothing.
//
// Slots are one word: the node's address (8-aligned, below 2^48, kept
// shifted) and 19 bits of the key's hash as a tag, so a probe compares a key
// only where the tags agree. While the array has at most 2^19 slots the tag
// is the hash's top bits and the array grows without touching a node; a
// larger array is placed by those top bits already, so its tag is the
// hash's low bits (growth into it hashes each key again). Linear probing, at most
// three slots in four used. A removed key leaves a marker slot (tag kept,
// no node) that keeps probe runs whole until the next growth drops it.
// Should the system hand out an address the slot cannot hold, the index
// turns itself off for good and `usable` answers false: callers search the
// skiplist instead.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/base/bytes.h"
#include "storage/table/memory_skiplist.h"

namespace velmor::storage {

// The words of a NodeHashIndex slot array, zeroed. A large array is mapped
// on its own in huge pages: its slots are reached at random, one per insert
// and per read, and with 4 KiB pages nearly every one of those also misses
// the TLB.
struct NodeHashSlotWords {
  void operator()(std::atomic<std::uint64_t>* words) const;
  std::size_t mapped_bytes = 0;  // 0: taken from the heap
};

class NodeHashIndex {
 public:
  // The tag is this many bits of the key's hash; arrays of at most 2^n
  // slots are refilled from the tags alone when the index grows, larger ones
  // hash each key again. A test lowers n to reach that path with few keys.
  static constexpr int kTagBits = 19;
  explicit NodeHashIndex(int placed_by_tag_bits = kTagBits)
      : placed_by_tag_bits_(placed_by_tag_bits < kTagBits ? placed_by_tag_bits : kTagBits) {}
  NodeHashIndex(const NodeHashIndex&) = delete;
  NodeHashIndex& operator=(const NodeHashIndex&) = delete;

  // Readers. False once the index gave up (see above): `find` then answers
  // nothing and the caller must search the skiplist.
  bool usable() const { return usable_.load(std::memory_order_acquire); }
  // The first node of the key whose physical part is `physical` (hash by
  // memory_key_hash), or nullptr when the table holds none.
  const SkiplistNode* find(std::uint64_t hash, BytesView physical) const;

  // Writer only. `node` was just linked; its key is an internal key (at
  // least 8 bytes: physical part, then the version suffix). It becomes its
  // key's entry when it sorts before the one there.
  // With `sole_version`, the caller knows the table holds no other version
  // of the node's physical key (its neighbours in the skiplist belong to
  // other keys): the entry goes to the first free slot of its probe run
  // without loading the nodes of slots whose tags merely agree.
  void note_inserted(std::uint64_t hash, const SkiplistNode* node, bool sole_version = false);
  // Writer only, a hint: starts loading the slot a key of `hash` probes
  // first, so that the note_inserted which follows (after the skiplist
  // search, or for a group of keys one after another) finds it in the cache
  // instead of waiting on a miss per key. Changes nothing.
  void prefetch_for_insert(std::uint64_t hash) const;
  // Writer only. `node` was unlinked; `successor` is the node after it at
  // level 0 when unlinking (nullptr at the end). Where `node` was its key's
  // entry, the successor takes its place if it holds the same physical key.
  void note_removed(std::uint64_t hash, const SkiplistNode* node, const SkiplistNode* successor);

  // Bytes the slot arrays hold (the current one and those kept for readers).
  std::size_t byte_size() const { return bytes_; }

 private:
  struct Slots {
    int bits = 0;  // 2^bits slots
    std::unique_ptr<std::atomic<std::uint64_t>[], NodeHashSlotWords> words;
  };
  static std::unique_ptr<std::atomic<std::uint64_t>[], NodeHashSlotWords> new_slot_words(int bits);
  // An array of 2^bits slots ready for `node`'s entry (grown if needed);
  // nullptr once the index gave up.
  Slots* slots_for_insert();
  void grow();
  void give_up();
  // Whether an array of 2^bits slots is tagged with the hash's top bits
  // (and filled from the tags alone when it grows into being).
  bool placed_by_tag(int bits) const;
  // The tag a key of `hash` has in an array of 2^bits slots.
  std::uint64_t tag_for(std::uint64_t hash, int bits) const;

  const int placed_by_tag_bits_;
  std::atomic<const Slots*> slots_{nullptr};
  std::atomic<bool> usable_{true};
  // Writer-only state.
  std::vector<std::unique_ptr<Slots>> arrays_;  // every array made, the current one last
  std::size_t used_ = 0;                        // slots holding a node or a marker
  std::size_t markers_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace velmor::storage
