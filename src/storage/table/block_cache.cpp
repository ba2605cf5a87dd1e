/*
 * Keeps table blocks in memory, split into shards that each have a mutex, a byte capacity and a
 * least-recently-used order. A key is hashed twice: shard_for picks the shard, and key_hash
 * locates the entry in that shard's open-addressing index. Entries live in a slab of slots
 * addressed by number, and a slot's links serve either the recency list or the free list. An
 * insert looks for the key first, then may evict from the old end until the charge fits; eviction
 * and invalidation both go through remove. Once the cache is built, its methods read or change a
 * shard's contents only under that shard's mutex.
 */
#include "storage/table/block_cache.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "core/saturating.h"
#include "storage/base/byte_io.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/table/frame_buffer_pool.h"
#include "core/hash_mix.h"
#include "core/panic.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

// b must lie between 1 and 63: a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// The bytes the shard choice hashes: the table id with its length, the
// kind, the frame's place and length, and the block index when there is
// one, all little-endian. `out` holds at least the id and kHashInputFields.
constexpr std::size_t kHashInputFields = 8 + 8 + 8 + 4 + 8 + 4;
constexpr std::size_t kLongestTableCacheId = 512;  // as table readers check at open

// Returns the number of bytes written. The length before the id and the 1 or 0 before the block
// index keep different keys from producing the same bytes. A 16-byte id gives 56 bytes with a
// block index and 52 without.
std::size_t key_hash_input(const TableBlockCacheKey& key, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  auto put = [&](std::uint64_t v, std::size_t width) {
    store_le(out.data() + at, v, width);
    at += width;
  };
  put(key.table_cache_id.size(), 8);
  std::copy(key.table_cache_id.begin(), key.table_cache_id.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  at += key.table_cache_id.size();
  put(static_cast<std::uint64_t>(key.entry_kind), 8);
  put(key.frame_offset, 8);
  put(key.frame_len, 4);
  if (key.data_block_index) {
    put(1, 8);
    put(*key.data_block_index, 4);
  } else {
    put(0, 8);
  }
  return at;
}

void count_one(std::uint64_t& counter) { counter = saturating_add(counter, 1); }

}  // namespace

// Runs one round per 8-byte word and three at the end. Nothing here is seeded at run time, so
// equal bytes hash alike in every process.
std::uint64_t siphash13_zero_key(BytesView bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ull;
  std::uint64_t v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull;
  std::uint64_t v3 = 0x7465646279746573ull;
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = get_u64_le(bytes.data() + i);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word holds the low byte of the length on top and the up to seven leftover bytes below
  // it. For 10 bytes, the loop takes the first 8, and this word carries bytes 8 and 9 plus the
  // length 10.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < n % 8; ++i) last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// The index places entries by the hash's low bits, and frame offsets of one
// table differ mostly in their high bits: the last steps mix every bit into
// every other.
std::uint64_t TableBlockCache::key_hash(const TableBlockCacheKey& key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : key.table_cache_id) h = (h ^ b) * 0x100000001b3ull;
  h ^= key.frame_offset * 0x9E3779B97F4A7C15ull;
  h ^= (std::uint64_t{key.frame_len} << 8) | static_cast<std::uint64_t>(key.entry_kind);
  // Adding 1 keeps block index 0 distinct from a key without an index. Hash collisions cost only
  // time, because find compares the full keys as well.
  if (key.data_block_index) h ^= (std::uint64_t{*key.data_block_index} + 1) << 40;
  return mix64(h);
}

// Linear probing from the hash's home position. The table size is a power of two, so the mask
// replaces a modulo, and insert keeps at least half the entries empty, so the loop always meets a
// gap and ends.
std::uint32_t TableBlockCache::SlotIndex::find(std::uint64_t hash, const TableBlockCacheKey& key,
                                               const std::vector<Slot>& slots) const {
  if (entries_.empty()) return kNone;
  const std::size_t mask = entries_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& e = entries_[i];
    if (e.slot == kNone) return kNone;
    // The stored hash is compared first, which spares most visits to the slab.
    if (e.hash == hash && *slots[e.slot].key == key) return e.slot;
  }
}

void TableBlockCache::SlotIndex::insert(std::uint64_t hash, std::uint32_t slot) {
  // Grows before more than half would be used: with 64 entries, the 33rd insert doubles the table
  // to 128. A key already present is not detected, so the caller must have searched for it first.
  if (2 * (size_ + 1) > entries_.size()) grow();
  const std::size_t mask = entries_.size() - 1;
  std::size_t i = hash & mask;
  while (entries_[i].slot != kNone) i = (i + 1) & mask;
  entries_[i] = Entry{hash, slot};
  ++size_;
}

// Removes the entry and moves later entries of the same run back into the
// gap wherever their home position allows, so no search stops early at it.
void TableBlockCache::SlotIndex::erase(std::uint64_t hash, std::uint32_t slot) {
  if (entries_.empty()) return;
  const std::size_t mask = entries_.size() - 1;
  // The entry is matched by slot number, so the hash must be the one it was inserted with; another
  // hash could start the probe in the wrong run.
  std::size_t gap = hash & mask;
  while (entries_[gap].slot != slot) {
    if (entries_[gap].slot == kNone) velmor::panic("block cache index lost an entry");
    gap = (gap + 1) & mask;
  }
  for (std::size_t j = (gap + 1) & mask; entries_[j].slot != kNone; j = (j + 1) & mask) {
    // With the gap at 5, an entry at 7 whose home is 6 must stay, since a search starting at 6
    // would never look at 5. With home 5 or 4 it moves. The second form covers runs that wrap:
    // with gap 62 and j 1, home 63 stays and home 62 moves.
    const std::size_t home = entries_[j].hash & mask;
    // The entry may fill the gap unless its home lies after the gap, up to it.
    const bool home_after_gap = gap <= j ? (home > gap && home <= j) : (home > gap || home <= j);
    if (home_after_gap) continue;
    entries_[gap] = entries_[j];
    gap = j;
  }
  // Only the last gap is cleared; earlier ones were filled by moved entries.
  entries_[gap] = Entry{};
  --size_;
}

void TableBlockCache::SlotIndex::grow() {
  std::vector<Entry> old = std::move(entries_);
  // Starting at 64 and doubling keeps the size a power of two, as the masks require.
  entries_.assign(old.empty() ? 64 : 2 * old.size(), Entry{});
  const std::size_t mask = entries_.size() - 1;
  for (const Entry& e : old) {
    if (e.slot == kNone) continue;
    std::size_t i = e.hash & mask;
    while (entries_[i].slot != kNone) i = (i + 1) & mask;
    // Placed by its stored hash, so rehashing needs no access to the keys. The number of entries
    // stays the same.
    entries_[i] = e;
  }
}

TableBlockCache::TableBlockCache(const std::vector<std::uint64_t>& shard_capacities) {
  // shard_for takes a remainder by the shard count, which must not be zero.
  if (shard_capacities.empty()) velmor::panic("table block cache always has at least one shard");
  for (std::uint64_t capacity : shard_capacities) {
    auto shard = std::make_unique<Shard>();
    shard->capacity_bytes = capacity;
    shard->stats.capacity_bytes = capacity;
    shards_.push_back(std::move(shard));
  }
}

TableBlockCache::~TableBlockCache() {
  // The shards go first, so the values they hold are dropped before the frame buffers are
  // released.
  shards_.clear();
  release_frame_buffers();
}

// Needs no lock, as it reads only the key and the number of shards. A lone shard skips the
// hashing.
std::size_t TableBlockCache::shard_for(const TableBlockCacheKey& key) const {
  if (shards_.size() == 1) return 0;
  std::array<std::uint8_t, kLongestTableCacheId + kHashInputFields> input;
  // Used only for ids too long for the stack buffer, which saves an allocation in the usual case.
  Bytes longer;
  std::span<std::uint8_t> out(input);
  if (key.table_cache_id.size() > kLongestTableCacheId) {
    longer.resize(key.table_cache_id.size() + kHashInputFields);
    out = std::span<std::uint8_t>(longer);
  }
  const std::size_t length = key_hash_input(key, out);
  return static_cast<std::size_t>(siphash13_zero_key(BytesView(out.data(), length)) % shards_.size());
}

// The slot must be on the recency list. A missing neighbour means it was the head or tail, so that
// end moves instead.
void TableBlockCache::unlink(Shard& s, std::uint32_t slot) {
  Slot& e = s.slots[slot];
  if (e.prev != kNone) {
    s.slots[e.prev].next = e.next;
  } else {
    s.lru_head = e.next;
  }
  if (e.next != kNone) {
    s.slots[e.next].prev = e.prev;
  } else {
    s.lru_tail = e.prev;
  }
  e.prev = kNone;
  e.next = kNone;
}

// The tail is the most recently used end, and eviction starts at the head. The slot must be
// unlinked beforehand.
void TableBlockCache::link_tail(Shard& s, std::uint32_t slot) {
  Slot& e = s.slots[slot];
  e.prev = s.lru_tail;
  e.next = kNone;
  if (s.lru_tail != kNone) {
    s.slots[s.lru_tail].next = slot;
  } else {
    s.lru_head = slot;
  }
  s.lru_tail = slot;
}

void TableBlockCache::refresh_stats(Shard& s) {
  s.stats.entries = s.index.size();
  s.stats.charged_bytes = s.charged_bytes;
  s.stats.capacity_bytes = s.capacity_bytes;
}

void TableBlockCache::store(Shard& s, std::uint64_t hash, TableBlockCacheKey key, BlockCacheValue value,
                            std::uint64_t charge) {
  // Freed slots are reused before the slab grows. The free list runs through next, so the new free
  // head is read before next is reset below.
  std::uint32_t slot = s.free_head;
  if (slot != kNone) {
    s.free_head = s.slots[slot].next;
  } else {
    // kNone marks the absence of a slot, so it must never become a real slot number.
    if (s.slots.size() >= kNone) velmor::panic("block cache slab fits in u32");
    slot = static_cast<std::uint32_t>(s.slots.size());
    s.slots.emplace_back();
  }
  // Taken only after the slab may have grown, because growing can move the slots and leave an
  // older reference dangling.
  Slot& e = s.slots[slot];
  e.hash = hash;
  e.key = std::move(key);
  e.value = std::move(value);
  e.charge = charge;
  e.prev = kNone;
  e.next = kNone;
  s.charged_bytes = saturating_add(s.charged_bytes, charge);
  s.index.insert(hash, slot);
  link_tail(s, slot);
  count_one(s.stats.inserted);
  refresh_stats(s);
}

void TableBlockCache::remove(Shard& s, std::uint32_t slot) {
  // Must come before next is reused for the free list, or the recency list would lose its
  // neighbours. Callers refresh the stats themselves.
  unlink(s, slot);
  Slot& e = s.slots[slot];
  if (!e.key) velmor::panic("occupied slot has an entry");
  s.charged_bytes = s.charged_bytes >= e.charge ? s.charged_bytes - e.charge : 0;
  s.index.erase(e.hash, slot);
  e.key.reset();
  // Drops the cache's own value only; a value that lookup already returned stays with its caller.
  e.value.reset();
  e.charge = 0;
  e.next = s.free_head;
  s.free_head = slot;
}

BlockCacheValue TableBlockCache::lookup(const TableBlockCacheKey& key, bool counted) {
  Shard& s = *shards_[shard_for(key)];
  // Hashed before locking, to keep the time under the mutex short.
  const std::uint64_t hash = key_hash(key);
  std::lock_guard lock(s.mutex);
  const std::uint32_t slot = s.index.find(hash, key, s.slots);
  if (slot == kNone) {
    if (counted) count_one(s.stats.lookup_misses);
    return nullptr;
  }
  // A hit becomes the most recently used entry even when it is not counted.
  unlink(s, slot);
  link_tail(s, slot);
  if (counted) count_one(s.stats.lookup_hits);
  return s.slots[slot].value;
}

BlockCacheValue TableBlockCache::get(const TableBlockCacheKey& key) { return lookup(key, true); }
BlockCacheValue TableBlockCache::get_uncounted(const TableBlockCacheKey& key) { return lookup(key, false); }

// Leaves both the counters and the recency order as they were, unlike lookup.
bool TableBlockCache::contains(const TableBlockCacheKey& key) {
  Shard& s = *shards_[shard_for(key)];
  const std::uint64_t hash = key_hash(key);
  std::lock_guard lock(s.mutex);
  return s.index.find(hash, key, s.slots) != kNone;
}

std::expected<CacheInsertOutcome, TableRuntimeError> TableBlockCache::insert(TableBlockCacheKey key,
                                                                             BlockCacheValue value,
                                                                             std::uint64_t charge, bool may_evict) {
  // A free entry would escape the byte limit, so zero is refused before any shard is touched.
  if (charge == 0) return std::unexpected(TableRuntimeError::InvalidRange{"cache_charge"});
  Shard& s = *shards_[shard_for(key)];
  const std::uint64_t hash = key_hash(key);
  std::lock_guard lock(s.mutex);
  if (!s.enabled) {
    count_one(s.stats.disabled);
    return CacheInsertOutcome{CacheInsertKind::Disabled, std::move(value)};
  }
  // The value already cached wins and the offered one is discarded, along with its charge. Callers
  // should go on with the value in the outcome.
  if (const std::uint32_t present = s.index.find(hash, key, s.slots); present != kNone) {
    unlink(s, present);
    link_tail(s, present);
    count_one(s.stats.present);
    return CacheInsertOutcome{CacheInsertKind::Present, s.slots[present].value};
  }
  // Checked before evicting, so an entry that could never fit does not empty the shard first.
  if (charge > s.capacity_bytes) {
    count_one(s.stats.too_large);
    return CacheInsertOutcome{CacheInsertKind::TooLarge, std::move(value)};
  }
  if (!may_evict) {
    if (saturating_add(s.charged_bytes, charge) > s.capacity_bytes) {
      count_one(s.stats.no_room);
      return CacheInsertOutcome{CacheInsertKind::NoRoom, std::move(value)};
    }
  } else {
    // With capacity 100 and entries of 40, 30 and 20 from oldest to newest, inserting 35 would
    // make 125. Evicting the 40 leaves 50, and 85 fits.
    while (saturating_add(s.charged_bytes, charge) > s.capacity_bytes && s.lru_head != kNone) {
      remove(s, s.lru_head);
      count_one(s.stats.evicted);
      refresh_stats(s);
    }
    if (saturating_add(s.charged_bytes, charge) > s.capacity_bytes) {
      count_one(s.stats.too_large);
      return CacheInsertOutcome{CacheInsertKind::TooLarge, std::move(value)};
    }
  }
  // Copied before store takes the original, so the outcome carries the value too.
  BlockCacheValue kept = value;
  store(s, hash, std::move(key), std::move(value), charge);
  return CacheInsertOutcome{CacheInsertKind::Inserted, std::move(kept)};
}

std::expected<CacheInsertOutcome, TableRuntimeError> TableBlockCache::get_or_insert(TableBlockCacheKey key,
                                                                                    BlockCacheValue value,
                                                                                    std::uint64_t charge) {
  return insert(std::move(key), std::move(value), charge, true);
}

std::expected<CacheInsertOutcome, TableRuntimeError> TableBlockCache::insert_if_room(TableBlockCacheKey key,
                                                                                     BlockCacheValue value,
                                                                                     std::uint64_t charge) {
  return insert(std::move(key), std::move(value), charge, false);
}

bool TableBlockCache::has_room(const TableBlockCacheKey& key, std::uint64_t charge) const {
  const Shard& s = *shards_[shard_for(key)];
  std::lock_guard lock(s.mutex);
  // Only a hint: the lock is gone when the caller reads the answer, and a key already present is
  // not considered. insert_if_room checks again under the lock.
  return s.enabled && saturating_add(s.charged_bytes, charge) <= s.capacity_bytes;
}

std::uint64_t TableBlockCache::invalidate_table(BytesView table_cache_id) {
  return invalidate_tables(std::span<const BytesView>(&table_cache_id, 1));
}

std::uint64_t TableBlockCache::invalidate_tables(std::span<const BytesView> table_cache_ids) {
  const auto text_of = [](BytesView id) {
    return std::string_view(reinterpret_cast<const char*>(id.data()), id.size());
  };
  std::vector<std::string_view> ids;
  ids.reserve(table_cache_ids.size());
  for (BytesView id : table_cache_ids) ids.push_back(text_of(id));
  // Sorted for the binary search below, and without duplicates so a table named twice counts once.
  // The views point into the caller's bytes.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return 0;
  std::vector<bool> hit(ids.size(), false);
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shards_.size());
  // All shards are locked together, so no other thread finds a table gone from one shard and still
  // present in another. The other methods hold one shard lock at a time, so this cannot deadlock
  // with them.
  for (auto& s : shards_) locks.emplace_back(s->mutex);
  std::uint64_t total = 0;
  for (auto& sp : shards_) {
    Shard& s = *sp;
    std::vector<std::uint32_t> doomed;
    for (std::uint32_t slot = 0; slot < s.slots.size(); ++slot) {
      const auto& key = s.slots[slot].key;
      // Free slots stay in the slab without a key.
      if (!key) continue;
      auto found = std::lower_bound(ids.begin(), ids.end(), text_of(key->table_cache_id));
      if (found == ids.end() || *found != text_of(key->table_cache_id)) continue;
      hit[static_cast<std::size_t>(found - ids.begin())] = true;
      doomed.push_back(slot);
    }
    for (std::uint32_t slot : doomed) remove(s, slot);
    refresh_stats(s);
    total = saturating_add(total, doomed.size());
  }
  // Counts tables that had blocks, while the return value counts blocks. One table with five
  // blocks over three shards returns 5 and adds 1 to the first shard's counter.
  const auto tables = static_cast<std::size_t>(std::count(hit.begin(), hit.end(), true));
  for (std::size_t i = 0; i < tables; ++i) count_one(shards_[0]->stats.invalidated);
  if (tables != 0) refresh_stats(*shards_[0]);
  return total;
}

std::uint64_t TableBlockCache::retain_table_blocks(const std::set<Bytes>& live) {
  std::uint64_t total = 0;
  // One shard is locked at a time, so a block inserted into a shard already passed survives the
  // call.
  for (auto& sp : shards_) {
    Shard& s = *sp;
    std::lock_guard lock(s.mutex);
    std::vector<std::uint32_t> doomed;
    for (std::uint32_t slot = 0; slot < s.slots.size(); ++slot) {
      const auto& key = s.slots[slot].key;
      // An empty live set drops every block.
      if (key && (live.empty() || !live.contains(key->table_cache_id))) doomed.push_back(slot);
    }
    for (std::uint32_t slot : doomed) remove(s, slot);
    if (!doomed.empty()) {
      // Counts blocks on their own shard, whereas invalidate_tables counts tables on the first.
      s.stats.invalidated = saturating_add(s.stats.invalidated, doomed.size());
      refresh_stats(s);
    }
    total = saturating_add(total, doomed.size());
  }
  return total;
}

std::uint64_t TableBlockCache::charged_bytes() const {
  std::uint64_t total = 0;
  for (const auto& s : shards_) {
    // Shards are read one after another, so under concurrent use the sum may match no single
    // moment.
    std::lock_guard lock(s->mutex);
    total = saturating_add(total, s->charged_bytes);
  }
  return total;
}

BlockCacheShardStats TableBlockCache::shard_stats(std::size_t shard) const {
  // An index out of range throws here instead of reading past the shards.
  const Shard& s = *shards_.at(shard);
  std::lock_guard lock(s.mutex);
  BlockCacheShardStats out = s.stats;
  out.entries = s.index.size();
  out.charged_bytes = s.charged_bytes;
  return out;
}

// The number names the entry only until it is removed; the slot may then be reused for another
// key. Recency is unchanged.
std::optional<std::uint32_t> TableBlockCache::slot_of(const TableBlockCacheKey& key) const {
  const Shard& s = *shards_[shard_for(key)];
  const std::uint64_t hash = key_hash(key);
  std::lock_guard lock(s.mutex);
  const std::uint32_t slot = s.index.find(hash, key, s.slots);
  if (slot == kNone) return std::nullopt;
  return slot;
}

bool TableBlockCache::shard_enabled(std::size_t shard) const {
  const Shard& s = *shards_.at(shard);
  std::lock_guard lock(s.mutex);
  return s.enabled;
}

SharedBlockCache new_table_block_cache(std::uint64_t capacity_bytes, std::optional<std::uint64_t> parallelism) {
  auto shards = parallelism ? block_cache_shards(capacity_bytes, parallelism) : block_cache_shards(capacity_bytes);
  // Without a shard layout there is no cache, so callers must be ready for null.
  if (!shards) return nullptr;
  return std::make_shared<TableBlockCache>(*shards);
}

}  // namespace velmor::storage
