#include "storage/read/branch_scan.h"

#include <algorithm>
#include <cstring>

#include "core/same_bytes.h"
#include "core/saturating.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/keys/physical_key.h"
#include "storage/table/compact_memory_table.h"
#include "storage/table/memory_range_cursor.h"
#include "storage/table/row_rewrite.h"
#include "storage/table/scan_bounded_cursor.h"

namespace velmor::storage {

namespace {

using B = BranchRuntimeError;

std::unexpected<BranchRuntimeError> table_error(TableRuntimeError e) { return std::unexpected(B{B::TableRuntime{std::move(e)}}); }

// The range a table's cursor is given: none for a table whose first and last
// keys both lie inside the scan's range, since every row it holds does too
// and a bounded cursor would test each row's key against the range's ends
// for nothing.
std::optional<ScanRange> cursor_range_of(const TableDescriptor& table, const ScanRange& range) {
  if (table.first_key && table.last_key && scan_range_contains(range, *table.first_key) &&
      scan_range_contains(range, *table.last_key)) {
    return std::nullopt;
  }
  return range;
}

TableRowCursorPtr open_scan_cursor(const TableDescriptor& table, const ScanRange& range, bool read_through) {
  std::optional<ScanRange> bounds = cursor_range_of(table, range);
  return read_through ? table.source->open_pass_cursor(std::move(bounds))
                      : open_table_cursor(*table.source, std::move(bounds));
}

// A packed frozen table never changes: when its first and last keys both lie
// inside the scan's range every row does, and its cursor goes unbounded, as
// a level table's does. A skiplist table is always bounded.
TableRowCursorPtr open_frozen_scan_cursor(const FrozenTable& table, const ScanRange& range) {
  TableRowCursorPtr cursor = open_frozen_table_cursor(table);
  if (table.compact && scan_range_contains(range, table.compact->first_key()) &&
      scan_range_contains(range, table.compact->last_key())) {
    return cursor;
  }
  return std::make_unique<ScanBoundedCursor>(std::move(cursor), range);
}

// Walks the tables of one sorted, non-overlapping level, one open table at a time.
struct LevelCursor {
  const std::vector<TableDescriptor>* tables = nullptr;
  std::size_t next_index = 0;
  ScanRange range;
  std::optional<std::uint64_t> after_version;
  bool read_through = false;
  bool open = false;
  std::size_t open_index = 0;
  TableRowCursorPtr cursor;

  // The table's cursor is bounded by the range: a row it holds lies inside.
  bool current(CursorRow& out) const { return open && cursor && cursor->current(out); }
  std::optional<BytesView> current_key() const {
    if (!open || !cursor) return std::nullopt;
    return cursor->current_key();
  }

  std::expected<void, BranchRuntimeError> next_table() {
    cursor.reset();
    open = false;
    while (next_index < tables->size()) {
      const std::size_t i = next_index;
      const TableDescriptor& t = (*tables)[i];
      auto after = table_starts_after_scan(t, range);
      if (!after) return std::unexpected(after.error());
      if (*after) {
        next_index = tables->size();
        break;
      }
      next_index = i + 1;
      auto before = table_ends_before_scan(t, range);
      if (!before) return std::unexpected(before.error());
      if (*before || (after_version && t.commit_max <= *after_version)) continue;
      // The table's cursor knows the range too, so it reads no block whose
      // keys all lie past the range's end.
      TableRowCursorPtr c = open_scan_cursor(t, range, read_through);
      if (auto r = c->rewind(); !r) return table_error(r.error());
      if (c->valid()) {
        cursor = std::move(c);
        open = true;
        open_index = i;
        return {};
      }
    }
    return {};
  }

  std::expected<void, BranchRuntimeError> advance() {
    if (!open) return {};
    if (auto r = cursor->advance(); !r) return table_error(r.error());
    if (cursor->valid()) return {};
    return next_table();
  }
  const TableDescriptor* open_table() const { return open ? &(*tables)[open_index] : nullptr; }
  TableRowCursor::BlockRun blocks_before(std::optional<BytesView> bound) const {
    if (!open || !cursor) return {};
    return cursor->blocks_before(bound);
  }
  // A run never holds its table's last block, so the table stays open
  // unless the range ends there.
  std::expected<void, BranchRuntimeError> skip_blocks(std::uint32_t blocks) {
    if (!open) return {};
    if (auto r = cursor->skip_blocks(blocks); !r) return table_error(r.error());
    if (cursor->valid()) return {};
    return next_table();
  }
  // Past the open table's rows of `physical`, the current row among them,
  // with the row it then rests on in `out`: false when none. The next table
  // may start with the same key. Kept inline, as step_own_past_key is.
  [[gnu::always_inline]] std::expected<bool, BranchRuntimeError> advance_past_key_to(BytesView physical,
                                                                                      CursorRow& out) {
    if (!open) return false;
    auto more = cursor->advance_past_key_to(physical, out);
    if (!more) return table_error(more.error());
    if (*more) return true;
    if (auto r = next_table(); !r) return std::unexpected(r.error());
    return current(out);
  }
};

struct ScanSource {
  VersionBound bound;
  // The current row's physical key in the reading branch's key space: a view
  // of the row's own internal key, or of `rewritten` for an inherited layer.
  std::optional<BytesView> key;
  Bytes rewritten;
  RowSource tag;
  BranchLevel level = 0;
  bool inherited = false;
  BranchId layer_branch;
  TableRowCursorPtr cursor;           // a single table
  std::optional<LevelCursor> levels;  // or a whole deeper level
  const TableDescriptor* table = nullptr;  // the single table's descriptor, for a level-0 table

  // The current row seen in place, and its InternalKey alone.
  bool current(CursorRow& out) const {
    if (levels) return levels->current(out);
    return cursor && cursor->current(out);
  }
  std::optional<BytesView> current_key() const {
    if (levels) return levels->current_key();
    if (!cursor) return std::nullopt;
    return cursor->current_key();
  }
  // The table the source's current row lies in, where the source is one of
  // the view's level tables (or a level of them).
  const TableDescriptor* current_table() const {
    if (levels) return levels->open_table();
    return table;
  }
  TableRowCursor::BlockRun blocks_before(std::optional<BytesView> bound) const {
    if (levels) return levels->blocks_before(bound);
    if (!cursor) return {};
    return cursor->blocks_before(bound);
  }
  std::expected<void, BranchRuntimeError> skip_blocks(std::uint32_t blocks) {
    if (levels) return levels->skip_blocks(blocks);
    if (auto r = cursor->skip_blocks(blocks); !r) return table_error(r.error());
    return {};
  }
  RowSource source() const {
    if (inherited) return tag;
    if (levels) return RowSource::level_table(level, levels->open_index);
    return tag;
  }
};

std::expected<void, BranchRuntimeError> refresh_key(ScanSource& s, const BranchId& reading) {
  const std::optional<BytesView> internal_key = s.current_key();
  if (!internal_key) {
    s.key.reset();
    return {};
  }
  const BytesView physical = internal_key_physical_part(*internal_key);
  if (!s.inherited) {
    // The row stays put until its source advances, and the key is refreshed then.
    s.key = physical;
    return {};
  }
  if (physical.size() < BranchId::kSize) {
    return std::unexpected(B{B::InvalidInheritedLayer{"inherited scan key branch rewrite failed"}});
  }
  s.rewritten = rewrite_physical_key_bytes(physical, reading);
  if (bytes_start_with(s.rewritten, s.layer_branch.bytes())) {
    return std::unexpected(B{B::InvalidInheritedLayer{"inherited scan key rewrite did not change branch"}});
  }
  s.key = BytesView(s.rewritten);
  return {};
}

std::expected<void, BranchRuntimeError> advance_source(ScanSource& s, const BranchId& reading) {
  if (s.levels) {
    if (auto r = s.levels->advance(); !r) return r;
  } else if (auto r = s.cursor->advance(); !r) {
    return table_error(r.error());
  }
  return refresh_key(s, reading);
}

// The heap holds source indexes ordered by each source's current key: a
// source's key stays put while it is in the heap (only a popped source
// advances), so no key is copied into the heap.
struct HeapAfter {
  const std::vector<ScanSource>* sources = nullptr;
  bool operator()(std::size_t a, std::size_t b) const {
    const int c = compare_bytes(*(*sources)[a].key, *(*sources)[b].key);
    if (c != 0) return c > 0;
    return a > b;
  }
};

// Whether two keys of a scan are the same. Neighbouring keys share long
// heads (branch, space, and most of the user key) and differ near their
// ends, so the last eight bytes are compared first, and the rest, a few
// words, inline: a scan makes this test twice a row, and a call to memcmp
// for it cost more than the words it compared.
bool same_key(BytesView a, BytesView b) {
  if (a.size() != b.size()) return false;
  const std::size_t size = a.size();
  if (size >= 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + size - 8, 8);
    std::memcpy(&y, b.data() + size - 8, 8);
    if (x != y) return false;
  }
  return same_bytes(a.data(), b.data(), size);
}

// Whether the key a source moved on to is still `key`.
bool still_at_key(const ScanSource& s, const Bytes& key) { return s.key && same_key(*s.key, key); }

// Moves `s` past its rows of `key` that fail its bound: true with the row it
// then rests on in `out`, the newest of `key` the source lets through, or
// false once the key is behind it. `s` rests on a row of `key` when called.
std::expected<bool, BranchRuntimeError> first_passing_row(ScanSource& s, const Bytes& key, const BranchId& reading,
                                                          CursorRow& out) {
  while (true) {
    if (s.current(out) && s.bound.passes(out.commit_version, out.timestamp)) return true;
    if (auto a = advance_source(s, reading); !a) return std::unexpected(a.error());
    if (!still_at_key(s, key)) return false;
  }
}

// Moves a source of the reading branch's own, resting on a row of `key`,
// past every row of the key, with the row it then rests on in `out` (unset
// once it has none). Its key is its rows' physical part: a single table's
// cursor leaves every row of the key behind in one call; a level's next
// table may start with the key the one before ended on. Kept inline: a
// count steps through it once per key and source, and a call there costs a
// count a few percent.
[[gnu::always_inline]] inline std::expected<void, BranchRuntimeError> step_own_past_key(ScanSource& s,
                                                                                       const Bytes& key,
                                                                                       CursorRow& out) {
  do {
    bool more = false;
    if (s.levels) {
      auto r = s.levels->advance_past_key_to(key, out);
      if (!r) return std::unexpected(r.error());
      more = *r;
    } else {
      auto r = s.cursor->advance_past_key_to(key, out);
      if (!r) return table_error(r.error());
      more = *r;
    }
    if (!more) {
      s.key.reset();
      return {};
    }
    s.key = internal_key_physical_part(out.internal_key);
  } while (s.levels && still_at_key(s, key));
  return {};
}

// Moves `s`, resting on a row of `key`, past every row of the key. An
// inherited source's keys are rewritten, so it is compared row by row.
std::expected<void, BranchRuntimeError> step_past_key(ScanSource& s, const Bytes& key, const BranchId& reading) {
  if (!s.inherited) {
    CursorRow landed;
    return step_own_past_key(s, key, landed);
  }
  do {
    if (auto a = advance_source(s, reading); !a) return a;
  } while (still_at_key(s, key));
  return {};
}

std::expected<void, BranchRuntimeError> skip_key(ScanSource& s, const Bytes& key, const BranchId& reading) {
  if (!still_at_key(s, key)) return {};
  return step_past_key(s, key, reading);
}

// One source's newest row of the key being merged.
struct KeyCandidate {
  std::size_t source = 0;
  CursorRow row;
};

// Adds the sources of one set of levels (the branch's own or a layer's).
std::expected<void, BranchRuntimeError> add_level_sources(const TableLevels& levels, const ScanRange& range,
                                                          const VersionBound& bound,
                                                          std::optional<std::uint64_t> after_version,
                                                          const std::optional<std::pair<std::uint64_t, BranchId>>& layer,
                                                          bool read_through, std::vector<ScanSource>& sources) {
  for (std::size_t n = 0; n < levels.size(); ++n) {
    const auto& tables = levels[n];
    if (tables.empty()) continue;
    if (!layer && n > 255) return std::unexpected(B{B::InvalidBranchState{"branch scan level index exceeds branch level range"}});
    auto base = [&] {
      ScanSource s;
      s.bound = bound;
      if (layer) {
        s.inherited = true;
        s.layer_branch = layer->second;
        s.tag = RowSource::inherited(layer->first, layer->second);
      }
      return s;
    };
    if (n == 0) {
      for (std::size_t i = 0; i < tables.size(); ++i) {
        if (after_version && tables[i].commit_max <= *after_version) continue;
        // A table whose keys all lie outside the range is not opened: its
        // cursor would read a block only to find nothing in range. A table
        // without a usable range is opened anyway; its cursor checks its own.
        auto before = table_ends_before_scan(tables[i], range);
        if (before && *before) continue;
        auto after = table_starts_after_scan(tables[i], range);
        if (after && *after) continue;
        ScanSource s = base();
        if (!layer) s.tag = RowSource::level_table(tables[i].level, i);
        s.cursor = open_scan_cursor(tables[i], range, read_through);
        s.table = &tables[i];
        sources.push_back(std::move(s));
      }
      continue;
    }
    // First table that does not end before the range's start.
    std::size_t lo = 0;
    std::size_t hi = tables.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      auto before = table_ends_before_scan(tables[mid], range);
      if (!before) return std::unexpected(before.error());
      if (*before) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == tables.size()) continue;
    auto after = table_starts_after_scan(tables[lo], range);
    if (!after) return std::unexpected(after.error());
    if (*after) continue;
    ScanSource s = base();
    s.level = static_cast<BranchLevel>(n);
    LevelCursor lc;
    lc.tables = &tables;
    lc.next_index = lo;
    lc.range = range;
    lc.after_version = after_version;
    lc.read_through = read_through;
    s.levels = std::move(lc);
    sources.push_back(std::move(s));
  }
  return {};
}

}  // namespace

std::expected<StorageRow, BranchRuntimeError> storage_row_of_view(const ScanRowView& view) {
  StorageRow out;
  if (!decode_physical_key_into(view.physical_key, out.key)) {
    return std::unexpected(B{B::InvalidBranchRow{"scan row physical key is invalid"}});
  }
  out.value.assign(view.row.value.begin(), view.row.value.end());
  out.commit_version = view.row.commit_version;
  out.timestamp = view.row.timestamp;
  out.expiry = view.row.expiry;
  out.is_tombstone = view.row.tombstone;
  return out;
}

bool scan_row_live(const StorageRow& row, std::optional<std::uint64_t> live_at) {
  if (row.is_tombstone) return false;
  return !live_at || row.expiry == 0 || row.expiry > *live_at;
}

namespace {

// Every source of a scan of `view`, each positioned on its first row of
// `range` (a source with none has no key): the active table, the frozen
// ones, the branch's levels, then each readable inherited layer's.
std::expected<std::vector<ScanSource>, BranchRuntimeError> open_scan_sources(
    const ReadView& view, const ScanRange& range, ReadTarget target, const VersionBound& own,
    std::optional<std::uint64_t> after_version, bool read_through) {
  std::vector<ScanSource> sources;
  {
    ScanSource s;
    s.bound = own;
    s.tag = RowSource::active();
    s.cursor = std::make_unique<ScanBoundedCursor>(open_mutable_table_cursor(view.active), range);
    sources.push_back(std::move(s));
  }
  for (std::size_t i = 0; i < view.frozen.size(); ++i) {
    ScanSource s;
    s.bound = own;
    s.tag = RowSource::frozen(i);
    s.cursor = open_frozen_scan_cursor(view.frozen[i], range);
    sources.push_back(std::move(s));
  }
  if (auto r = add_level_sources(view.levels, range, own, after_version, std::nullopt, read_through, sources); !r) {
    return std::unexpected(r.error());
  }
  for (std::size_t l = 0; l < view.inherited.size(); ++l) {
    const auto& layer = view.inherited[l];
    if (!inherited_layer_readable(layer.status)) continue;
    VersionBound bound;
    bound.upper_version = target.kind == ReadTargetKind::Version ? std::min(target.value, layer.fork_version)
                                                                 : layer.fork_version;
    if (target.kind == ReadTargetKind::Timestamp) bound.upper_timestamp = target.value;
    bound.lower_version = after_version;
    const ScanRange layer_range = scan_range_for_branch(range, view.branch, layer.source_branch);
    if (auto r = add_level_sources(layer.levels, layer_range, bound, after_version,
                                   std::make_pair(static_cast<std::uint64_t>(l), layer.source_branch), read_through,
                                   sources);
        !r) {
      return std::unexpected(r.error());
    }
  }
  for (ScanSource& s : sources) {
    if (s.levels) {
      if (auto r = s.levels->next_table(); !r) return std::unexpected(r.error());
    } else if (auto r = s.cursor->rewind(); !r) {
      return table_error(r.error());
    }
    if (auto r = refresh_key(s, view.branch); !r) return std::unexpected(r.error());
  }
  return sources;
}

}  // namespace

std::expected<void, BranchRuntimeError> branch_scan_visit(const ReadView& view, const ScanRange& range,
                                                         ReadTarget target,
                                                         std::optional<std::uint64_t> after_version,
                                                         ScanRowVisitor visit, bool read_through) {
  VersionBound own = version_bound_for(target);
  own.lower_version = after_version;
  auto opened = open_scan_sources(view, range, target, own, after_version, read_through);
  if (!opened) return std::unexpected(opened.error());
  std::vector<ScanSource>& sources = *opened;

  std::vector<std::size_t> heap;
  heap.reserve(sources.size());
  const HeapAfter after{&sources};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].key) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);

  // Each source holds the versions of a key newest first, so its first row
  // that passes its bound is its candidate. The newest candidate wins; at
  // equal versions the source that takes precedence, then the earlier source.
  // The winner is handed over where its cursor holds it: no row is copied
  // or decoded.
  std::vector<std::size_t> at_key;
  std::vector<KeyCandidate> candidates;
  Bytes key;  // the key being merged, its buffer kept from key to key
  // A source whose next key is below every key in the heap stays out of it:
  // a run of keys from one source costs one comparison per key, not a pop
  // and a push.
  constexpr std::size_t kNoLeader = SIZE_MAX;
  std::size_t leader = kNoLeader;
  while (leader != kNoLeader || !heap.empty()) {
    at_key.clear();
    if (leader != kNoLeader) {
      at_key.push_back(leader);
      leader = kNoLeader;
    } else {
      std::pop_heap(heap.begin(), heap.end(), after);
      at_key.push_back(heap.back());
      heap.pop_back();
    }
    key.assign(sources[at_key.front()].key->begin(), sources[at_key.front()].key->end());
    while (!heap.empty() && same_key(*sources[heap.front()].key, key)) {
      std::pop_heap(heap.begin(), heap.end(), after);
      at_key.push_back(heap.back());
      heap.pop_back();
    }
    candidates.clear();
    for (const std::size_t i : at_key) {
      CursorRow row;
      auto r = first_passing_row(sources[i], key, view.branch, row);
      if (!r) return std::unexpected(r.error());
      if (*r && own.passes(row.commit_version, row.timestamp)) candidates.push_back(KeyCandidate{i, row});
    }
    const KeyCandidate* winner = nullptr;
    for (const KeyCandidate& c : candidates) {
      if (winner == nullptr || c.row.commit_version > winner->row.commit_version ||
          (c.row.commit_version == winner->row.commit_version &&
           row_source_precedes(sources[c.source].source(), sources[winner->source].source()))) {
        winner = &c;
      }
    }
    bool go_on = true;
    if (winner != nullptr) {
      const CursorRow& row = winner->row;
      // A live version that had expired hides the key: older ones are not consulted.
      const bool expired =
          own.upper_timestamp && !row.tombstone && row.expiry != 0 && row.expiry <= *own.upper_timestamp;
      if (!expired) {
        const ScanSource& s = sources[winner->source];
        ScanRowView handed{*s.key, row};
        if (s.inherited) {
          // The row must be the layer's own: its key is then the reading
          // branch's once the branch is swapped (refresh_key swapped it).
          if (!bytes_start_with(internal_key_physical_part(row.internal_key), s.layer_branch.bytes())) {
            return std::unexpected(B{B::InvalidInheritedLayer{"inherited scan row branch rewrite failed"}});
          }
          if (row.tombstone) {
            handed.row.value = {};
            handed.row.expiry = 0;
          }
        }
        go_on = visit(handed, s.source());
      }
    }
    if (!go_on) break;
    for (const std::size_t i : at_key) {
      ScanSource& s = sources[i];
      if (auto r = skip_key(s, key, view.branch); !r) return std::unexpected(r.error());
      if (!s.key) continue;
      if (at_key.size() == 1 && (heap.empty() || compare_bytes(*s.key, *sources[heap.front()].key) < 0)) {
        leader = i;
        continue;
      }
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
  return {};
}

namespace {

// A tournament of losers over the sources, ordered by current key (a source
// with no key after all, ties by index): the winner is the source whose key
// comes first, and a winner that moved on takes its place again in one
// comparison per level of the tree, against the sources it lost to or beat
// before, not the two per level a heap's pop and push cost.
class SourceTournament {
 public:
  explicit SourceTournament(const std::vector<ScanSource>& sources) : sources_(sources), n_(sources.size()) {
    tree_.assign(std::max<std::size_t>(n_, 1), 0);
    if (n_ <= 1) return;
    // winners[p] for every node of the implicit tree: the leaves at n..2n-1.
    std::vector<std::size_t> winners(2 * n_);
    for (std::size_t i = 0; i < n_; ++i) winners[n_ + i] = i;
    for (std::size_t p = n_ - 1; p >= 1; --p) {
      const std::size_t a = winners[2 * p];
      const std::size_t b = winners[2 * p + 1];
      const bool a_first = before(a, b);
      winners[p] = a_first ? a : b;
      tree_[p] = a_first ? b : a;
    }
    tree_[0] = winners[1];
  }
  std::size_t top() const { return tree_[0]; }
  // The winner's key changed: its place is played again up to the top.
  void replay() {
    std::size_t w = tree_[0];
    for (std::size_t p = (w + n_) / 2; p >= 1; p /= 2) {
      if (before(tree_[p], w)) std::swap(tree_[p], w);
    }
    tree_[0] = w;
  }

 private:
  bool before(std::size_t a, std::size_t b) const {
    const std::optional<BytesView>& ka = sources_[a].key;
    const std::optional<BytesView>& kb = sources_[b].key;
    if (!ka || !kb) return ka.has_value() || (!kb && a < b);
    const int c = compare_bytes(*ka, *kb);
    return c < 0 || (c == 0 && a < b);
  }

  const std::vector<ScanSource>& sources_;
  std::size_t n_;
  std::vector<std::size_t> tree_;  // [0] the winner, [1..n) the loser of each match
};

}  // namespace

namespace {

// Whether every row of a level table is the only row of its key there, live,
// passing the read target and without an expiry the count has to judge: then
// each of its rows is a live key wherever no other source holds the key.
bool table_one_live_row_a_key(const TableDescriptor& t, ReadTarget target, bool expiry_matters) {
  if (!t.source) return false;
  if (target.kind == ReadTargetKind::Timestamp) {
    if (!t.timestamp_range || t.timestamp_range->second > target.value) return false;
  } else if (target.kind != ReadTargetKind::Latest && t.commit_max > target.value) {
    return false;
  }
  const std::optional<TableKeyFacts> facts = t.source->key_facts();
  const std::uint64_t rows = t.source->row_count();
  return facts && rows > 0 && facts->key_count == rows && facts->live_key_count == rows &&
         (!expiry_matters || facts->expiring_key_count == 0);
}

}  // namespace

std::expected<std::uint64_t, BranchRuntimeError> branch_scan_count_live(const ReadView& view, const ScanRange& range,
                                                                        ReadTarget target,
                                                                        std::optional<std::uint64_t> instant,
                                                                        std::uint64_t* blocks_from_index) {
  const VersionBound own = version_bound_for(target);
  auto opened = open_scan_sources(view, range, target, own, std::nullopt, /*read_through=*/true);
  if (!opened) return std::unexpected(opened.error());
  std::vector<ScanSource>& sources = *opened;
  SourceTournament tournament(sources);

  // The scan's choice of each key's visible row (see branch_scan_visit), made
  // from what the count needs of it: a source's candidate is judged as its
  // cursor reaches it and the source moves past the key at once, so only the
  // best candidate's facts are kept, never its row. The tournament hands out
  // the sources holding one key in the order of their indexes, which is the
  // order of their precedence at equal versions (the active table, the frozen
  // ones, the levels from the top, a layer's sources after the branch's own,
  // each layer's together): the first candidate of the newest version is the
  // one branch_scan_visit picks, and no later one of that version replaces it.
  struct Best {
    std::uint64_t version = 0;
    bool tombstone = false;
    std::uint64_t expiry = 0;
    bool foreign = false;  // an inherited row that is not its layer's own
  };
  std::uint64_t live = 0;
  Bytes key;  // the key being merged, its buffer kept from key to key
  // The row each source of the branch's own rests on, read as the source
  // lands on it: the step past a key hands it back, so judging the source at
  // its next key reads nothing more. An inherited source's key is rewritten
  // and its rows are read through first_passing_row instead.
  std::vector<CursorRow> rows(sources.size());
  for (std::size_t n = 0; n < sources.size(); ++n) {
    if (!sources[n].inherited) sources[n].current(rows[n]);
  }
  // Blocks of a table that holds one live row a key, reached at the start of
  // the first while no other source holds a key up to the last one's last,
  // are that many live keys: they are taken from the table's index unread.
  // A table is judged once, as the source opens it.
  const bool expiry_matters = instant.has_value() || target.kind == ReadTargetKind::Timestamp;
  std::vector<const TableDescriptor*> judged(sources.size(), nullptr);
  std::vector<char> whole_blocks(sources.size(), 0);
  // Whether any table of a source qualifies, judged once: a merge of
  // sources none of whose tables do asks nothing more at each key.
  std::vector<char> may_take(sources.size(), 0);
  for (std::size_t n = 0; n < sources.size(); ++n) {
    const ScanSource& s = sources[n];
    if (s.inherited) continue;
    if (s.levels) {
      for (const TableDescriptor& t : *s.levels->tables) {
        if (table_one_live_row_a_key(t, target, expiry_matters)) {
          may_take[n] = 1;
          break;
        }
      }
    } else if (s.table != nullptr) {
      may_take[n] = table_one_live_row_a_key(*s.table, target, expiry_matters) ? 1 : 0;
    }
  }
  // Kept out of line: the merge loop stays as tight for counts that take none.
  auto take_blocks = [&](std::size_t i) __attribute__((noinline)) -> std::expected<bool, BranchRuntimeError> {
    ScanSource& s = sources[i];
    const TableDescriptor* t = s.current_table();
    if (t == nullptr) return false;
    if (t != judged[i]) {
      judged[i] = t;
      whole_blocks[i] = table_one_live_row_a_key(*t, target, expiry_matters) ? 1 : 0;
    }
    if (!whole_blocks[i]) return false;
    // The first key any other source holds bounds the run.
    std::optional<BytesView> bound;
    for (std::size_t j = 0; j < sources.size(); ++j) {
      if (j != i && sources[j].key && (!bound || compare_bytes(*sources[j].key, *bound) < 0)) bound = sources[j].key;
    }
    const TableRowCursor::BlockRun run = s.blocks_before(bound);
    if (run.blocks == 0) return false;
    if (auto r = s.skip_blocks(run.blocks); !r) return std::unexpected(r.error());
    live += run.rows;
    if (blocks_from_index != nullptr) *blocks_from_index += run.blocks;
    s.key.reset();
    if (s.current(rows[i])) s.key = internal_key_physical_part(rows[i].internal_key);
    return true;
  };
  CursorRow row;
  while (true) {
    std::size_t i = tournament.top();
    if (!sources[i].key) break;
    if (may_take[i]) {
      auto took = take_blocks(i);
      if (!took) return std::unexpected(took.error());
      if (*took) {
        tournament.replay();
        continue;
      }
    }
    key.assign(sources[i].key->begin(), sources[i].key->end());
    Best best;
    bool any = false;
    do {
      ScanSource& s = sources[i];
      bool passing = false;
      const CursorRow* at = &row;
      if (!s.inherited && s.bound.passes(rows[i].commit_version, rows[i].timestamp)) {
        // Its current row is the newest of the key it holds, and passes.
        passing = true;
        at = &rows[i];
      } else {
        auto first = first_passing_row(s, key, view.branch, row);
        if (!first) return std::unexpected(first.error());
        passing = *first;
        if (!s.inherited && !passing) s.current(rows[i]);  // it moved past the key
      }
      if (passing && own.passes(at->commit_version, at->timestamp) && (!any || at->commit_version > best.version)) {
        best = Best{at->commit_version, at->tombstone, at->expiry,
                    s.inherited && !bytes_start_with(internal_key_physical_part(at->internal_key),
                                                     s.layer_branch.bytes())};
        any = true;
      }
      // A source with no passing row of the key has already moved past it.
      if (passing) {
        if (s.inherited) {
          if (auto r = step_past_key(s, key, view.branch); !r) return std::unexpected(r.error());
        } else if (auto r = step_own_past_key(s, key, rows[i]); !r) {
          return std::unexpected(r.error());
        }
      }
      tournament.replay();
      i = tournament.top();
    } while (still_at_key(sources[i], key));
    if (!any) continue;
    // A live version that had expired hides the key.
    if (own.upper_timestamp && !best.tombstone && best.expiry != 0 && best.expiry <= *own.upper_timestamp) {
      continue;
    }
    if (best.foreign) return std::unexpected(B{B::InvalidInheritedLayer{"inherited scan row branch rewrite failed"}});
    if (best.tombstone) continue;
    if (instant && best.expiry != 0 && best.expiry <= *instant) continue;
    ++live;
  }
  return live;
}

std::expected<std::vector<ScanRow>, BranchRuntimeError> branch_scan(const ReadView& view, const ScanRange& range,
                                                                    ReadTarget target,
                                                                    std::optional<std::uint64_t> after_version,
                                                                    std::optional<std::uint64_t> limit,
                                                                    std::optional<std::uint64_t> live_at) {
  std::vector<ScanRow> result;
  if (limit && *limit == 0) return result;
  std::uint64_t live = 0;
  std::optional<BranchRuntimeError> failure;
  auto done = branch_scan_visit(view, range, target, after_version, [&](const ScanRowView& handed, RowSource source) {
    auto row = storage_row_of_view(handed);
    if (!row) {
      failure = std::move(row.error());
      return false;
    }
    result.push_back(ScanRow{std::move(*row), source});
    if (!scan_row_live(result.back().row, live_at)) return true;
    live = saturating_add(live, 1);
    return !limit || live < *limit;
  });
  if (!done) return std::unexpected(done.error());
  if (failure) return std::unexpected(std::move(*failure));
  return result;
}

std::expected<std::vector<ScanRow>, BranchRuntimeError> read_view_scan(const ReadView& view,
                                                                       const BranchScanRange& range,
                                                                       ReadTarget target,
                                                                       std::optional<std::uint64_t> limit) {
  return read_view_scan_as_of(view, range, target, std::nullopt, limit, std::nullopt);
}

std::expected<std::vector<ScanRow>, BranchRuntimeError> read_view_scan_as_of(
    const ReadView& view, const BranchScanRange& range, ReadTarget target, std::optional<std::uint64_t> lower,
    std::optional<std::uint64_t> limit, std::optional<std::uint64_t> expiry_time) {
  if (auto r = check_read_target(view, range.branch); !r) return std::unexpected(r.error());
  if (auto r = check_timestamp_floor(view, target); !r) return std::unexpected(r.error());
  return branch_scan(view, range.range, target, lower, limit, expiry_time);
}

std::expected<void, BranchRuntimeError> read_view_scan_visit(const ReadView& view, const BranchScanRange& range,
                                                             ReadTarget target, std::optional<std::uint64_t> lower,
                                                             ScanRowVisitor visit) {
  if (auto r = check_read_target(view, range.branch); !r) return std::unexpected(r.error());
  if (auto r = check_timestamp_floor(view, target); !r) return std::unexpected(r.error());
  return branch_scan_visit(view, range.range, target, lower, visit);
}

std::expected<std::vector<ScanRow>, BranchRuntimeError> read_view_scan_all(const ReadView& view,
                                                                           const BranchScanRange& range,
                                                                           ReadTarget target) {
  std::optional<std::uint64_t> expiry;
  if (target.kind == ReadTargetKind::Timestamp) expiry = target.value;
  return read_view_scan_as_of(view, range, target, std::nullopt, std::nullopt, expiry);
}

namespace {

std::expected<Bytes, BranchRuntimeError> space_prefix(const BranchId& branch, std::string_view space,
                                                      std::uint8_t storage_space) {
  auto key = new_physical_key(branch, space, storage_space, {});
  if (!key) return std::unexpected(B{B::InvalidReadBound{"scan physical key bound is invalid"}});
  Bytes out = encode_physical_key(*key);
  out.resize(out.size() - 2);  // drop the empty user key's terminator
  return out;
}

}  // namespace

std::expected<ScanBound, BranchRuntimeError> scan_bound_physical_key(const BranchId& branch, std::string_view space,
                                                                     std::uint8_t storage_space,
                                                                     const UserKeyBound& bound) {
  if (bound.kind == ScanBound::Kind::Unbounded) return ScanBound::unbounded();
  auto key = new_physical_key(branch, space, storage_space, bound.user_key);
  if (!key) return std::unexpected(B{B::InvalidReadBound{"scan physical key bound is invalid"}});
  return ScanBound{bound.kind, encode_physical_key(*key)};
}

std::expected<BranchScanRange, BranchRuntimeError> prefix_scan_range(const BranchId& branch, std::string_view space,
                                                                     std::uint8_t storage_space,
                                                                     BytesView user_prefix) {
  auto prefix = space_prefix(branch, space, storage_space);
  if (!prefix) return std::unexpected(prefix.error());
  for (std::uint8_t b : user_prefix) {
    prefix->push_back(b);
    if (b == 0x00) prefix->push_back(0x01);
  }
  return BranchScanRange{branch, PhysicalKeyRange{std::move(*prefix), {}, {}}};
}

std::expected<BranchScanRange, BranchRuntimeError> user_key_scan_range(const BranchId& branch, std::string_view space,
                                                                       std::uint8_t storage_space,
                                                                       const UserKeyBound& lower,
                                                                       const UserKeyBound& upper) {
  auto prefix = space_prefix(branch, space, storage_space);
  if (!prefix) return std::unexpected(prefix.error());
  auto lo = scan_bound_physical_key(branch, space, storage_space, lower);
  if (!lo) return std::unexpected(lo.error());
  auto hi = scan_bound_physical_key(branch, space, storage_space, upper);
  if (!hi) return std::unexpected(hi.error());
  return BranchScanRange{branch, PhysicalKeyRange{std::move(*prefix), std::move(*lo), std::move(*hi)}};
}

std::expected<bool, BranchRuntimeError> table_starts_after_scan(const TableDescriptor& table,
                                                                const ScanRange& range) {
  if (std::holds_alternative<InternalKeyRange>(range)) return false;
  auto pr = table_physical_range(table);
  if (!pr) return std::unexpected(pr.error());
  const Bytes& f = pr->first;
  if (const auto* r = std::get_if<PhysicalKeyRange>(&range)) {
    if (auto succ = prefix_successor(r->prefix); succ && compare_bytes(f, *succ) >= 0) return true;
    switch (r->upper.kind) {
      case ScanBound::Kind::Unbounded: return false;
      case ScanBound::Kind::Included: return compare_bytes(f, r->upper.key) > 0;
      case ScanBound::Kind::Excluded: return compare_bytes(f, r->upper.key) >= 0;
    }
    return false;
  }
  auto succ = prefix_successor(std::get<InternalKeyPrefix>(range).prefix);
  return succ && compare_bytes(f, *succ) >= 0;
}

std::expected<bool, BranchRuntimeError> table_ends_before_scan(const TableDescriptor& table,
                                                               const ScanRange& range) {
  if (std::holds_alternative<InternalKeyRange>(range)) return false;
  auto pr = table_physical_range(table);
  if (!pr) return std::unexpected(pr.error());
  const Bytes& l = pr->last;
  if (const auto* r = std::get_if<PhysicalKeyRange>(&range)) {
    if (compare_bytes(l, r->prefix) < 0) return true;
    switch (r->lower.kind) {
      case ScanBound::Kind::Unbounded: return false;
      case ScanBound::Kind::Included: return compare_bytes(l, r->lower.key) < 0;
      case ScanBound::Kind::Excluded: return compare_bytes(l, r->lower.key) <= 0;
    }
    return false;
  }
  return compare_bytes(l, std::get<InternalKeyPrefix>(range).prefix) < 0;
}

}  // namespace velmor::storage
