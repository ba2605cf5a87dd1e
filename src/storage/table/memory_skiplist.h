#pragma once
// MemorySkiplist: the ordered structure of an in-memory table. Keys
// (InternalKey bytes) and values are stored inline in the table's arena, one
// node per row, ordered by raw byte comparison of the keys.
//
// Threading contract:
// - One writer at a time (insert, remove): the caller serialises them (the
//   runtime mutex for a branch's active table).
// - Any number of readers at once, with no lock, concurrently with the
//   writer. A node is filled completely before it is published with a
//   release store into its predecessors' links; readers follow links with
//   acquire loads, so a node they reach is always whole. Nodes are never
//   changed after publication and never freed before the arena goes.
// - remove unlinks a node but leaves its own links in place, so a reader
//   standing on it still walks on to the right successor.
// - The writer keeps the path of its last insert (the finger): writer-only
//   state that readers never touch. A key above the last one inserted starts
//   its search from that path, so a batch in ascending key order costs O(1)
//   expected per insert instead of a search from the head.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "storage/base/bytes.h"
#include "storage/table/memory_arena.h"

namespace velmor::storage {

// The row fields kept beside a node's key and value.
struct MemoryRowFields {
  std::uint64_t sequence = 0;   // insertion order within the table
  std::uint64_t timestamp = 0;
  std::uint64_t expiry = 0;
  bool tombstone = false;
};

// A node is addressed at its level-0 link; the links of the levels above lie
// below that address, one word each (level i at 8 * i bytes below). After the
// level-0 link come the key and value sizes and then the key, so every node
// keeps its key at the same offset whatever its height, and a search loads a
// node's link and key from adjacent cache lines with no load waiting on
// another to learn where the key is. The fields a search never reads follow
// the key: sequence, timestamp, height, flags, the expiry (only when it is
// not 0; most rows have none, so a flag says whether it is there) and the
// value. They are read unaligned.
class SkiplistNode {
 public:
  MemoryRowFields fields() const { return MemoryRowFields{sequence(), timestamp(), expiry(), tombstone()}; }
  std::uint64_t sequence() const { return load_word(tail() + kSequenceAt); }
  std::uint64_t timestamp() const { return load_word(tail() + kTimestampAt); }
  bool tombstone() const { return (flags() & kTombstone) != 0; }
  std::uint64_t expiry() const { return (flags() & kHasExpiry) == 0 ? 0 : load_word(tail() + kTailBytes); }
  BytesView key() const { return BytesView(key_data(), key_size_); }
  BytesView value() const {
    return BytesView(tail() + kTailBytes + ((flags() & kHasExpiry) != 0 ? 8 : 0), value_size_);
  }
  int height() const { return tail()[kHeightAt]; }

  SkiplistNode* next(int level) const { return link(level)->load(std::memory_order_acquire); }

 private:
  friend class MemorySkiplist;
  using Link = std::atomic<SkiplistNode*>;

  static constexpr std::uint8_t kTombstone = 1;
  static constexpr std::uint8_t kHasExpiry = 2;
  static constexpr std::size_t kSequenceAt = 0;
  static constexpr std::size_t kTimestampAt = 8;
  static constexpr std::size_t kHeightAt = 16;
  static constexpr std::size_t kFlagsAt = 17;
  static constexpr std::size_t kTailBytes = 18;

  static std::uint64_t load_word(const std::uint8_t* at) {
    std::uint64_t out;
    std::memcpy(&out, at, sizeof out);
    return out;
  }
  // The link of `level`, constructed in place below this node when it was
  // made (level 0 is the member itself).
  Link* link(int level) const {
    auto* base = reinterpret_cast<std::uint8_t*>(const_cast<Link*>(&next0_));
    return std::launder(reinterpret_cast<Link*>(base - sizeof(Link) * static_cast<std::size_t>(level)));
  }
  const std::uint8_t* key_data() const { return reinterpret_cast<const std::uint8_t*>(this) + sizeof(SkiplistNode); }
  const std::uint8_t* tail() const { return key_data() + key_size_; }
  std::uint8_t flags() const { return tail()[kFlagsAt]; }
  void set_next(int level, SkiplistNode* node) { link(level)->store(node, std::memory_order_release); }
  SkiplistNode* next_relaxed(int level) const { return link(level)->load(std::memory_order_relaxed); }
  void set_next_relaxed(int level, SkiplistNode* node) { link(level)->store(node, std::memory_order_relaxed); }

  Link next0_{nullptr};
  std::uint32_t key_size_ = 0;
  std::uint32_t value_size_ = 0;
};
static_assert(sizeof(SkiplistNode) == 16, "a node's key starts 16 bytes past its address");

class MemorySkiplist {
 public:
  static constexpr int kMaxHeight = 12;

  explicit MemorySkiplist(MemoryArena& arena);
  MemorySkiplist(const MemorySkiplist&) = delete;
  MemorySkiplist& operator=(const MemorySkiplist&) = delete;

  struct Insertion {
    const SkiplistNode* node = nullptr;  // the new node, or the one already holding the key
    bool inserted = false;
  };
  // Writer only. A key already present is left as it is (inserted = false).
  Insertion insert(BytesView key, BytesView value, const MemoryRowFields& fields);
  // Writer only. Unlinks the node of `key`; false when there is none.
  bool remove(BytesView key);

  // Writer only: a group of inserts whose searches run together. Each search
  // from the head costs a cache miss per step once the list outgrows the
  // caches; searching a group's keys side by side, one step of each in
  // turn with the next node of each fetched ahead, lets those misses
  // overlap. `plan` finds where every key goes in the list as it stands;
  // `insert_planned` then inserts them one by one in any order, each
  // walking on past nodes inserted since its search (few, and just
  // touched), so the result is exactly that of plain inserts.
  static constexpr std::size_t kGroupSize = 16;
  static constexpr std::size_t kPlanFromNodes = 32768;
  struct Plan {
    SkiplistNode* previous[kMaxHeight];
    int height = 0;  // levels searched: the list's height at planning
  };
  void plan(std::span<const BytesView> keys, std::span<Plan> plans);
  Insertion insert_planned(const Plan& plan, BytesView key, BytesView value, const MemoryRowFields& fields);

  // Readers (lock-free). nullptr stands for "past the end".
  const SkiplistNode* first() const { return head_->next(0); }
  // The first node whose key is not below `key`.
  const SkiplistNode* seek(BytesView key) const;
  const SkiplistNode* find(BytesView key) const;
  const SkiplistNode* last() const;

 private:
  SkiplistNode* new_node(BytesView key, BytesView value, const MemoryRowFields& fields, int height);
  SkiplistNode* find_greater_or_equal(BytesView key, SkiplistNode** previous) const;
  // Links a new node for `key` after `previous` (one per level of the list).
  Insertion link_new_node(SkiplistNode** previous, BytesView key, BytesView value, const MemoryRowFields& fields);
  // Writer only. The first node not below `key` with its predecessors, found
  // from the finger when it lies below the key; nullptr in `found` means past
  // the end. False when the finger cannot serve the key (the caller searches
  // from the head).
  bool find_from_finger(BytesView key, SkiplistNode** previous, SkiplistNode*& found) const;
  int random_height();
  int current_height() const { return height_.load(std::memory_order_relaxed); }

  MemoryArena& arena_;
  SkiplistNode* head_;
  std::atomic<int> height_{1};
  std::uint32_t random_state_ = 0x9e3779b9u;
  // The finger: at every level, the node after which the last insert was
  // linked there (or would have been), all below the last inserted key.
  // Valid only while finger_valid_; a remove clears it, since it may unlink
  // a node the finger stands on.
  SkiplistNode* finger_[kMaxHeight];
  bool finger_valid_ = false;
  // The most levels any node linked since the last plan reached.
  int linked_since_plan_ = 0;
  std::size_t nodes_ = 0;  // linked now
};

}  // namespace velmor::storage
