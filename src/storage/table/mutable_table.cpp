/*
 * Keeps versioned rows in a skiplist, with a hash index and running figures beside it, and serves
 * reads of live, captured and frozen views. An insert links the row, enters it in the hash index
 * and then raises the figures. Rows carry sequence numbers and a view may carry a bound on them,
 * so a capture shares the table's memory instead of copying rows. Point reads start from the hash
 * index, or from the key index that build_frozen_table_filter publishes, and fall back to a list
 * search. Frozen tables with a compact form are read through the compact table functions.
 */
#include "storage/table/mutable_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/panic.h"
#include "core/saturating.h"
#include "storage/base/page_mapped_allocator.h"
#include "storage/table/compact_memory_table.h"

namespace velmor::storage {

// The single writer's access to a table's figures.
class TableMemoryWriter {
 public:
  explicit TableMemoryWriter(TableMemory& m) : m_(m) {}

  MemorySkiplist& rows() { return m_.rows_; }
  // The hash index's hash of an internal key, with the slot it will probe
  // already being loaded; 0 for a key too short to be one (never indexed).
  std::uint64_t index_hash_prefetched(BytesView internal_key) const {
    // The 0 is a placeholder that never reaches the index: index_inserted tests the key's size
    // again and returns before using the hash.
    if (internal_key.size() < 8) return 0;
    const std::uint64_t hash = memory_key_hash(internal_key_physical_part(internal_key));
    m_.hash_index_.prefetch_for_insert(hash);
    return hash;
  }
  // Records a node just linked in the hash index; `hash` is
  // index_hash_prefetched of its key.
  void index_inserted(const SkiplistNode* node, std::uint64_t hash, bool sole_version = false) {
    if (node->key().size() < 8) return;  // not an internal key: no point read asks for it
    m_.hash_index_.note_inserted(hash, node, sole_version);
  }
  // Unlinks the node of `key`, keeping the hash index in step; false when
  // there is none.
  bool remove(BytesView key) {
    const SkiplistNode* node = m_.rows_.find(key);
    if (node == nullptr) return false;
    // Both pointers are taken while the node is still linked, since find could not reach it after
    // the removal and the hash index needs to be told of both.
    const SkiplistNode* successor = node->next(0);
    // The find above saw the key and no other writer can have run since, so a failure here means
    // the list itself is broken.
    if (!m_.rows_.remove(key)) velmor::panic("memory table: a node found by the writer could not be unlinked");
    if (key.size() >= 8) {
      m_.hash_index_.note_removed(memory_key_hash(internal_key_physical_part(key)), node, successor);
    }
    return true;
  }
  std::uint64_t next_sequence() const { return m_.next_sequence_.load(std::memory_order_relaxed); }

  // Each load followed by a store is not an atomic increment; it is correct because a single
  // writer changes these figures. With relaxed order a concurrent reader may see one figure raised
  // before another.
  void count_insert(std::uint64_t charged, std::uint64_t version) {
    const auto relaxed = std::memory_order_relaxed;
    m_.next_sequence_.store(saturating_inc(next_sequence()), relaxed);
    m_.row_count_.store(m_.row_count_.load(relaxed) + 1, relaxed);
    m_.byte_total_.store(saturating_add(m_.byte_total_.load(relaxed), charged), relaxed);
    // The first version sets both ends, so a leftover 0 cannot pass for the minimum. Versions 7,
    // 5, 9 give the ranges 7 to 7, 5 to 7 and 5 to 9.
    if (!m_.has_commits_.load(relaxed)) {
      m_.commit_min_.store(version, relaxed);
      m_.commit_max_.store(version, relaxed);
      m_.has_commits_.store(true, relaxed);
    } else {
      if (version < m_.commit_min_.load(relaxed)) m_.commit_min_.store(version, relaxed);
      if (version > m_.commit_max_.load(relaxed)) m_.commit_max_.store(version, relaxed);
    }
  }
  // Lowers the row count alone. The bytes, commit range and sequence number cannot be worked back
  // from a removal, so restore puts them back from saved figures.
  void count_removal() {
    const auto relaxed = std::memory_order_relaxed;
    m_.row_count_.store(m_.row_count_.load(relaxed) - 1, relaxed);
  }
  // The row count is not part of the saved figures and is left as it is; count_removal must
  // already have brought it down.
  void restore(const MutableTableStats& stats) {
    const auto relaxed = std::memory_order_relaxed;
    m_.has_commits_.store(stats.commit_min.has_value(), relaxed);
    m_.commit_min_.store(stats.commit_min.value_or(0), relaxed);
    m_.commit_max_.store(stats.commit_max.value_or(0), relaxed);
    m_.byte_total_.store(stats.byte_total, relaxed);
    m_.next_sequence_.store(stats.next_sequence, relaxed);
  }

  static MemoryTableCounts counts(const TableMemory& m) {
    const auto relaxed = std::memory_order_relaxed;
    MemoryTableCounts c;
    if (m.has_commits_.load(relaxed)) {
      c.commit_min = m.commit_min_.load(relaxed);
      c.commit_max = m.commit_max_.load(relaxed);
    }
    c.row_count = m.row_count_.load(relaxed);
    c.byte_total = m.byte_total_.load(relaxed);
    return c;
  }
  static std::uint64_t next_sequence(const TableMemory& m) {
    return m.next_sequence_.load(std::memory_order_relaxed);
  }

 private:
  // Stays at the largest value instead of wrapping to 0, which would number new rows below old
  // ones.
  static std::uint64_t saturating_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }
  TableMemory& m_;
};

namespace {

using W = TableMemoryWriter;


const SkiplistNode* first_visible(const SkiplistNode* node, std::optional<std::uint64_t> bound) {
  while (node && !memory_node_visible(*node, bound)) node = node->next(0);
  return node;
}

// Copies the given counts and finds the key range by looking at the nodes. When no row is visible
// the two keys keep their defaults, though the counts are still filled in.
TableFacts facts_of(const TableMemory& m, const MemoryTableCounts& counts, std::optional<std::uint64_t> bound) {
  TableFacts facts;
  facts.commit_min = counts.commit_min;
  facts.commit_max = counts.commit_max;
  facts.row_count = counts.row_count;
  facts.byte_total = counts.byte_total;
  const SkiplistNode* first = first_visible(m.rows().first(), bound);
  if (!first) return facts;
  const SkiplistNode* last = nullptr;
  // Without a bound the list's last node is the answer. With one, the tail may hold rows added
  // after the capture, so the walk goes to the end and keeps the last visible node: with A and C
  // visible and D hidden, last_key is C. That costs time linear in the table's size.
  if (!bound) {
    last = m.rows().last();
  } else {
    for (const SkiplistNode* n = first; n; n = n->next(0)) {
      if (memory_node_visible(*n, bound)) last = n;
    }
  }
  facts.first_key = to_bytes(first->key());
  facts.last_key = to_bytes(last->key());
  return facts;
}

template <class Visit>
void for_each_visible(const TableMemory& m, std::optional<std::uint64_t> bound, Visit&& visit) {
  for (const SkiplistNode* n = m.rows().first(); n; n = n->next(0)) {
    if (memory_node_visible(*n, bound)) visit(*n);
  }
}

std::vector<KeyedRow> rows_of(const TableMemory& m, std::optional<std::uint64_t> bound) {
  std::vector<KeyedRow> out;
  for_each_visible(m, bound, [&](const SkiplistNode& n) { out.push_back(memory_node_row(n)); });
  return out;
}

// Matches the full internal key, version included, so no older version stands in for a missing
// one. A hidden row and an absent row both give null.
SharedRow get_of(const TableMemory& m, std::optional<std::uint64_t> bound, BytesView key) {
  const SkiplistNode* n = m.rows().find(key);
  if (!n || !memory_node_visible(*n, bound)) return nullptr;
  return std::make_shared<const KeyedRow>(memory_node_row(*n));
}

StorageRow storage_row_of(const SkiplistNode& node, bool with_value = true, const PhysicalKey* known_key = nullptr) {
  StorageRow row;
  // A caller that knows the physical key spares the decoding, and just the version is read from
  // the node. The known key must be the node's own, as nothing here compares them.
  if (known_key) {
    row.key = *known_key;
    row.commit_version = internal_key_commit_version(node.key());
  } else {
    auto parts = decode_internal_key_parts(node.key());
    if (!parts) velmor::panic("memory table keys are internal keys");
    row.key = std::move(parts->key);
    row.commit_version = parts->commit_version;
  }
  // Without the value the row still has its key, version, times and tombstone flag; its value
  // stays empty, which does not mean that the stored one is.
  if (with_value) {
    const BytesView value = node.value();
    row.value.assign(value.begin(), value.end());
  }
  row.timestamp = node.timestamp();
  row.expiry = node.expiry();
  row.is_tombstone = node.tombstone();
  return row;
}

// From `from` (the seek position, or any entry of the key no older than the
// request's bound) on through the key's versions.
MemoryPointLookup point_lookup_from(const SkiplistNode* from, std::optional<std::uint64_t> bound,
                                    PointLookupRequest& request) {
  const BytesView lookup(request.lookup_key);
  // The lookup key without its 8-byte version suffix: a 20-byte lookup key gives a 12-byte prefix.
  const BytesView prefix = lookup.size() < 8 ? BytesView() : lookup.first(lookup.size() - 8);
  MemoryPointLookup out;
  for (const SkiplistNode* n = from; n; n = n->next(0)) {
    const BytesView key = n->key();
    // The length test tells another version of the key from a longer key that begins with the same
    // bytes. Versions are neighbours, so the first node that fails ends the walk.
    if (!bytes_start_with(key, prefix) || key.size() != prefix.size() + 8) break;
    if (!memory_node_visible(*n, bound)) continue;
    // Hidden rows are not counted, but visible ones that the limits below reject are. With
    // versions 9, 7 and 4 and a max_version of 7, the walk rejects 9, returns 7 and reports 2
    // examined.
    out.examined = saturating_inc(out.examined);
    if (request.max_version && internal_key_commit_version(key) > *request.max_version) continue;
    if (request.max_timestamp && n->timestamp() > *request.max_timestamp) continue;
    // Versions run newest first, so the first to pass both limits is the newest that does.
    // Tombstones and rows with an expiry are returned like others; the caller has to look at those
    // fields.
    out.row = storage_row_of(*n, request.with_value, request.known_key);
    return out;
  }
  return out;
}

MemoryPointLookup point_lookup_of(const TableMemory& m, std::optional<std::uint64_t> bound,
                                  PointLookupRequest& request) {
  // Counts one probe for this table, whichever way the search goes and whether or not it finds a
  // row.
  request.probe_count = saturating_inc(request.probe_count);
  const BytesView lookup(request.lookup_key);
  // A key too short to have a physical part was never indexed, and an index that is not usable
  // cannot prove absence, so both cases search the list.
  if (lookup.size() < 8 || !m.hash_index().usable()) return point_lookup_from(m.rows().seek(lookup), bound, request);
  // The key's newest node, then on to the first not below the lookup key:
  // where a search would have landed.
  const BytesView physical = internal_key_physical_part(lookup);
  // Null from the index means that the table does not hold the key: the loop and the walk below
  // both end at once, with no list search.
  const SkiplistNode* from = m.hash_index().find(point_request_key_hash(request, physical), physical);
  while (from != nullptr && compare_bytes(from->key(), lookup) < 0) from = from->next(0);
  return point_lookup_from(from, bound, request);
}

MemoryKeyHistory key_history_of(const TableMemory& m, std::optional<std::uint64_t> bound, const PhysicalKey& key) {
  const Bytes physical = encode_physical_key(key);
  Bytes start = physical;
  // Newer versions sort first, so the suffix for the largest version sorts at or before those of
  // the key's versions, and the seek lands on the newest.
  append_version_suffix(start, UINT64_MAX);
  MemoryKeyHistory out;
  for (const SkiplistNode* n = m.rows().seek(start); n; n = n->next(0)) {
    const BytesView k = n->key();
    if (!bytes_start_with(k, physical) || k.size() != physical.size() + 8) break;
    if (!memory_node_visible(*n, bound)) continue;
    out.rows.push_back(memory_node_row(*n));
  }
  out.count = out.rows.size();
  return out;
}

}  // namespace

KeyedRow memory_node_row(const SkiplistNode& node) {
  KeyedRow out;
  out.row = storage_row_of(node);
  const BytesView key = node.key();
  out.internal_key.assign(key.begin(), key.end());
  // Computed from the same two sizes as at the insert, so the row reports what it was charged
  // then.
  out.charged_size = row_charged_size(key.size(), node.value().size());
  return out;
}

// The table owns the published index through a plain pointer. When none was published the pointer
// is null and the delete does nothing.
TableMemory::~TableMemory() { delete key_index_.load(std::memory_order_acquire); }

// The first index to be published stays. A later call finds a pointer that is not null, returns
// false and frees its own index through the unique_ptr, which is released only after the exchange
// succeeds. The exchange also makes the finished contents visible to a thread that loads the
// pointer with acquire.
bool TableMemory::publish_key_index(std::unique_ptr<const FrozenKeyIndex> index) {
  const FrozenKeyIndex* expected = nullptr;
  if (!key_index_.compare_exchange_strong(expected, index.get(), std::memory_order_acq_rel)) return false;
  (void)index.release();
  return true;
}

MutableTable new_mutable_table() { return MutableTable{std::make_shared<TableMemory>(), std::nullopt, std::nullopt}; }

MutableTable capture_mutable_table(const MutableTable& table) {
  // A table already captured is returned as it is, so capturing a capture keeps the earlier bound
  // and counts.
  if (table.visible_bound && table.captured_counts) return table;
  // The bound is the number the next insert will take. If that is 5, the rows present were
  // numbered below 5 and later ones start at 5.
  return MutableTable{table.memory, W::next_sequence(*table.memory), W::counts(*table.memory)};
}

std::expected<void, TableRuntimeError> mutable_table_insert_row(const MutableTable& table, BytesView internal_key,
                                                                const StorageRow& row,
                                                                std::optional<OlderVersion>* older) {
  W writer(*table.memory);
  // The index slot loads while the skiplist search runs.
  const std::uint64_t hash = writer.index_hash_prefetched(internal_key);
  // The row takes the current number, and count_insert moves the number on after the row is
  // linked, so a rejected duplicate uses none up.
  const MemoryRowFields fields{writer.next_sequence(), row.timestamp, row.expiry, row.is_tombstone};
  const auto insertion = writer.rows().insert(internal_key, row.value, fields);
  // A duplicate leaves the index and the figures untouched, and does not write to older either.
  if (!insertion.inserted) {
    return std::unexpected(TableRuntimeError{TableRuntimeError::DuplicateInternalKey{.key = to_bytes(internal_key)}});
  }
  writer.index_inserted(insertion.node, hash);
  writer.count_insert(row_charged_size(internal_key.size(), row.value.size()), row.commit_version);
  if (older != nullptr) {
    older->reset();
    // Versions of one physical key sit together, newest first, so the next
    // node is the key's next older version whenever it shares the physical
    // part (every byte but the 8-byte version suffix, and the same length).
    const SkiplistNode* next = insertion.node->next(0);
    if (next != nullptr && internal_key.size() >= 8) {
      const BytesView next_key = next->key();
      const std::size_t physical = internal_key.size() - 8;
      // For two 20-byte keys the first 12 bytes are compared. Equal sizes are checked first, which
      // also keeps memcmp within both keys.
      if (next_key.size() == internal_key.size() &&
          std::memcmp(next_key.data(), internal_key.data(), physical) == 0) {
        *older = OlderVersion{internal_key_commit_version(next_key), next->tombstone()};
      }
    }
  }
  return {};
}

namespace {

// Whether two internal keys are versions of one physical key: every byte but
// the 8-byte version suffix, and the same length. An empty view is no key.
bool same_physical_key(BytesView a, BytesView b) {
  // An empty view fails the size tests before memcmp runs, so the end of the list can be passed in
  // as one.
  return a.size() == b.size() && a.size() >= 8 && std::memcmp(a.data(), b.data(), a.size() - 8) == 0;
}

}  // namespace

std::expected<void, TableRuntimeError> mutable_table_insert_rows(const MutableTable& table,
                                                                 std::span<const BytesView> keys,
                                                                 std::span<const StorageRow> rows,
                                                                 std::size_t& inserted) {
  // Raised after each row, so on an error it says how many leading rows went in. If the fourth of
  // five keys is a duplicate, inserted is 3 and those three rows stay in the table;
  // mutable_table_remove_keys can take them out again, given figures saved before the batch.
  inserted = 0;
  if (keys.size() != rows.size()) velmor::panic("mutable table insert: a key for every row");
  W writer(*table.memory);
  MemorySkiplist& list = writer.rows();
  std::array<MemorySkiplist::Plan, MemorySkiplist::kGroupSize> plans;
  // A group's index slots are random in an array that outgrows the caches:
  // loading them all before the group's inserts overlaps their misses.
  std::array<std::uint64_t, MemorySkiplist::kGroupSize> hashes;
  // The node of the batch's previous row. Rows in key order are mostly
  // linked right after it: it is then the new node's predecessor, already in
  // the cache, and with the successor it tells whether the table holds
  // another version of the row's key; when it holds none, the index entry
  // goes in without loading the nodes of other keys whose tags agree.
  const SkiplistNode* previous_node = nullptr;
  for (std::size_t start = 0; start < keys.size(); start += plans.size()) {
    // The last group may be short: 40 keys make groups of 16, 16 and 8.
    const std::size_t count = std::min(plans.size(), keys.size() - start);
    for (std::size_t i = 0; i < count; ++i) hashes[i] = writer.index_hash_prefetched(keys[start + i]);
    list.plan(keys.subspan(start, count), plans);
    for (std::size_t i = 0; i < count; ++i) {
      const BytesView key = keys[start + i];
      const StorageRow& row = rows[start + i];
      // Read afresh for each row, because count_insert raises the number between the rows of a
      // group.
      const MemoryRowFields fields{writer.next_sequence(), row.timestamp, row.expiry, row.is_tombstone};
      const auto insertion = list.insert_planned(plans[i], key, row.value, fields);
      if (!insertion.inserted) {
        return std::unexpected(TableRuntimeError{TableRuntimeError::DuplicateInternalKey{.key = to_bytes(key)}});
      }
      const SkiplistNode* node = insertion.node;
      // Versions of one key are neighbours, so the nodes on either side settle the question. With
      // b, c, d in the list and c just linked after the previous row b, both neighbours are other
      // keys and this is true. If an older version of c comes next, its predecessor is the same
      // key and this is false. The batch's first row has no previous node and gets false, which
      // claims nothing.
      const bool sole_version = previous_node != nullptr && previous_node->next(0) == node &&
                                !same_physical_key(previous_node->key(), key) &&
                                !same_physical_key(node->next(0) == nullptr ? BytesView() : node->next(0)->key(), key);
      writer.index_inserted(node, hashes[i], sole_version);
      previous_node = node;
      writer.count_insert(row_charged_size(key.size(), row.value.size()), row.commit_version);
      ++inserted;
    }
  }
  return {};
}

// The row's own charged_size is not used; the charge is computed again from the key and value
// sizes.
std::expected<void, TableRuntimeError> mutable_table_insert(const MutableTable& table, const KeyedRow& row) {
  return mutable_table_insert_row(table, row.internal_key, row.row);
}

MutableTableStats mutable_table_stats(const MutableTable& table) {
  const MemoryTableCounts c = W::counts(*table.memory);
  return MutableTableStats{c.commit_min, c.commit_max, c.byte_total, W::next_sequence(*table.memory)};
}

// Undoes inserts. The figures must date from before those rows went in, with no other insert to be
// kept since, because restore overwrites the byte total, commit range and sequence number as a
// whole.
void mutable_table_remove_keys(const MutableTable& table, const MutableTableStats& stats,
                               std::span<const Bytes> keys) {
  W writer(*table.memory);
  for (const Bytes& key : keys) {
    // A key that is not in the table is passed over without lowering the row count, so the list
    // may include rows that never went in.
    if (writer.remove(key)) writer.count_removal();
  }
  writer.restore(stats);
}

std::vector<KeyedRow> mutable_table_rows(const MutableTable& table) {
  return rows_of(*table.memory, table.visible_bound);
}
std::vector<KeyedRow> frozen_table_rows(const FrozenTable& table) {
  // When the compact form is present it answers alone, and the skiplist memory is not touched.
  if (table.compact) return compact_table_rows(*table.compact);
  return rows_of(*table.memory, table.sequence_bound);
}
FrozenRowWalk::FrozenRowWalk(const FrozenTable& table)
    : memory_(table.memory),
      sequence_bound_(table.sequence_bound),
      next_(memory_ ? memory_->rows().first() : nullptr),
      compact_(table.compact) {}

// Returns the next visible node and leaves next_ on the one after it. At the end next_ is null and
// stays so, so further calls keep returning null.
const SkiplistNode* FrozenRowWalk::advance() {
  while (next_ != nullptr && !memory_node_visible(*next_, sequence_bound_)) next_ = next_->next(0);
  const SkiplistNode* at = next_;
  if (at != nullptr) next_ = at->next(0);
  return at;
}

bool FrozenRowWalk::next_view(BytesView& internal_key, BytesView& value) {
  if (compact_) {
    if (compact_next_ >= compact_->end_offset()) return false;
    const CompactMemoryTable::RowView r = compact_->row_at(compact_next_);
    compact_next_ = r.next;
    const Bytes& prefix = compact_->prefix();
    // The compact form stores a row's key in pieces, so the key is put together in the walk's own
    // buffer: prefix, suffix, then version. The next call overwrites that buffer, so the caller
    // must be done with the views by then.
    compact_key_.assign(prefix.begin(), prefix.end());
    compact_key_.insert(compact_key_.end(), r.suffix.begin(), r.suffix.end());
    append_version_suffix(compact_key_, r.commit_version);
    internal_key = compact_key_;
    value = r.value;
    // A composed value has to be built first, so its view points into the walk's second buffer,
    // which later calls reuse.
    if (r.composed) {
      compact_->value_into(r, compact_value_);
      value = compact_value_;
    }
    return true;
  }
  const SkiplistNode* at = advance();
  if (at == nullptr) return false;
  internal_key = at->key();
  value = at->value();
  return true;
}

// Moves the same position as next_view, so calls to the two can be mixed and each row comes out
// once. The row returned owns its bytes and outlives the next call.
std::optional<KeyedRow> FrozenRowWalk::next_row() {
  if (compact_) {
    if (compact_next_ >= compact_->end_offset()) return std::nullopt;
    const CompactMemoryTable::RowView r = compact_->row_at(compact_next_);
    compact_next_ = r.next;
    return compact_->keyed_row(r);
  }
  const SkiplistNode* at = advance();
  if (at == nullptr) return std::nullopt;
  return memory_node_row(*at);
}

void visit_frozen_table_rows(const FrozenTable& table, FunctionRef<bool(KeyedRow&&)> visit) {
  if (table.compact) return visit_compact_table_rows(*table.compact, visit);
  for (const SkiplistNode* n = table.memory->rows().first(); n; n = n->next(0)) {
    // The visitor stops the walk by returning false. Hidden rows are skipped without calling it
    // and cannot end the walk.
    if (memory_node_visible(*n, table.sequence_bound) && !visit(memory_node_row(*n))) return;
  }
}
SharedRow mutable_table_get(const MutableTable& table, BytesView internal_key) {
  return get_of(*table.memory, table.visible_bound, internal_key);
}
SharedRow frozen_table_get(const FrozenTable& table, BytesView internal_key) {
  if (table.compact) return compact_table_get(*table.compact, internal_key);
  return get_of(*table.memory, table.sequence_bound, internal_key);
}
MemoryPointLookup mutable_table_point_lookup(const MutableTable& table, PointLookupRequest& request) {
  return point_lookup_of(*table.memory, table.visible_bound, request);
}
MemoryPointLookup frozen_table_point_lookup(const FrozenTable& table, PointLookupRequest& request) {
  // A frozen table takes no more rows, so the key range its facts recorded
  // at rotation bounds every key it holds, and its filter (once built) every
  // key; keys outside either need no search.
  if (request.lookup_key.size() >= kMinInternalKeyLen) {
    const BytesView physical = internal_key_physical_part(request.lookup_key);
    if (physical_key_outside_range(physical, table.facts.first_key, table.facts.last_key)) {
      // A key ruled out by range still counts as a probe, with nothing examined.
      request.probe_count = saturating_inc(request.probe_count);
      return MemoryPointLookup{};
    }
    if (table.compact) return compact_table_point_lookup(*table.compact, request);
    if (const FrozenKeyIndex* keys = table.memory->key_index()) {
      // Counted here because this path goes directly to point_lookup_from, which counts no probes;
      // point_lookup_of would count its own.
      request.probe_count = saturating_inc(request.probe_count);
      const std::uint64_t hash = point_request_key_hash(request, physical);
      // A no from the filter is final, while a yes may be wrong, so the index is asked next.
      if (!keys->filter.may_contain_hash(hash)) return MemoryPointLookup{};
      // Different keys can share a hash, so a candidate counts only if its physical key bytes
      // match. The result is a position in nodes.
      const std::uint32_t at = keys->index.find(hash, [&](std::uint32_t i) {
        return bytes_equal(internal_key_physical_part(keys->nodes[i]->key()), physical);
      });
      if (at == InPlaceKeyIndex::kNone) return MemoryPointLookup{};
      // The node is the key's newest version, so the walk itself passes over those above the
      // request's limits.
      return point_lookup_from(keys->nodes[at], table.sequence_bound, request);
    }
  }
  if (table.compact) return compact_table_point_lookup(*table.compact, request);
  // Serves lookup keys too short for the checks above, and tables whose key index has not been
  // published.
  return point_lookup_of(*table.memory, table.sequence_bound, request);
}

std::uint64_t point_request_key_hash(const PointLookupRequest& request, BytesView physical) {
  // The hash is kept in the request, so a lookup that goes through several tables computes it
  // once. It holds for one physical key: a request reused for another key must have key_hash_known
  // cleared.
  if (!request.key_hash_known) {
    request.key_hash = memory_key_hash(physical);
    request.key_hash_known = true;
  }
  return request.key_hash;
}

void build_frozen_table_filter(const FrozenTable& table) {
  // A packed table has its filter and index from the start.
  if (table.compact) return;
  TableMemory& memory = *table.memory;
  // Spares a second build. Two threads may both get past this test; publish_key_index then keeps
  // one result and drops the other.
  if (memory.key_index() != nullptr) return;
  const std::uint64_t rows = W::counts(memory).row_count;
  std::vector<const SkiplistNode*> nodes;
  // Held only while the filter is built (see PageMappedAllocator).
  std::vector<std::pair<std::uint64_t, std::uint32_t>, PageMappedAllocator<std::pair<std::uint64_t, std::uint32_t>>>
      keys;
  // The row count is an upper estimate, as several versions of a key share one entry.
  nodes.reserve(rows);
  keys.reserve(rows);
  BytesView previous;
  for (const SkiplistNode* n = memory.rows().first(); n; n = n->next(0)) {
    const BytesView key = n->key();
    // No point read reaches a key this short (see frozen_table_point_lookup),
    // nor a table of more keys than the index numbers.
    if (key.size() < kMinInternalKeyLen) continue;
    // kNone is the index's answer for an absent key, so it cannot also be a position. Giving up
    // publishes nothing, and lookups go on through point_lookup_of.
    if (nodes.size() >= InPlaceKeyIndex::kNone) return;
    const BytesView physical = internal_key_physical_part(key);
    // Versions of one key are neighbours, newest first: the first is indexed.
    if (bytes_equal(physical, previous)) continue;
    previous = physical;
    // The position is taken before the node is appended, so it is the node's own place. For a at
    // version 9, a at version 4 and b at version 7, a's newest node gets 0 and b's gets 1.
    keys.emplace_back(memory_key_hash(physical), static_cast<std::uint32_t>(nodes.size()));
    nodes.push_back(n);
  }
  memory.publish_key_index(std::make_unique<const FrozenKeyIndex>(
      FrozenKeyIndex{MemoryKeyFilter(keys), InPlaceKeyIndex(keys), std::move(nodes)}));
}
MemoryKeyHistory mutable_table_key_history(const MutableTable& table, const PhysicalKey& key) {
  return key_history_of(*table.memory, table.visible_bound, key);
}
MemoryKeyHistory frozen_table_key_history(const FrozenTable& table, const PhysicalKey& key) {
  if (table.compact) return compact_table_key_history(*table.compact, key);
  return key_history_of(*table.memory, table.sequence_bound, key);
}

MemoryTableCounts table_source_counts(const MutableTable& table) {
  // A captured table reports the counts saved with its bound, so rows inserted since do not show
  // up in them.
  if (table.captured_counts) return *table.captured_counts;
  return W::counts(*table.memory);
}

TableFacts table_source_facts(const MutableTable& table) {
  return facts_of(*table.memory, table_source_counts(table), table.visible_bound);
}

std::pair<std::uint64_t, TableFacts> active_table_facts(const MutableTable& table) {
  // A captured table gives back its own bound. A live one pairs the next sequence number with
  // facts read without a bound, so its last key comes straight from the end of the list.
  if (table.visible_bound && table.captured_counts) {
    return {*table.visible_bound, facts_of(*table.memory, *table.captured_counts, table.visible_bound)};
  }
  return {W::next_sequence(*table.memory), facts_of(*table.memory, W::counts(*table.memory), std::nullopt)};
}

std::uint64_t table_source_byte_total(const MutableTable& table) { return table_source_counts(table).byte_total; }
std::uint64_t table_source_row_count(const MutableTable& table) { return table_source_counts(table).row_count; }
// For a captured table this tells whether it was empty at the capture, even if rows have been
// added since.
bool table_source_is_empty(const MutableTable& table) { return table_source_row_count(table) == 0; }

// Returns the decoded parts as well as checking the key; a key that does not decode panics instead
// of giving an error.
InternalKeyParts check_canonical_memory_keys(BytesView key) {
  auto parts = decode_internal_key(key);
  if (!parts) velmor::panic("memory table facts store canonical internal keys");
  return std::move(*parts);
}

}  // namespace velmor::storage
