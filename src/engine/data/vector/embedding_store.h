#pragma once
// The rows of one collection laid out for scoring: every embedding in one
// contiguous array of blocks (see embedding_kernels.h), its squared norm
// beside it, and per slot the key, metadata, revision and commit facts.
//
// A slot holds one live row; a deleted key frees its slot for the next new
// key, so the array never grows beyond the most live rows it has held (plus
// one block). The keys whose last row is a deletion marker are remembered
// apart, so that a store standing at the head tells a write which keys have
// no row at all. A row whose embedding length is not the store's dimension is
// kept as a misfit: it is never scored, and a search it would answer fails
// with the dimension error the one-pair score gives.
//
// Metadata filters are evaluated once per row state: the slots a filter
// matches are kept as a bit set for the few most recent filters and brought
// up to date slot by slot as rows change.
//
// A store is not thread-safe; its owner hands it to one caller at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json/value.h"
#include "engine/data/vector/embedding_kernels.h"
#include "engine/data/vector/vector_results.h"
#include "engine/error/engine_error.h"

namespace velmor::engine {

struct EmbeddingSlot {
  std::string key;
  StoredMetadata metadata;
  std::uint64_t vector_revision = 0;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  bool live = false;
  bool misfit = false;  // embedding of another length: not in the blocks
};

// A set of slots, one bit each.
using SlotBits = std::vector<std::uint64_t>;

// One scored slot of a search.
struct ScoredSlot {
  float score = 0;
  std::uint32_t slot = 0;
};

class EmbeddingStore {
 public:
  explicit EmbeddingStore(std::size_t dimension) : dimension_(dimension) {}

  std::size_t dimension() const { return dimension_; }
  std::size_t slot_count() const { return slots_.size(); }
  std::size_t live_count() const { return live_count_; }
  const EmbeddingSlot& slot(std::uint32_t index) const { return slots_[index]; }
  const SlotBits& live_slots() const { return live_; }
  std::optional<std::uint32_t> find(std::string_view key) const;

  // Makes room for `rows` more keys at once, so that a large write grows
  // the arrays and the key index once instead of step by step.
  void reserve(std::size_t rows);
  // Stores the entry under its key, in the key's slot or a new one.
  void put(VectorEntry entry);
  // put() of the live row in slot `index` of `other`, its metadata as held
  // there (a text stays a text).
  void put_copy(const EmbeddingStore& other, std::uint32_t index);
  // put() of each entry in order. The keys are hashed first and the index
  // cells of the entries a few places on fetched ahead, so that the cache
  // misses of a large index overlap rather than come one per entry.
  void put_all(std::span<VectorEntry> entries);
  // put_all() of upserted entries as one commit wrote them: entry i with
  // revisions[i], and the commit's version and timestamp. The entries are
  // moved from.
  void put_committed(std::span<VectorUpsertEntry> entries, std::span<const std::uint64_t> revisions,
                     std::uint64_t version, std::uint64_t timestamp);
  // Frees the key's slot and notes the key as deleted; false when the key
  // had no slot.
  bool erase(std::string_view key);
  // Notes a deletion marker read for a key without a live row.
  void note_deleted(std::string_view key);
  // Whether the key's last row seen is a deletion marker.
  bool deleted(std::string_view key) const;

  // The embedding of a live slot (empty for a misfit).
  std::vector<float> embedding(std::uint32_t index) const;
  // The same into `out` (resized to the dimension), reusing its room.
  void copy_embedding(std::uint32_t index, std::vector<float>& out) const;
  // The entry of a live slot, embedding included.
  VectorEntry entry(std::uint32_t index) const;
  // The embedding bytes and per-row overhead, as a cache budget counts them.
  std::size_t bytes() const;

  // The live slots a filter matches (computed once, then kept current).
  const SlotBits& filter_matches(const VectorMetadataFilter& filter);

  // The best `limit` slots of `eligible` by exact score against the query,
  // in match order (score descending under the f32 total order, then key).
  // Fails with "vector score dimension mismatch" when an eligible slot is a
  // misfit or the query has another length (and a slot is eligible).
  std::expected<std::vector<ScoredSlot>, EngineError> best_slots(std::span<const float> query, VectorMetric metric,
                                                                 const SlotBits& eligible, std::uint64_t limit) const;

 private:
  struct CachedFilter {
    VectorMetadataFilter filter;
    SlotBits matches;
  };
  static constexpr std::size_t kCachedFilters = 8;

  // The index from key to slot: open addressing over one array of cells,
  // each a 32-bit hash of the key and the slot plus one (0 is an empty
  // cell). A cell's key is its slot's, so keys are stored once and a probe
  // compares them only when the hashes agree.
  static std::uint32_t key_hash(std::string_view key);
  std::optional<std::size_t> find_cell(std::string_view key, std::uint32_t hash) const;
  void insert_cell(std::uint32_t hash, std::uint32_t index);
  void rehash_cells(std::size_t size);
  void erase_cell(std::size_t cell);

  std::uint32_t slot_for(std::string&& key, std::uint32_t hash);
  void put_hashed(VectorEntry entry, std::uint32_t hash);
  // Puts the row under its key, which `hash` is the hash of.
  void put_row(std::string key, std::span<const float> embedding, StoredMetadata metadata,
               std::uint64_t vector_revision, std::uint64_t version, std::uint64_t timestamp, std::uint32_t hash);
  template <class KeyAt, class PutAt>
  void put_in_order(std::size_t count, KeyAt key_at, PutAt put_at);
  void write_embedding(std::uint32_t index, std::span<const float> embedding);
  void set_bit(SlotBits& bits, std::uint32_t index, bool on) const;
  void refresh_filters(std::uint32_t index);

  std::size_t dimension_;
  std::vector<float> values_;         // blocks of kEmbeddingBlockRows rows
  std::vector<double> squared_norms_;  // per slot, padded to whole blocks
  std::vector<EmbeddingSlot> slots_;
  std::vector<std::uint64_t> cells_;  // a power of two in size, or empty
  std::size_t cell_count_ = 0;        // cells in use
  std::unordered_set<std::string> deleted_;
  std::size_t deleted_bytes_ = 0;  // keys in deleted_, for bytes()
  std::vector<std::uint32_t> free_;
  SlotBits live_;
  std::size_t live_count_ = 0;
  std::size_t misfit_count_ = 0;
  std::size_t key_bytes_ = 0;  // keys of live slots, for bytes()
  std::vector<CachedFilter> filters_;  // most recently used last
};

}  // namespace velmor::engine
