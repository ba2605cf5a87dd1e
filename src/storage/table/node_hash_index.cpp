#include "storage/table/node_hash_index.h"

#include <sys/mman.h>

#include <new>

#include "storage/base/page_mapped_allocator.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/table/memory_key_filter.h"

namespace velmor::storage {

namespace {

constexpr int kAddressBits = 64 - NodeHashIndex::kTagBits;  // a node address shifted right by 3
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kAddressBits) - 1;
constexpr std::uint64_t kMarker = 1;  // the address part of a removed key's slot (no node lives at 8)
constexpr int kMinBits = 6;
// Arrays of this many bytes or more are mapped in huge pages.
constexpr std::size_t kMappedFrom = kHugePageBytes;

constexpr std::uint64_t kLowTagMask = (std::uint64_t{1} << NodeHashIndex::kTagBits) - 1;

std::uint64_t slot_tag(std::uint64_t word) { return word >> kAddressBits; }
std::uint64_t slot_address(std::uint64_t word) { return word & kAddressMask; }
const SkiplistNode* slot_node(std::uint64_t word) {
  return reinterpret_cast<const SkiplistNode*>(static_cast<std::uintptr_t>(slot_address(word) << 3));
}
bool fits(const SkiplistNode* node) {
  const auto address = reinterpret_cast<std::uintptr_t>(node);
  return address % 8 == 0 && (address >> (kAddressBits + 3)) == 0;
}
std::uint64_t slot_word_tagged(std::uint64_t tag, const SkiplistNode* node) {
  return (tag << kAddressBits) | (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node)) >> 3);
}
BytesView physical_of(const SkiplistNode* node) { return internal_key_physical_part(node->key()); }

// Where a probe for `hash` starts in an array of 2^bits slots: the top bits
// of the hash, so that while the array has no more slots than the tag has
// bits, the tag alone places an entry.
std::size_t home_of(std::uint64_t hash, int bits) { return static_cast<std::size_t>(hash >> (64 - bits)); }

}  // namespace

// An array of at most 2^kTagBits slots is tagged with the hash's top bits,
// from which growth places entries without touching a node. A larger one
// is placed by the hash's top `bits` bits already, which the entries of one
// probe run mostly share, so a tag of those bits would match nearly every
// neighbour, each false match costing a load of that entry's key (a cache
// miss); its tag is the hash's low bits, which the position says nothing
// about, and growth into it hashes each key again. (Tagging smaller arrays
// by low bits too was measured: the key loads of the extra re-hashing cost
// a bulk load more than the false matches they save.)
bool NodeHashIndex::placed_by_tag(int bits) const { return bits <= placed_by_tag_bits_; }

std::uint64_t NodeHashIndex::tag_for(std::uint64_t hash, int bits) const {
  return placed_by_tag(bits) ? hash >> kAddressBits : hash & kLowTagMask;
}

const SkiplistNode* NodeHashIndex::find(std::uint64_t hash, BytesView physical) const {
  const Slots* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) return nullptr;
  const std::size_t mask = (std::size_t{1} << slots->bits) - 1;
  const std::uint64_t tag = tag_for(hash, slots->bits);
  for (std::size_t at = home_of(hash, slots->bits);; at = (at + 1) & mask) {
    const std::uint64_t word = slots->words[at].load(std::memory_order_acquire);
    if (word == 0) return nullptr;
    if (slot_tag(word) != tag || slot_address(word) == kMarker) continue;
    const SkiplistNode* node = slot_node(word);
    if (bytes_equal(physical_of(node), physical)) return node;
  }
}

void NodeHashSlotWords::operator()(std::atomic<std::uint64_t>* words) const {
  if (mapped_bytes == 0) {
    delete[] words;
  } else {
    munmap(words, mapped_bytes);
  }
}

std::unique_ptr<std::atomic<std::uint64_t>[], NodeHashSlotWords> NodeHashIndex::new_slot_words(int bits) {
  const std::size_t count = std::size_t{1} << bits;
  const std::size_t bytes = count * sizeof(std::uint64_t);
  using Words = std::unique_ptr<std::atomic<std::uint64_t>[], NodeHashSlotWords>;
  if (bytes < kMappedFrom) return Words(new std::atomic<std::uint64_t>[count](), NodeHashSlotWords{0});
  void* aligned = map_huge_page_aligned(bytes);  // fresh pages read as zero
  static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  return Words(std::launder(reinterpret_cast<std::atomic<std::uint64_t>*>(aligned)), NodeHashSlotWords{bytes});
}

void NodeHashIndex::give_up() { usable_.store(false, std::memory_order_release); }

NodeHashIndex::Slots* NodeHashIndex::slots_for_insert() {
  if (!usable_.load(std::memory_order_relaxed)) return nullptr;
  // At most three slots in four used, so a probe always meets an empty one.
  if (arrays_.empty() || (used_ + 1) * 4 > (std::size_t{3} << arrays_.back()->bits)) grow();
  return arrays_.back().get();
}

void NodeHashIndex::grow() {
  const Slots* old = arrays_.empty() ? nullptr : arrays_.back().get();
  const std::size_t live = used_ - markers_;
  // Three slots in eight used: room for as many keys again before the next
  // growth, and twice the slots of a full array (not four times, which
  // would also leave the range the tags alone can place).
  int bits = kMinBits;
  while (live * 8 > (std::size_t{3} << bits)) ++bits;
  auto slots = std::make_unique<Slots>();
  slots->bits = bits;
  slots->words = new_slot_words(bits);
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  if (old != nullptr) {
    const std::size_t old_count = std::size_t{1} << old->bits;
    const bool by_tag = placed_by_tag(bits);
    // Hashing a key again loads its node, a miss at a random address: the
    // node some slots ahead is fetched while this one is placed.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < old_count; ++i) {
      if (!by_tag && i + kAhead < old_count) {
        const std::uint64_t ahead = old->words[i + kAhead].load(std::memory_order_relaxed);
        if (ahead != 0 && slot_address(ahead) != kMarker) __builtin_prefetch(slot_node(ahead));
      }
      const std::uint64_t word = old->words[i].load(std::memory_order_relaxed);
      if (word == 0 || slot_address(word) == kMarker) continue;
      const std::uint64_t hash = by_tag ? slot_tag(word) << kAddressBits : memory_key_hash(physical_of(slot_node(word)));
      std::size_t at = home_of(hash, bits);
      while (slots->words[at].load(std::memory_order_relaxed) != 0) at = (at + 1) & mask;
      slots->words[at].store(by_tag ? word : slot_word_tagged(tag_for(hash, bits), slot_node(word)),
                             std::memory_order_relaxed);
    }
  }
  bytes_ += sizeof(std::uint64_t) << bits;
  used_ = live;
  markers_ = 0;
  // Readers moving to the new array see it filled; those still in the old
  // one find it as it was, which answers the same.
  slots_.store(slots.get(), std::memory_order_release);
  arrays_.push_back(std::move(slots));
}

void NodeHashIndex::prefetch_for_insert(std::uint64_t hash) const {
  if (arrays_.empty()) return;
  const Slots& slots = *arrays_.back();
  __builtin_prefetch(&slots.words[home_of(hash, slots.bits)], 1, 3);
}

void NodeHashIndex::note_inserted(std::uint64_t hash, const SkiplistNode* node, bool sole_version) {
  if (!fits(node)) return give_up();
  Slots* slots = slots_for_insert();
  if (slots == nullptr) return;
  const std::size_t mask = (std::size_t{1} << slots->bits) - 1;
  const std::uint64_t tag = tag_for(hash, slots->bits);
  const BytesView physical = physical_of(node);
  for (std::size_t at = home_of(hash, slots->bits);; at = (at + 1) & mask) {
    const std::uint64_t word = slots->words[at].load(std::memory_order_relaxed);
    if (word == 0) {
      slots->words[at].store(slot_word_tagged(tag, node), std::memory_order_release);
      ++used_;
      return;
    }
    if (sole_version || slot_tag(word) != tag || slot_address(word) == kMarker) continue;
    const SkiplistNode* entry = slot_node(word);
    if (!bytes_equal(physical_of(entry), physical)) continue;
    // Versions sort newest first: the entry stays the key's first node.
    if (compare_bytes(node->key(), entry->key()) < 0) {
      slots->words[at].store(slot_word_tagged(tag, node), std::memory_order_release);
    }
    return;
  }
}

void NodeHashIndex::note_removed(std::uint64_t hash, const SkiplistNode* node, const SkiplistNode* successor) {
  if (!usable_.load(std::memory_order_relaxed) || arrays_.empty()) return;
  Slots* slots = arrays_.back().get();
  const std::size_t mask = (std::size_t{1} << slots->bits) - 1;
  const std::uint64_t tag = tag_for(hash, slots->bits);
  for (std::size_t at = home_of(hash, slots->bits);; at = (at + 1) & mask) {
    const std::uint64_t word = slots->words[at].load(std::memory_order_relaxed);
    if (word == 0) return;  // not its key's entry
    if (slot_tag(word) != tag || slot_node(word) != node) continue;
    const bool same_key = successor != nullptr && successor->key().size() == node->key().size() &&
                          bytes_equal(physical_of(successor), physical_of(node));
    if (same_key) {
      slots->words[at].store(slot_word_tagged(tag, successor), std::memory_order_release);
    } else {
      slots->words[at].store((tag << kAddressBits) | kMarker, std::memory_order_release);
      ++markers_;
    }
    return;
  }
}

}  // namespace velmor::storage
