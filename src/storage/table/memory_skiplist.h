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

#include <atomic>
#include <cstdint>
#include <cstring>

#include "storage/format/bytes.h"
#include "storage/table/memory_arena.h"

namespace velmor::storage {

// The row fields kept beside a node's key and value.
struct MemoryRowFields {
  std::uint64_t sequence = 0;   // insertion order within the table
  std::uint64_t timestamp = 0;
  std::uint64_t expiry = 0;
  bool tombstone = false;
};

class SkiplistNode {
 public:
  const MemoryRowFields& fields() const { return fields_; }
  BytesView key() const { return BytesView(payload(), key_size_); }
  BytesView value() const { return BytesView(payload() + key_size_, value_size_); }
  int height() const { return height_; }

  SkiplistNode* next(int level) const { return links()[level].load(std::memory_order_acquire); }

 private:
  friend class MemorySkiplist;
  using Link = std::atomic<SkiplistNode*>;

  std::atomic<SkiplistNode*>* links() const {
    return reinterpret_cast<Link*>(const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(this)) +
                                   sizeof(SkiplistNode));
  }
  const std::uint8_t* payload() const { return reinterpret_cast<const std::uint8_t*>(links() + height_); }
  void set_next(int level, SkiplistNode* node) { links()[level].store(node, std::memory_order_release); }
  SkiplistNode* next_relaxed(int level) const { return links()[level].load(std::memory_order_relaxed); }
  void set_next_relaxed(int level, SkiplistNode* node) { links()[level].store(node, std::memory_order_relaxed); }

  MemoryRowFields fields_;
  std::uint32_t key_size_ = 0;
  std::uint32_t value_size_ = 0;
  std::uint8_t height_ = 0;
};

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

  // Readers (lock-free). nullptr stands for "past the end".
  const SkiplistNode* first() const { return head_->next(0); }
  // The first node whose key is not below `key`.
  const SkiplistNode* seek(BytesView key) const;
  const SkiplistNode* find(BytesView key) const;
  const SkiplistNode* last() const;

 private:
  SkiplistNode* new_node(BytesView key, BytesView value, const MemoryRowFields& fields, int height);
  SkiplistNode* find_greater_or_equal(BytesView key, SkiplistNode** previous) const;
  int random_height();
  int current_height() const { return height_.load(std::memory_order_relaxed); }

  MemoryArena& arena_;
  SkiplistNode* head_;
  std::atomic<int> height_{1};
  std::uint32_t random_state_ = 0x9e3779b9u;
};

}  // namespace velmor::storage
