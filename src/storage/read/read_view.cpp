/*
 * Assembles a ReadView from a branch's active table, frozen tables, own levels and inherited
 * layers, and refuses one whose parts disagree with the BranchFacts given with them. The cheap
 * path compares the branch id and counts; the full path starts with that, then checks level layout
 * and inherited layers and recomputes the version and timestamp extremes. Level lists sit behind a
 * shared pointer and are copied before an edit when another holder exists. The remaining code
 * orders sources, turns read targets into bounds, derives physical key ranges and tests a target
 * against a built view. Failures come back as BranchRuntimeError values, so a result must be
 * tested before it is used.
 */
#include "storage/read/read_view.h"

#include <algorithm>

#include "core/panic.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/table/memory_range_cursor.h"

namespace velmor::storage {

namespace {

using B = BranchRuntimeError;

int compare_branch(const BranchId& a, const BranchId& b) { return compare_bytes(a.bytes(), b.bytes()); }

// An unset bound takes v itself, so the first value sets both ends and "nothing seen" stays
// distinct from 0. With 5 and 9 held, 12 gives 5 and 12.
void widen(std::optional<std::uint64_t>& lo, std::optional<std::uint64_t>& hi, std::uint64_t v) {
  lo = lo ? std::min(*lo, v) : v;
  hi = hi ? std::max(*hi, v) : v;
}
void widen_max(std::optional<std::uint64_t>& hi, std::uint64_t v) { hi = hi ? std::max(*hi, v) : v; }

}  // namespace

// A strict order: two equal sources give false both ways. Kinds compare by enumerator value, so
// reordering RowSource::Kind changes which source wins a tie on the commit version. Within a kind
// the lower level wins first, then the lower index: level 1 index 7 precedes level 2 index 0.
bool row_source_precedes(const RowSource& a, const RowSource& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  switch (a.kind) {
    case RowSource::Kind::Active: return false;
    case RowSource::Kind::Frozen: return a.index < b.index;
    case RowSource::Kind::Level:
      if (a.level != b.level) return a.level < b.level;
      return a.index < b.index;
    case RowSource::Kind::Inherited:
      if (a.index != b.index) return a.index < b.index;
      // Reached only when two layers carry the same index; comparing the branch bytes keeps the
      // result independent of the order in which sources are visited.
      return compare_branch(a.source_branch, b.source_branch) < 0;
  }
  return false;
}

// At most one of the two bounds is set. A target of another kind leaves both unset, which means no
// cut at all.
VersionBound version_bound_for(ReadTarget target) {
  VersionBound bound;
  if (target.kind == ReadTargetKind::Version) bound.upper_version = target.value;
  if (target.kind == ReadTargetKind::Timestamp) bound.upper_timestamp = target.value;
  return bound;
}

const TableLevels& ViewLevels::empty_levels() {
  static const TableLevels none;
  return none;
}

// For an empty list shared_ stays null, and that null stands for "no levels"; members that touch
// shared_ must test it first.
ViewLevels::ViewLevels(TableLevels levels) {
  // A branch without level tables (every new branch until its first flush)
  // shares the one empty list: its views are built on every commit.
  if (levels.empty()) return;
  shared_ = std::make_shared<Shared>();
  shared_->levels = std::move(levels);
  const TableLevels& all = shared_->levels;
  // newest_from[n] is the highest commit_max found in level n or deeper. The extra last entry
  // stays unset so that the deepest level can read n + 1 like the others. Levels with commit_max
  // {9}, {4, 7} and {5} give 9, 7, 5, unset.
  shared_->newest_from.assign(all.size() + 1, std::nullopt);
  // Runs from the deepest level up, because each entry builds on the one below it. The decrement
  // inside the test lets the unsigned index stop after 0 without wrapping.
  for (std::size_t n = all.size(); n-- > 0;) {
    std::optional<std::uint64_t> newest = shared_->newest_from[n + 1];
    for (const auto& t : all[n]) newest = newest ? std::max(*newest, t.commit_max) : t.commit_max;
    shared_->newest_from[n] = newest;
  }
  shared_->newest_known = true;
}

// The revision is recorded so the view can be tied to the state of the levels it was built from;
// edit() resets it to 0 because the list may then differ.
ViewLevels::ViewLevels(const BranchLevels& levels) : ViewLevels(levels.get()) { taken_at_ = levels.revision(); }

// Answers from newest_from when it can and scans the tables otherwise. If the newest table from
// first_level on ends at 9, a bound of 12 or no bound returns 9 at once, while a bound of 6 needs
// the scan. Unset means there is no level or table to look at.
std::optional<std::uint64_t> ViewLevels::version_ceiling(std::size_t first_level,
                                                         std::optional<std::uint64_t> version) const {
  if (!shared_ || first_level >= shared_->levels.size()) return std::nullopt;
  if (shared_->newest_known) {
    const std::optional<std::uint64_t> newest = shared_->newest_from[first_level];
    // Every table's rows lie at or below its commit_max, so when the bound
    // does not cut below the newest table, the newest one is the answer.
    if (!newest || !version || *newest <= *version) return newest;
  }
  return level_version_ceiling(shared_->levels, first_level, version);
}

// Copy on write: a list held by another ViewLevels is cloned first, so that holder keeps seeing
// its old tables. Use the returned reference before copying this object again, since a later write
// through it would reach the shared list.
TableLevels& ViewLevels::edit() {
  if (!shared_) {
    shared_ = std::make_shared<Shared>();
  } else if (shared_.use_count() != 1) {
    shared_ = std::make_shared<Shared>(*shared_);
  }
  // The caller may change any table through the reference, so newest_from can no longer be relied
  // on. Nothing here rebuilds it: ceilings for this list come from the full scan from now on.
  shared_->newest_known = false;
  taken_at_ = 0;
  return shared_->levels;
}

// Gives an upper limit, not a version known to exist. For a table spanning 3 to 20 and a bound of
// 10 the result is 10, even if no row was written at 10. Tables that start above the bound are
// skipped, and unset comes back when none remain.
std::optional<std::uint64_t> level_version_ceiling(const TableLevels& levels, std::size_t first_level,
                                                   std::optional<std::uint64_t> version) {
  std::optional<std::uint64_t> out;
  for (std::size_t n = first_level; n < levels.size(); ++n) {
    for (const auto& t : levels[n]) {
      if (version && t.commit_min > *version) continue;
      const std::uint64_t v = version ? std::min(t.commit_max, *version) : t.commit_max;
      out = out ? std::max(*out, v) : v;
    }
  }
  return out;
}

namespace {

// Every field of a descriptor takes part; one added to TableDescriptor must
// be added here too (the size check below is the reminder).
static_assert(sizeof(TableDescriptor) == 208, "compare every TableDescriptor field in same_table");
// The keys and identity, which are byte strings, come last, so a difference in a cheaper field
// ends the comparison before they are read.
bool same_table(const TableDescriptor& a, const TableDescriptor& b) {
  return a.level == b.level && a.source == b.source && a.row_count == b.row_count && a.commit_min == b.commit_min &&
         a.commit_max == b.commit_max && a.source_branch == b.source_branch && a.timestamp_range == b.timestamp_range &&
         a.materialized == b.materialized && a.identity == b.identity && a.first_key == b.first_key &&
         a.last_key == b.last_key;
}

}  // namespace

// Position counts: the same tables in another order within a level are unequal, and so are two
// lists that differ only by an empty level at the end.
bool same_table_levels(const TableLevels& a, const TableLevels& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t l = 0; l < a.size(); ++l) {
    if (a[l].size() != b[l].size()) return false;
    for (std::size_t i = 0; i < a[l].size(); ++i) {
      if (!same_table(a[l][i], b[l][i])) return false;
    }
  }
  return true;
}

// Looks at the branch id and at counts, and reports the first mismatch. The contents of rows and
// tables are left to validate_read_view_sources.
std::expected<void, BranchRuntimeError> check_read_view_facts(const BranchId& branch, const MutableTable& active,
                                                              std::size_t frozen_count, const ViewLevels& levels,
                                                              std::size_t inherited_count, const BranchFacts& facts) {
  if (branch != facts.branch_id) return invalid_branch_state("read view branch id must match branch facts");
  if (table_source_counts(active).row_count != facts.active_row_count) {
    return invalid_branch_state("read view active row count must match branch facts");
  }
  if (frozen_count != facts.frozen_table_count) {
    return invalid_branch_state("read view frozen table count must match branch facts");
  }
  if (level_table_count(levels) != facts.owned_table_count) {
    return invalid_branch_state("read view owned table count must match branch facts");
  }
  if (inherited_count != facts.inherited_layer_count) {
    return invalid_branch_state("read view inherited layer count must match branch facts");
  }
  return {};
}

namespace {

// The two table-by-table refusals as the caller names them: a layer checked
// for installation speaks of the source branch, a read view of the layer.
struct InheritedTableReasons {
  StaticText branch;
  StaticText rows;
};
constexpr InheritedTableReasons kInstalledLayerReasons{"inherited table branch id must match source branch",
                                                      "inherited table rows must match source branch"};
constexpr InheritedTableReasons kReadViewLayerReasons{"inherited table source branch must match layer",
                                                     "inherited table rows must match layer source branch"};

// Runs from whole-layer checks to single tables: count, layout, duplicate identities, then branch,
// keys and fork version of each table. With a fork version of 10 a table spanning 8 to 15 is
// accepted, since part of it may be visible, while one spanning 11 to 15 is refused.
std::expected<void, BranchRuntimeError> check_inherited_layer_tables(const InheritedLayer& layer,
                                                                     const InheritedTableReasons& reasons) {
  if (level_table_count(layer.levels) != layer.descriptor_table_count) {
    return invalid_inherited_layer("inherited layer table count must match descriptor");
  }
  if (auto r = validate_branch_level_layout(layer.levels); !r) return std::unexpected(r.error());
  // Identities from all levels go into one list, so a table repeated in two different levels is
  // caught too. Sorting puts equal ones side by side, and sorting pointers avoids copying the
  // bytes; they stay valid because the layer is not changed here.
  std::vector<const Bytes*> identities;
  for (const auto& level : layer.levels) {
    for (const auto& t : level) identities.push_back(&t.identity);
  }
  std::sort(identities.begin(), identities.end(), [](const Bytes* a, const Bytes* b) { return bytes_less(*a, *b); });
  for (std::size_t i = 1; i < identities.size(); ++i) {
    if (bytes_equal(*identities[i - 1], *identities[i])) {
      return invalid_inherited_layer("inherited layer tables must not contain duplicate table identities");
    }
  }
  const auto& src = layer.source_branch.bytes();
  for (const auto& level : layer.levels) {
    for (const auto& t : level) {
      if (t.source_branch != layer.source_branch) {
        return invalid_inherited_layer(reasons.branch);
      }
      // Keys in a table are sorted, so when the first and the last both begin with the source
      // branch's id, those between them do as well. Two comparisons therefore cover the whole
      // table without reading a row.
      const bool keys_of_source = t.first_key && t.last_key && t.first_key->size() >= 16 && t.last_key->size() >= 16 &&
                                  bytes_start_with(*t.first_key, src) && bytes_start_with(*t.last_key, src);
      if (!keys_of_source) return invalid_inherited_layer(reasons.rows);
      // A table wholly above the fork version holds nothing the child may
      // read: the layer was built from the wrong tables.
      if (t.commit_min > layer.fork_version) {
        return invalid_inherited_layer("inherited table has no rows at or before the fork version");
      }
    }
  }
  return {};
}

}  // namespace

std::expected<void, BranchRuntimeError> validate_inherited_layer_tables(const InheritedLayer& layer) {
  return check_inherited_layer_tables(layer, kInstalledLayerReasons);
}

// An empty optional means that no table runs past the fork version, so the stored table facts
// already describe what the child sees. Otherwise stored facts and row scans are mixed: with a
// fork version of 10, a table ending at 7 adds its stored facts, and one ending at 15 is read row
// by row.
std::expected<std::optional<InheritedLayerSummary>, BranchRuntimeError> inherited_layer_visible_facts(
    const InheritedLayer& layer) {
  bool runs_past_fork = false;
  for (const auto& level : layer.levels) {
    for (const auto& t : level) runs_past_fork = runs_past_fork || t.commit_max > layer.fork_version;
  }
  if (!runs_past_fork) return std::optional<InheritedLayerSummary>{};
  std::optional<std::uint64_t> max_version;
  std::optional<std::uint64_t> ts_min;
  std::optional<std::uint64_t> ts_max;
  for (const auto& level : layer.levels) {
    for (const auto& t : level) {
      if (t.commit_max <= layer.fork_version) {
        // Wholly visible: its stored facts are the facts of its rows.
        widen_max(max_version, t.commit_max);
        if (t.timestamp_range) {
          widen(ts_min, ts_max, t.timestamp_range->first);
          widen(ts_min, ts_max, t.timestamp_range->second);
        }
        continue;
      }
      // The stored timestamp range of this table may come from rows above the fork version, so the
      // range of the visible rows can only be found by reading them.
      auto cursor = open_table_cursor(*t.source, std::nullopt);
      if (!cursor->rewind()) return invalid_branch_state("reader cursor seek failed");
      while (cursor->valid()) {
        const StorageRow& row = cursor->row()->row;
        if (row.commit_version <= layer.fork_version) {
          widen_max(max_version, row.commit_version);
          widen(ts_min, ts_max, row.timestamp);
        }
        // A failed step is returned as an error, not treated as the end of the table; otherwise
        // the facts would silently cover only some of the rows.
        if (!cursor->advance()) return invalid_branch_state("reader cursor advance failed");
      }
    }
  }
  // If the scan met no row at or below the fork version, the version is 0 and both timestamps stay
  // unset.
  return std::optional<InheritedLayerSummary>{InheritedLayerSummary{max_version.value_or(0), ts_min, ts_max}};
}

std::expected<InheritedLayerSummary, BranchRuntimeError> inherited_layer_summary(const InheritedLayer& layer) {
  auto visible = inherited_layer_visible_facts(layer);
  if (!visible) return std::unexpected(std::move(visible.error()));
  // The first star opens the expected, the second the optional inside it. An empty optional falls
  // through to the stored facts below, which are exact in that case because no table passes the
  // fork version.
  if (*visible) return **visible;
  InheritedLayerSummary summary;
  for (const auto& level : layer.levels) {
    for (const auto& t : level) {
      summary.max_commit_version = std::max(summary.max_commit_version, t.commit_max);
      if (t.timestamp_range) {
        widen(summary.timestamp_min, summary.timestamp_max, t.timestamp_range->first);
        widen(summary.timestamp_min, summary.timestamp_max, t.timestamp_range->second);
      }
    }
  }
  return summary;
}

// The parts are taken by value and moved into the view only after the check has passed, so the
// counts are read while the containers are still whole.
std::expected<ReadView, BranchRuntimeError> validate_read_view_facts(const BranchId& branch, MutableTable active,
                                                                     std::vector<FrozenTable> frozen,
                                                                     ViewLevels levels,
                                                                     std::vector<InheritedLayer> inherited,
                                                                     BranchFacts facts) {
  if (auto ok = check_read_view_facts(branch, active, frozen.size(), levels, inherited.size(), facts); !ok) {
    return std::unexpected(ok.error());
  }
  ReadView view;
  view.branch = branch;
  view.facts = std::move(facts);
  view.active = std::move(active);
  view.frozen = std::move(frozen);
  view.levels = std::move(levels);
  view.inherited = std::move(inherited);
  view.timeline_bounded = true;
  return view;
}

// The full check, which walks each row of the active and frozen tables. It relies on table
// descriptors for the levels, and on a layer's summary or descriptors for inherited data, so it
// opens no table cursor.
std::expected<ReadView, BranchRuntimeError> validate_read_view_sources(const BranchId& branch, MutableTable active,
                                                                       std::vector<FrozenTable> frozen,
                                                                       ViewLevels levels,
                                                                       std::vector<InheritedLayer> inherited,
                                                                       BranchFacts facts) {
  auto view = validate_read_view_facts(branch, std::move(active), std::move(frozen), std::move(levels),
                                       std::move(inherited), std::move(facts));
  if (!view) return view;
  if (auto r = validate_branch_level_layout(view->levels); !r) return std::unexpected(r.error());
  for (const auto& layer : view->inherited) {
    if (layer.source_branch == branch) return invalid_inherited_layer("inherited layer source branch must differ from child branch");
    // An unavailable layer refuses the whole view. An inactive one is accepted and must still pass
    // the table checks, but it is left out of the recomputed facts below.
    if (layer.status == InheritedLayerStatus::Unavailable) {
      return invalid_inherited_layer("unavailable inherited layers cannot be read");
    }
    if (auto ok = check_inherited_layer_tables(layer, kReadViewLayerReasons); !ok) return std::unexpected(ok.error());
  }
  // Recompute the facts from every source.
  std::optional<std::uint64_t> max_version;
  std::optional<std::uint64_t> ts_min;
  std::optional<std::uint64_t> ts_max;
  // A row of another branch is turned away before it can widen the facts; the callers turn false
  // into the error.
  auto take_row = [&](const KeyedRow& r) -> bool {
    if (r.row.key.branch_id != branch) return false;
    widen_max(max_version, r.row.commit_version);
    widen(ts_min, ts_max, r.row.timestamp);
    return true;
  };
  for (const auto& r : mutable_table_rows(view->active)) {
    if (!take_row(r)) return invalid_branch_state("read view source rows must match the view branch");
  }
  for (const auto& f : view->frozen) {
    for (const auto& r : frozen_table_rows(f)) {
      if (!take_row(r)) return invalid_branch_state("read view source rows must match the view branch");
    }
  }
  auto take_table = [&](const TableDescriptor& t) {
    // A table with neither rows nor a first key adds nothing, so its commit_max cannot raise the
    // recomputed maximum.
    if (t.row_count == 0 && !t.first_key) return;
    widen_max(max_version, t.commit_max);
    if (t.timestamp_range) {
      widen(ts_min, ts_max, t.timestamp_range->first);
      widen(ts_min, ts_max, t.timestamp_range->second);
    }
  };
  for (const auto& level : view->levels) {
    for (const auto& t : level) take_table(t);
  }
  for (const auto& layer : view->inherited) {
    if (layer.status == InheritedLayerStatus::Inactive) continue;
    // A summary takes precedence over the descriptors, which may count rows past the fork version:
    // with a fork version of 10 and a table ending at 15, the descriptors alone would give 15.
    if (const auto* s = std::get_if<InheritedLayerSummary>(&layer.summary)) {
      widen_max(max_version, s->max_commit_version);
      if (s->timestamp_min) widen(ts_min, ts_max, *s->timestamp_min);
      if (s->timestamp_max) widen(ts_min, ts_max, *s->timestamp_max);
    } else {
      for (const auto& level : layer.levels) {
        for (const auto& t : level) take_table(t);
      }
    }
  }
  // These are compared as optionals: an unset value equals only another unset one, so a view
  // without rows does not match a recorded 0.
  if (max_version != view->facts.max_commit_version || ts_min != view->facts.timestamp_min ||
      ts_max != view->facts.timestamp_max) {
    return invalid_branch_state("read view source facts must match branch facts");
  }
  return view;
}

namespace {

// The checks of decode_internal_key, in its order and with its errors,
// building nothing. A key that decodes re-encodes to itself (the escaping
// admits one form per key), so no comparison with a re-encoding is needed.
std::expected<void, StorageFormatError> check_internal_key_bytes(BytesView key) {
  // The length test must come first, since the physical part is taken only from a key long enough
  // to hold one.
  if (key.size() < kMinInternalKeyLen) {
    return std::unexpected(StorageFormatError::InsufficientBytes{"internal_key", kMinInternalKeyLen, key.size()});
  }
  return check_physical_key_bytes(internal_key_physical_part(key));
}

}  // namespace

// The result points into the descriptor's own key bytes and must not outlive them;
// table_physical_range returns copies for longer use. Missing keys give InvalidRange, malformed
// ones DecodeFormat, and the first key is reported before the last.
std::expected<PhysicalRangeView, BranchRuntimeError> table_physical_range_view(const TableDescriptor& table) {
  if (!table.first_key || !table.last_key) {
    return std::unexpected(B{B::TableRuntime{TableRuntimeError{TableRuntimeError::InvalidRange{"key_range"}}}});
  }
  if (auto ok = check_internal_key_bytes(*table.first_key); !ok) {
    return std::unexpected(B{B::TableRuntime{TableRuntimeError{TableRuntimeError::DecodeFormat{ok.error()}}}});
  }
  if (auto ok = check_internal_key_bytes(*table.last_key); !ok) {
    return std::unexpected(B{B::TableRuntime{TableRuntimeError{TableRuntimeError::DecodeFormat{ok.error()}}}});
  }
  return PhysicalRangeView{internal_key_physical_part(*table.first_key), internal_key_physical_part(*table.last_key)};
}

std::expected<PhysicalRange, BranchRuntimeError> table_physical_range(const TableDescriptor& table) {
  auto range = table_physical_range_view(table);
  if (!range) return std::unexpected(range.error());
  return PhysicalRange{to_bytes(range->first), to_bytes(range->last)};
}

// Both ends belong to the range, so a..f and f..k overlap while a..f and g..k do not. Only
// physical parts are compared, so two versions of one key count as the same position. A table
// lacking either key overlaps nothing.
bool key_ranges_overlap(const TableDescriptor& a, const TableDescriptor& b) {
  if (!a.first_key || !a.last_key || !b.first_key || !b.last_key) return false;
  const BytesView af = internal_key_physical_part(*a.first_key);
  const BytesView al = internal_key_physical_part(*a.last_key);
  const BytesView bf = internal_key_physical_part(*b.first_key);
  const BytesView bl = internal_key_physical_part(*b.last_key);
  return compare_bytes(af, bl) <= 0 && compare_bytes(bf, al) <= 0;
}

// Requires each table's stored level to match its place in the list and, from level 1 down, tables
// sorted by key without overlap. That order is what allows at most one table per such level to
// hold a given key.
std::expected<void, BranchRuntimeError> validate_branch_level_layout(const TableLevels& levels) {
  if (levels.size() > kMaxBranchLevels) {
    return invalid_branch_state("branch-owned table level index must fit in BranchLevel");
  }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    for (const auto& t : levels[i]) {
      if (t.level != i) return invalid_branch_state("branch-owned table descriptor level must match level index");
    }
    // Level 0 tables may overlap and come in any key order, and a lone table has no neighbour to
    // clash with, so neither case goes through the key checks.
    if (i == 0 || levels[i].size() < 2) continue;
    // This pass must finish before the next loop, which dereferences the first keys, and
    // key_ranges_overlap would report a table without keys as not overlapping.
    for (const auto& t : levels[i]) {
      if (!t.first_key || !t.last_key) return invalid_branch_state("branch-owned table must contain at least one physical key");
    }
    // Comparing neighbours is enough: if each table ends before the next begins, no two tables
    // further apart can meet. For a..c, d..f, e..h the second pair fails.
    for (std::size_t k = 1; k < levels[i].size(); ++k) {
      const auto& earlier = levels[i][k - 1];
      const auto& later = levels[i][k];
      const bool sorted = compare_bytes(internal_key_physical_part(*earlier.first_key),
                                        internal_key_physical_part(*later.first_key)) <= 0;
      if (!sorted || key_ranges_overlap(earlier, later)) {
        return invalid_branch_state("branch-owned nonzero levels must be sorted and non-overlapping by physical key range");
      }
    }
  }
  return {};
}

// Maps commit versions to timestamps by reading the rows of the active table, the frozen tables
// and the branch's own levels. Inherited layers are not read.
std::expected<std::map<std::uint64_t, std::uint64_t>, BranchRuntimeError> read_view_timeline_rows(
    const ReadView& view) {
  std::map<std::uint64_t, std::uint64_t> out;
  auto take = [&](const StorageRow& row) {
    // The first timestamp met for a version stays, because try_emplace does not overwrite; the
    // visiting order of active, frozen, then levels therefore decides. Version 0 is skipped.
    if (row.key.branch_id == view.branch && row.commit_version != 0) out.try_emplace(row.commit_version, row.timestamp);
  };
  for (const auto& r : mutable_table_rows(view.active)) take(r.row);
  for (const auto& f : view.frozen) {
    for (const auto& r : frozen_table_rows(f)) take(r.row);
  }
  for (const auto& level : view.levels) {
    for (const auto& t : level) {
      auto cursor = open_table_cursor(*t.source, std::nullopt);
      if (!cursor->rewind()) return invalid_branch_state("reader cursor seek failed");
      while (cursor->valid()) {
        take(cursor->row()->row);
        if (!cursor->advance()) return invalid_branch_state("reader cursor advance failed");
      }
    }
  }
  return out;
}

std::expected<void, BranchRuntimeError> check_read_target(const ReadView& view, const BranchId& branch) {
  if (branch != view.branch) {
    return std::unexpected(B{B::InvalidBranchRow{"read target branch id does not match read view branch"}});
  }
  return {};
}

// Only timestamp targets are tested, and only a floor with flag 2 counts. The floor itself is
// still readable: with a floor of 100, a target of 100 passes and 99 is refused, with both times
// in the error.
std::expected<void, BranchRuntimeError> check_timestamp_floor(const ReadView& view, ReadTarget target) {
  if (target.kind != ReadTargetKind::Timestamp) return {};
  if (view.timestamp_floor.flag == 2 && target.value < view.timestamp_floor.timestamp) {
    return std::unexpected(B{B::InsufficientTimestampHistory{
        .branch_id = view.branch,
        .requested_timestamp = Timestamp{target.value},
        .earliest_available_timestamp = Timestamp{view.timestamp_floor.timestamp},
        .source = TimestampHistorySource::Combined}});
  }
  return {};
}

}  // namespace velmor::storage
