/*
 * Keeps the rows of one collection in memory and ranks them against a query vector. The put paths
 * all end in put_row, which finds or takes a slot through the hash index, spreads the embedding
 * over its block, then brings the live bits and the cached filter bit sets in line with the slot.
 * A search hands best_slots a bit set of eligible slots, such as the one filter_matches returns;
 * it scores whole blocks and picks the best rows. The slot number ties the parts together: it is
 * the position in slots_, the squared norms, the bit sets and the score buffer.
 */
#include "engine/data/vector/embedding_store.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "core/json/reader.h"
#include "engine/data/vector/huge_page_advice.h"
#include "engine/data/vector/vector_score_rules.h"
#include "engine/data/vector/vector_service.h"

namespace velmor::engine {

namespace {

constexpr std::size_t kRows = kEmbeddingBlockRows;
constexpr std::size_t kBitsPerWord = 64;

EngineError score_dimension_error() {
  return EngineError::new_error("invalid_argument.engine.vector_dimension", "vector score dimension mismatch");
}

// Calls fn(slot) for every set bit, in slot order.
template <class Fn>
void for_each_slot(const SlotBits& bits, Fn fn) {
  for (std::size_t w = 0; w < bits.size(); ++w) {
    std::uint64_t word = bits[w];
    while (word != 0) {
      fn(static_cast<std::uint32_t>(w * kBitsPerWord + static_cast<std::size_t>(std::countr_zero(word))));
      // Clears the lowest set bit: 0b1100 calls fn for bit 2, becomes 0b1000, then calls it for
      // bit 3.
      word &= word - 1;
    }
  }
}

// A reused buffer for the scores of one search, so that a large collection
// does not fault in fresh pages on every query.
std::vector<float>& score_scratch(std::size_t size) {
  thread_local std::vector<float> scratch;
  // The buffer only grows and keeps the scores of earlier searches on this thread, so a caller may
  // read only the places it has just scored.
  if (scratch.size() < size) scratch.resize(size);
  return scratch;
}

}  // namespace

StoredMetadata StoredMetadata::of_stored_text(std::string text) {
  StoredMetadata metadata;
  metadata.text_ = std::move(text);
  return metadata;
}

// Parses on the first call and keeps the result, so rows whose metadata is never asked for cost no
// parse. That first call changes the object although the method is const. An empty text means
// there is nothing left to parse.
const std::optional<json::Value>& StoredMetadata::tree() const {
  if (!text_.empty()) {
    // Text in stored form is one object within every limit: it parses.
    auto parsed = json::parse(text_);
    if (parsed) tree_ = std::move(*parsed);
    text_.clear();
    // clear() alone would keep the capacity; this asks for the memory back as well.
    text_.shrink_to_fit();
  }
  return tree_;
}

// Folds the upper half into the lower, so that all 64 bits of the hash have a say in the 32 kept
// in a cell.
std::uint32_t EmbeddingStore::key_hash(std::string_view key) {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::optional<std::size_t> EmbeddingStore::find_cell(std::string_view key, std::uint32_t hash) const {
  // Without cells the mask below would wrap around to all ones and index an empty array.
  if (cells_.empty()) return std::nullopt;
  const std::size_t mask = cells_.size() - 1;
  // Linear probing from the home cell: hash 71 in 64 cells starts at 71 & 63 = 7. The loop ends
  // because insert_cell and reserve leave at least a quarter of the cells empty.
  for (std::size_t cell = hash & mask;; cell = (cell + 1) & mask) {
    const std::uint64_t value = cells_[cell];
    if (value == 0) return std::nullopt;
    if (static_cast<std::uint32_t>(value >> 32) == hash &&
        slots_[static_cast<std::uint32_t>(value) - 1].key == key) {
      return cell;
    }
  }
}

// The key must not be in the index yet, as no check for a duplicate is made here. With 64 cells,
// 48 keys fit; the 49th gives 49 * 4 = 196 > 192 and doubles the table first.
void EmbeddingStore::insert_cell(std::uint32_t hash, std::uint32_t index) {
  // At most three quarters full, so that probes stay short.
  if ((cell_count_ + 1) * 4 > cells_.size() * 3) rehash_cells(cells_.empty() ? 64 : cells_.size() * 2);
  const std::size_t mask = cells_.size() - 1;
  std::size_t cell = hash & mask;
  while (cells_[cell] != 0) cell = (cell + 1) & mask;
  // Hash in the upper half, slot plus one in the lower, so that slot 0 still differs from an empty
  // cell.
  cells_[cell] = (static_cast<std::uint64_t>(hash) << 32) | (static_cast<std::uint64_t>(index) + 1);
  ++cell_count_;
}

// The size must be a power of two with room for the cells in use. Their number does not change, so
// cell_count_ stays as it is.
void EmbeddingStore::rehash_cells(std::size_t size) {
  // A cell's place follows from its hash alone, so moving reads no key.
  std::vector<std::uint64_t> old = std::move(cells_);
  cells_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (const std::uint64_t value : old) {
    if (value == 0) continue;
    std::size_t cell = static_cast<std::uint32_t>(value >> 32) & mask;
    while (cells_[cell] != 0) cell = (cell + 1) & mask;
    cells_[cell] = value;
  }
}

void EmbeddingStore::erase_cell(std::size_t cell) {
  // Later cells of the run move back into the hole when their home does not
  // lie between the hole and them, so that no probe meets an empty cell
  // before its key.
  const std::size_t mask = cells_.size() - 1;
  std::size_t hole = cell;
  for (std::size_t next = (hole + 1) & mask; cells_[next] != 0; next = (next + 1) & mask) {
    const std::size_t home = static_cast<std::uint32_t>(cells_[next] >> 32) & mask;
    // The second form covers a run that wraps past the end. In 8 cells with the hole at 6 and next
    // at 0, a home of 7 stays, since its probe never crosses the hole, while a home of 6 moves
    // back.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    cells_[hole] = cells_[next];
    hole = next;
  }
  cells_[hole] = 0;
  --cell_count_;
}

std::optional<std::uint32_t> EmbeddingStore::find(std::string_view key) const {
  auto cell = find_cell(key, key_hash(key));
  if (!cell) return std::nullopt;
  return static_cast<std::uint32_t>(cells_[*cell]) - 1;
}

void EmbeddingStore::set_bit(SlotBits& bits, std::uint32_t index, bool on) const {
  const std::size_t word = index / kBitsPerWord;
  // Bit sets grow on demand, so one made before the newest slots existed can still take a bit for
  // them.
  if (bits.size() <= word) bits.resize(word + 1, 0);
  const std::uint64_t mask = std::uint64_t{1} << (index % kBitsPerWord);
  bits[word] = on ? (bits[word] | mask) : (bits[word] & ~mask);
}

void EmbeddingStore::reserve(std::size_t rows) {
  if (rows == 0) return;
  // Room for the slots past the free ones, grown at least twofold so that
  // writes reserving a little each still grow the arrays geometrically.
  const std::size_t reused = std::min(rows, free_.size());
  // Counts each row as a new key; rows that turn out to replace existing keys merely leave spare
  // room.
  const std::size_t slots = slots_.size() + (rows - reused);
  const auto grow = [](auto& values, std::size_t wanted) {
    if (wanted <= values.capacity()) return;
    values.reserve(std::max(wanted, values.capacity() * 2));
    // The advice has to follow the reserve, which may have moved the array to a new address.
    advise_huge_pages(values.data(), values.capacity() * sizeof(values[0]));
  };
  const std::size_t blocks = slots / kRows + (slots % kRows != 0 ? 1 : 0);
  grow(slots_, slots);
  grow(values_, blocks * kRows * dimension_);
  grow(squared_norms_, blocks * kRows);
  grow(live_, slots / kBitsPerWord + 1);
  // The same load rule as in insert_cell: 100 keys in an empty store need 400 <= 3 * cells, so 64
  // and 128 are passed over for 256.
  std::size_t cells = cells_.empty() ? 64 : cells_.size();
  while ((cell_count_ + rows) * 4 > cells * 3) cells *= 2;
  if (cells != cells_.size()) rehash_cells(cells);
}

// Returns the key's slot, or gives the key one: the most recently freed slot if there is any, else
// a new one at the end. A new slot is not yet live, which is how put_row knows to count it.
std::uint32_t EmbeddingStore::slot_for(std::string&& key, std::uint32_t hash) {
  if (auto cell = find_cell(key, hash)) return static_cast<std::uint32_t>(cells_[*cell]) - 1;
  const auto next = static_cast<std::uint32_t>(free_.empty() ? slots_.size() : free_.back());
  if (!free_.empty()) {
    free_.pop_back();
  } else {
    slots_.emplace_back();
    // Storage grows by a whole block when its first slot is taken, so scoring can read full blocks
    // even when the last is partly filled. A freed slot already has its place.
    if (next % kRows == 0) {
      values_.resize(values_.size() + kRows * dimension_, 0.0f);
      squared_norms_.resize(squared_norms_.size() + kRows, 0.0);
    }
  }
  // The size has to be read before the key is moved away.
  key_bytes_ += key.size();
  slots_[next].key = std::move(key);
  insert_cell(hash, next);
  return next;
}

// Stores value i of all rows in a block side by side. If a block held 8 rows, slot 10 would be
// lane 2 of block 1, with value i at 8 * i + 2 from the block's start. The embedding must have
// exactly dimension_ values.
void EmbeddingStore::write_embedding(std::uint32_t index, std::span<const float> embedding) {
  float* block = values_.data() + (index / kRows) * kRows * dimension_;
  const std::size_t lane = index % kRows;
  for (std::size_t i = 0; i < dimension_; ++i) block[i * kRows + lane] = embedding[i];
  squared_norms_[index] = squared_norm_of(embedding.data(), dimension_);
}

void EmbeddingStore::put(VectorEntry entry) {
  // Hashed in a statement of its own, because within the call the entry could be moved from before
  // its key is read.
  const std::uint32_t hash = key_hash(entry.key);
  put_hashed(std::move(entry), hash);
}

void EmbeddingStore::put_copy(const EmbeddingStore& other, std::uint32_t index) {
  const EmbeddingSlot& slot = other.slots_[index];
  // A misfit's values are not kept, so it arrives here as an empty embedding.
  put_row(slot.key, other.embedding(index), slot.metadata, slot.vector_revision, slot.version, slot.timestamp,
          key_hash(slot.key));
}

template <class KeyAt, class PutAt>
void EmbeddingStore::put_in_order(std::size_t count, KeyAt key_at, PutAt put_at) {
  constexpr std::size_t kLookAhead = 8;
  std::vector<std::uint32_t> hashes(count);
  // All keys are hashed before the first put, since put_at may move an entry's key away.
  for (std::size_t i = 0; i < count; ++i) hashes[i] = key_hash(key_at(i));
  for (std::size_t i = 0; i < count; ++i) {
    // The table may grow on the way (reserve() first avoids that); a
    // prefetch of a stale place only misses.
    if (i + kLookAhead < count && !cells_.empty()) {
      __builtin_prefetch(cells_.data() + (hashes[i + kLookAhead] & (cells_.size() - 1)));
    }
    put_at(i, hashes[i]);
  }
}

void EmbeddingStore::put_all(std::span<VectorEntry> entries) {
  put_in_order(
      entries.size(), [&](std::size_t i) -> std::string_view { return entries[i].key; },
      [&](std::size_t i, std::uint32_t hash) { put_hashed(std::move(entries[i]), hash); });
}

// Needs a revision for each entry. A key occurring twice ends with the later entry's row.
void EmbeddingStore::put_committed(std::span<VectorUpsertEntry> entries, std::span<const std::uint64_t> revisions,
                                   std::uint64_t version, std::uint64_t timestamp) {
  put_in_order(
      entries.size(), [&](std::size_t i) -> std::string_view { return entries[i].key; },
      [&](std::size_t i, std::uint32_t hash) {
        VectorUpsertEntry& entry = entries[i];
        // A parsed tree wins over the text; the text is used only when there is no tree, and stays
        // unparsed until it is needed.
        StoredMetadata metadata = entry.metadata || entry.metadata_text.empty()
                                      ? StoredMetadata(std::move(entry.metadata))
                                      : StoredMetadata::of_stored_text(std::move(entry.metadata_text));
        put_row(std::move(entry.key), entry.embedding_values(), std::move(metadata), revisions[i], version, timestamp,
                hash);
      });
}

void EmbeddingStore::put_hashed(VectorEntry entry, std::uint32_t hash) {
  put_row(std::move(entry.key), entry.embedding, StoredMetadata(std::move(entry.metadata)), entry.vector_revision,
          entry.version, entry.timestamp, hash);
}

void EmbeddingStore::put_row(std::string key, std::span<const float> embedding, StoredMetadata metadata,
                             std::uint64_t vector_revision, std::uint64_t version, std::uint64_t timestamp,
                             std::uint32_t hash) {
  // A stored row lifts the key's deletion mark. This comes before slot_for, which takes the key
  // away.
  if (!deleted_.empty()) {
    if (auto found = deleted_.find(key); found != deleted_.end()) {
      deleted_bytes_ -= found->size();
      deleted_.erase(found);
    }
  }
  const std::uint32_t index = slot_for(std::move(key), hash);
  EmbeddingSlot& slot = slots_[index];
  // Takes the slot's former state out of the counts before the new one is written, so replacing a
  // misfit with a fitting row lowers misfit_count_ by one and leaves live_count_ alone.
  if (slot.misfit) --misfit_count_;
  if (!slot.live) ++live_count_;
  slot.misfit = embedding.size() != dimension_;
  if (slot.misfit) {
    ++misfit_count_;
  } else {
    write_embedding(index, embedding);
  }
  slot.metadata = std::move(metadata);
  slot.vector_revision = vector_revision;
  slot.version = version;
  slot.timestamp = timestamp;
  slot.live = true;
  set_bit(live_, index, true);
  // Comes last because it reads the slot's new metadata and live flag.
  refresh_filters(index);
}

void EmbeddingStore::note_deleted(std::string_view key) {
  if (deleted_.emplace(key).second) deleted_bytes_ += key.size();
}

bool EmbeddingStore::deleted(std::string_view key) const {
  // Most stores have deleted nothing: no key to hash then.
  return !deleted_.empty() && deleted_.contains(std::string(key));
}

bool EmbeddingStore::erase(std::string_view key) {
  // The mark is set even when the key has no slot here.
  note_deleted(key);
  auto cell = find_cell(key, key_hash(key));
  if (!cell) return false;
  // Read before erase_cell, which may overwrite this cell with a later one of its run.
  const auto index = static_cast<std::uint32_t>(cells_[*cell]) - 1;
  erase_cell(*cell);
  EmbeddingSlot& slot = slots_[index];
  if (slot.misfit) --misfit_count_;
  key_bytes_ -= slot.key.size();
  // Releases the key and metadata and clears the live flag that refresh_filters reads below. The
  // old values stay in the block until the slot is reused, out of reach as its live bit is off.
  slot = EmbeddingSlot{};
  --live_count_;
  set_bit(live_, index, false);
  refresh_filters(index);
  free_.push_back(index);
  return true;
}

std::vector<float> EmbeddingStore::embedding(std::uint32_t index) const {
  std::vector<float> out;
  copy_embedding(index, out);
  return out;
}

void EmbeddingStore::copy_embedding(std::uint32_t index, std::vector<float>& out) const {
  if (slots_[index].misfit) {
    out.clear();
    return;
  }
  out.resize(dimension_);
  const float* block = values_.data() + (index / kRows) * kRows * dimension_;
  const std::size_t lane = index % kRows;
  // Gathers the row back from its lane, the reverse of write_embedding.
  for (std::size_t i = 0; i < dimension_; ++i) out[i] = block[i * kRows + lane];
}

VectorEntry EmbeddingStore::entry(std::uint32_t index) const {
  const EmbeddingSlot& slot = slots_[index];
  return VectorEntry{slot.key, embedding(index), slot.metadata.tree(), slot.vector_revision, slot.version,
                     slot.timestamp};
}

// An estimate with flat charges per slot and per deleted key, taken from sizes, so room reserved
// ahead does not count.
std::size_t EmbeddingStore::bytes() const {
  return values_.size() * sizeof(float) + squared_norms_.size() * sizeof(double) + key_bytes_ +
         slots_.size() * 64 + deleted_bytes_ + deleted_.size() * 32;
}

void EmbeddingStore::refresh_filters(std::uint32_t index) {
  const EmbeddingSlot& slot = slots_[index];
  for (CachedFilter& cached : filters_) {
    // A freed slot fails on the live flag, so the filter is not run on its emptied metadata.
    set_bit(cached.matches, index, slot.live && metadata_filter_matches(cached.filter, slot.metadata.tree()));
  }
}

// The returned reference holds only until the next call, which may reorder, drop or reallocate the
// cached filters.
const SlotBits& EmbeddingStore::filter_matches(const VectorMetadataFilter& filter) {
  auto found = std::find_if(filters_.begin(), filters_.end(),
                            [&](const CachedFilter& cached) { return cached.filter == filter; });
  if (found != filters_.end()) {
    // Moves the hit to the end: A, B, C with a hit on A becomes B, C, A. The front is thus the
    // least recently used filter, the one dropped when the cache is full.
    std::rotate(found, found + 1, filters_.end());
    return filters_.back().matches;
  }
  if (filters_.size() == kCachedFilters) filters_.erase(filters_.begin());
  CachedFilter cached{filter, SlotBits(live_.size(), 0)};
  for_each_slot(live_, [&](std::uint32_t index) {
    if (metadata_filter_matches(filter, slots_[index].metadata.tree())) set_bit(cached.matches, index, true);
  });
  filters_.push_back(std::move(cached));
  return filters_.back().matches;
}

std::expected<std::vector<ScoredSlot>, EngineError> EmbeddingStore::best_slots(std::span<const float> query,
                                                                               VectorMetric metric,
                                                                               const SlotBits& eligible,
                                                                               std::uint64_t limit) const {
  std::size_t count = 0;
  for (std::uint64_t word : eligible) count += static_cast<std::size_t>(std::popcount(word));
  std::vector<ScoredSlot> out;
  // Comes before the length check, so a search with nothing eligible gives an empty result
  // whatever the query's length.
  if (count == 0 || limit == 0) return out;
  if (query.size() != dimension_) return std::unexpected(score_dimension_error());
  // The scan over the eligible slots is needed only when the store holds a misfit at all; one
  // outside the eligible set does no harm.
  if (misfit_count_ != 0) {
    bool misfit = false;
    for_each_slot(eligible, [&](std::uint32_t index) { misfit = misfit || slots_[index].misfit; });
    if (misfit) return std::unexpected(score_dimension_error());
  }

  // Score the runs of blocks holding an eligible slot (a narrow filter
  // leaves most blocks out).
  const std::size_t block_count = slots_.size() / kRows + (slots_.size() % kRows != 0 ? 1 : 0);
  std::vector<float>& scores = score_scratch(block_count * kRows);
  const auto block_used = [&](std::size_t block) {
    const std::size_t word = block * kRows / kBitsPerWord;
    // The bit set may be shorter than the slots; the words it lacks count as zero.
    if (word >= eligible.size()) return false;
    // Relies on kRows being below 64 and dividing it, so that a block's bits lie within one word.
    const std::uint64_t mask = ((std::uint64_t{1} << kRows) - 1) << (block * kRows % kBitsPerWord);
    return (eligible[word] & mask) != 0;
  };
  for (std::size_t b = 0; b < block_count;) {
    if (!block_used(b)) {
      ++b;
      continue;
    }
    std::size_t end = b + 1;
    while (end < block_count && block_used(end)) ++end;
    const EmbeddingBlocks run{values_.data() + b * kRows * dimension_, squared_norms_.data() + b * kRows, end - b,
                              dimension_};
    // Scores land at the block's own offset, so scores[index] belongs to slot index. With blocks
    // 0, 1 and 3 in use there are two calls, for 0 to 1 and for 3.
    score_embedding_blocks(query.data(), metric, run, scores.data() + b * kRows);
    b = end;
  }

  const auto precedes = [&](const ScoredSlot& a, const ScoredSlot& b) {
    return match_precedes(a.score, slots_[a.slot].key, b.score, slots_[b.slot].key);
  };
  if (limit >= count) {
    out.reserve(count);
    for_each_slot(eligible, [&](std::uint32_t index) { out.push_back(ScoredSlot{scores[index], index}); });
    std::sort(out.begin(), out.end(), precedes);
    return out;
  }
  // A heap of the best so far with the worst on top: most rows fall below
  // the worst kept score and cost one integer comparison.
  const auto keep = static_cast<std::size_t>(limit);
  out.reserve(keep + 1);
  std::int32_t worst = 0;
  const auto consider = [&](std::uint32_t index) {
    const ScoredSlot candidate{scores[index], index};
    if (out.size() < keep) {
      out.push_back(candidate);
      // With precedes as the heap's less-than, the front is the row that comes last in match
      // order.
      std::push_heap(out.begin(), out.end(), precedes);
      if (out.size() == keep) worst = score_order_key(out.front().score);
      return;
    }
    // Decides equal scores by key, and catches rows that passed the filter below before worst rose
    // within the same word.
    if (!precedes(candidate, out.front())) return;
    std::pop_heap(out.begin(), out.end(), precedes);
    out.back() = candidate;
    std::push_heap(out.begin(), out.end(), precedes);
    worst = score_order_key(out.front().score);
  };
  for (std::size_t w = 0; w < eligible.size(); ++w) {
    std::uint64_t word = eligible[w];
    if (out.size() == keep && word != 0) {
      // Drop the slots scoring below the worst kept one before any heap work.
      std::uint64_t above = 0;
      const float* chunk = scores.data() + w * kBitsPerWord;
      // The buffer may end inside this word. A non-zero word has a slot in it, so the subtraction
      // does not go below zero.
      const std::size_t span = std::min(kBitsPerWord, scores.size() - w * kBitsPerWord);
      for (std::size_t j = 0; j < span; ++j) {
        // Equal scores are kept, as the key may still place such a row ahead. Leftover scores of
        // unscored blocks may set bits here too, but the mask only removes slots from word.
        above |= static_cast<std::uint64_t>(score_order_key(chunk[j]) >= worst) << j;
      }
      word &= above;
    }
    while (word != 0) {
      consider(static_cast<std::uint32_t>(w * kBitsPerWord + static_cast<std::size_t>(std::countr_zero(word))));
      word &= word - 1;
    }
  }
  // Sorts ascending under precedes, which puts the best match first.
  std::sort_heap(out.begin(), out.end(), precedes);
  return out;
}

}  // namespace velmor::engine
