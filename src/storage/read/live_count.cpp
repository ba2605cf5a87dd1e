#include "storage/read/live_count.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/read/branch_scan.h"
#include "storage/table/memory_range_cursor.h"
#include "storage/table/scan_bounded_cursor.h"

namespace velmor::storage {
namespace {

struct LevelTableRef {
  std::size_t level = 0;
  std::size_t index = 0;
  PhysicalRange keys;
};

// Whether every row of `table` passes the target: then its key facts say
// what a read at the target sees of it.
bool table_below_target(const TableDescriptor& table, ReadTarget target) {
  if (target.kind == ReadTargetKind::Timestamp) {
    return table.timestamp_range && table.timestamp_range->second <= target.value;
  }
  return target.kind == ReadTargetKind::Latest || table.commit_max <= target.value;
}

bool table_inside_range(const TableDescriptor& table, const ScanRange& range) {
  return table.first_key && table.last_key && scan_range_contains(range, *table.first_key) &&
         scan_range_contains(range, *table.last_key);
}

// Whether a table's cursor finds a row whose physical key lies strictly
// between the ends of `keys`: one seek.
std::expected<bool, BranchRuntimeError> memory_rows_inside(TableRowCursorPtr cursor, const PhysicalRange& keys) {
  ScanRange inside = PhysicalKeyRange{Bytes{}, ScanBound::excluded(keys.first), ScanBound::excluded(keys.last)};
  ScanBoundedCursor bounded(std::move(cursor), std::move(inside));
  if (auto r = bounded.rewind(); !r) {
    return std::unexpected(BranchRuntimeError{BranchRuntimeError::TableRuntime{std::move(r.error())}});
  }
  return bounded.valid();
}

// Whether a level table holds a key strictly between the ends of `keys`,
// found by one seek. A table whose range leaves that stretch alone is not
// read at all.
std::expected<bool, BranchRuntimeError> level_rows_inside(const LevelTableRef& other, const TableDescriptor& table,
                                                          const PhysicalRange& keys) {
  if (compare_bytes(other.keys.first, keys.last) >= 0 || compare_bytes(other.keys.last, keys.first) <= 0) return false;
  if (!table.source) return true;
  return memory_rows_inside(table.source->open_cursor(std::nullopt), keys);
}

// Whether the table's newest row of `physical_key` is live.
std::expected<bool, BranchRuntimeError> newest_row_live(const TableSource& source, BytesView physical_key) {
  auto versions = source.key_versions(physical_key);
  if (!versions) return std::unexpected(BranchRuntimeError{BranchRuntimeError::TableRuntime{std::move(versions.error())}});
  return !versions->empty() && !versions->front().row.is_tombstone;
}

struct FactsTable {
  PhysicalRange keys;
  std::uint64_t live_between_ends = 0;
  std::uint64_t rows = 0;
};

// The own level tables whose keys between their ends a count takes from
// their facts, in key order.
std::expected<std::vector<FactsTable>, BranchRuntimeError> tables_counted_from_facts(
    const ReadView& view, const ScanRange& range, ReadTarget target, bool expiry_matters) {
  std::vector<FactsTable> out;
  // An inherited layer's rows share the branch's keys once rewritten; a view
  // reading any is merged whole.
  for (const InheritedLayer& layer : view.inherited) {
    if (inherited_layer_readable(layer.status) && level_table_count(layer.levels) > 0) return out;
  }
  std::vector<LevelTableRef> all;
  const TableLevels& levels = view.levels;
  for (std::size_t n = 0; n < levels.size(); ++n) {
    for (std::size_t i = 0; i < levels[n].size(); ++i) {
      auto keys = table_physical_range(levels[n][i]);
      if (!keys) return std::unexpected(keys.error());
      all.push_back(LevelTableRef{n, i, std::move(*keys)});
    }
  }
  // Neighbouring tables often share one key at their ends (a flush or an
  // output cut between two versions of one key), and a table may hold rows
  // outside the range (other spaces): only keys strictly between a table's
  // ends, in any other source, keep it from its facts. The ends are merged.
  for (const LevelTableRef& ref : all) {
    const TableDescriptor& table = levels[ref.level][ref.index];
    if (!table.source || compare_bytes(ref.keys.first, ref.keys.last) >= 0) continue;
    if (!table_below_target(table, target) || !table_inside_range(table, range)) continue;
    const std::optional<TableKeyFacts> facts = table.source->key_facts();
    if (!facts || (expiry_matters && facts->expiring_key_count > 0)) continue;
    // A table whose range many others cross is merged without asking them
    // all: each answer costs a seek.
    constexpr std::size_t kMostSeeks = 8;
    bool shared = false;
    std::size_t crossing = 0;
    for (const LevelTableRef& other : all) {
      if (&other == &ref) continue;
      if (compare_bytes(other.keys.first, ref.keys.last) >= 0 || compare_bytes(other.keys.last, ref.keys.first) <= 0) {
        continue;
      }
      if (++crossing > kMostSeeks) {
        shared = true;
        break;
      }
      auto inside = level_rows_inside(other, levels[other.level][other.index], ref.keys);
      if (!inside) return std::unexpected(inside.error());
      if ((shared = *inside)) break;
    }
    if (shared) continue;
    auto in_active = memory_rows_inside(open_mutable_table_cursor(view.active), ref.keys);
    if (!in_active) return std::unexpected(in_active.error());
    shared = *in_active;
    for (std::size_t f = 0; !shared && f < view.frozen.size(); ++f) {
      auto in_frozen = memory_rows_inside(open_frozen_table_cursor(view.frozen[f]), ref.keys);
      if (!in_frozen) return std::unexpected(in_frozen.error());
      shared = *in_frozen;
    }
    if (shared) continue;
    std::uint64_t live = facts->live_key_count;
    for (const Bytes* end : {&ref.keys.first, &ref.keys.last}) {
      auto end_live = newest_row_live(*table.source, *end);
      if (!end_live) return std::unexpected(end_live.error());
      // Facts that disagree with the table's rows leave it to the merge.
      if (*end_live && live == 0) {
        live = UINT64_MAX;
        break;
      }
      if (*end_live) --live;
    }
    if (live == UINT64_MAX) continue;
    out.push_back(FactsTable{ref.keys, live, table.row_count});
  }
  std::sort(out.begin(), out.end(),
            [](const FactsTable& a, const FactsTable& b) { return compare_bytes(a.keys.first, b.keys.first) < 0; });
  return out;
}

bool cut_inside(const PhysicalKeyRange& range, BytesView cut) {
  if (!bytes_start_with(cut, range.prefix)) return false;
  switch (range.lower.kind) {
    case ScanBound::Kind::Unbounded: break;
    case ScanBound::Kind::Included:
    case ScanBound::Kind::Excluded:
      if (compare_bytes(cut, range.lower.key) <= 0) return false;
  }
  switch (range.upper.kind) {
    case ScanBound::Kind::Unbounded: return true;
    case ScanBound::Kind::Included:
    case ScanBound::Kind::Excluded: return compare_bytes(cut, range.upper.key) < 0;
  }
  return true;
}

// The physical keys to cut a count's merge into `parts` ranges of about
// equal rows at: every level table's row marks (its blocks, or its first key
// with all its rows where it has none), in key order, cut where the rows
// before reach the next share. Tables of every level count: one level alone
// may cover only part of the keys (a deep level's tables ending where the
// newer levels' rows go on). Marks outside `range` (other spaces' rows in
// the same tables) are left out.
std::vector<Bytes> merge_cut_keys(const ReadView& view, const PhysicalKeyRange& range, std::size_t parts) {
  std::vector<Bytes> cuts;
  if (parts < 2) return cuts;
  constexpr std::size_t kMarksPerTable = 64;
  struct Mark {
    BytesView physical;
    std::uint64_t rows = 0;
  };
  std::vector<TableRowMark> owned;
  for (const auto& level : view.levels) {
    for (const TableDescriptor& t : level) {
      const std::size_t from = owned.size();
      if (t.source) {
        for (TableRowMark& m : t.source->row_marks(kMarksPerTable)) owned.push_back(std::move(m));
      }
      if (owned.size() == from && t.first_key) owned.push_back(TableRowMark{*t.first_key, t.row_count});
    }
  }
  std::vector<Mark> marks;
  marks.reserve(owned.size());
  std::uint64_t total = 0;
  for (const TableRowMark& m : owned) {
    if (m.internal_key.size() < 8) continue;
    const BytesView physical = internal_key_physical_part(m.internal_key);
    if (!cut_inside(range, physical)) continue;
    marks.push_back(Mark{physical, m.rows});
    total += m.rows;
  }
  if (total == 0) return cuts;
  std::sort(marks.begin(), marks.end(),
            [](const Mark& a, const Mark& b) { return compare_bytes(a.physical, b.physical) < 0; });
  std::uint64_t before = 0;
  for (const Mark& m : marks) {
    if (cuts.size() + 1 >= parts) break;
    const bool past_last = cuts.empty() || compare_bytes(m.physical, cuts.back()) > 0;
    if (before > 0 && past_last && before * parts >= total * (cuts.size() + 1)) {
      cuts.emplace_back(m.physical.begin(), m.physical.end());
    }
    before += m.rows;
  }
  return cuts;
}

// `parts` with each range cut at every one of `cuts` strictly inside it:
// [lower, c1), [c1, c2), ..., [ck, upper].
std::vector<PhysicalKeyRange> cut_ranges(std::vector<PhysicalKeyRange> parts, const std::vector<Bytes>& cuts) {
  std::vector<PhysicalKeyRange> out;
  for (PhysicalKeyRange& part : parts) {
    for (const Bytes& cut : cuts) {
      if (!cut_inside(part, cut)) continue;
      out.push_back(PhysicalKeyRange{part.prefix, std::move(part.lower), ScanBound::excluded(cut)});
      part.lower = ScanBound::included(cut);
    }
    out.push_back(std::move(part));
  }
  return out;
}

// The rows the merge reads: every table's but those counted from facts.
std::uint64_t rows_read(const ReadView& view, const std::vector<FactsTable>& from_facts) {
  std::uint64_t rows = 0;
  for (const auto& level : view.levels) {
    for (const TableDescriptor& t : level) rows += t.row_count;
  }
  for (const InheritedLayer& layer : view.inherited) {
    for (const auto& level : layer.levels) {
      for (const TableDescriptor& t : level) rows += t.row_count;
    }
  }
  for (const FactsTable& t : from_facts) rows -= std::min(rows, t.rows);
  return rows;
}

}  // namespace

LiveCountSpread default_live_count_spread() {
  // VELMOR_COUNT_THREADS, read at each count, caps the threads (0 counts as 1).
  std::size_t most = 4;
  if (const char* text = std::getenv("VELMOR_COUNT_THREADS"); text != nullptr && *text != '\0') {
    std::uint64_t v = 0;
    const char* end = text + std::strlen(text);
    if (auto [at, ec] = std::from_chars(text, end, v); ec == std::errc() && at == end) {
      most = static_cast<std::size_t>(std::clamp<std::uint64_t>(v, 1, 64));
    }
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return LiveCountSpread{std::clamp<std::size_t>(cores, 1, most), 256 * 1024};
}

std::expected<LiveCount, BranchRuntimeError> read_view_count_live(const ReadView& view, const BranchScanRange& range,
                                                                  ReadTarget target,
                                                                  std::optional<std::uint64_t> instant,
                                                                  LiveCountSpread spread) {
  if (auto r = check_read_target(view, range.branch); !r) return std::unexpected(r.error());
  if (auto r = check_timestamp_floor(view, target); !r) return std::unexpected(r.error());
  const bool expiry_matters = instant.has_value() || target.kind == ReadTargetKind::Timestamp;
  std::vector<FactsTable> from_facts;
  const auto* whole = std::get_if<PhysicalKeyRange>(&range.range);
  if (whole != nullptr) {
    auto found = tables_counted_from_facts(view, range.range, target, expiry_matters);
    if (!found) return std::unexpected(found.error());
    from_facts = std::move(*found);
  }

  LiveCount count;
  count.tables_from_facts = from_facts.size();
  count.tables_read = level_table_count(view.levels) - from_facts.size();
  auto merge = [&](const ScanRange& part, std::uint64_t& live,
                   std::uint64_t& blocks) -> std::expected<void, BranchRuntimeError> {
    auto counted = branch_scan_count_live(view, part, target, instant, &blocks);
    if (!counted) return std::unexpected(std::move(counted.error()));
    live += *counted;
    return {};
  };
  if (whole == nullptr) {
    count.merged_ranges = 1;
    if (auto r = merge(range.range, count.live, count.blocks_from_index); !r) return std::unexpected(r.error());
    return count;
  }
  // The keys between a facts table's ends are its own; every other key of
  // the range, its ends included, is merged from all sources in the gaps.
  std::vector<PhysicalKeyRange> parts;
  ScanBound lower = whole->lower;
  for (const FactsTable& t : from_facts) {
    count.live += t.live_between_ends;
    parts.push_back(PhysicalKeyRange{whole->prefix, std::move(lower), ScanBound::included(t.keys.first)});
    lower = ScanBound::included(t.keys.last);
  }
  parts.push_back(PhysicalKeyRange{whole->prefix, std::move(lower), whole->upper});

  const std::uint64_t rows = rows_read(view, from_facts);
  const std::uint64_t wanted = rows / std::max<std::uint64_t>(spread.rows_per_thread, 1);
  const auto threads =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, std::max<std::size_t>(spread.threads, 1)));
  // Many ranges for each thread: one that reads faster than its share (its
  // rows fewer or its cores less busy) takes another, so the last to finish
  // is left holding at most one small range. A range costs each source one
  // seek and the first block it reads, far below its share of rows.
  constexpr std::size_t kRangesPerThread = 16;
  if (threads > 1) parts = cut_ranges(std::move(parts), merge_cut_keys(view, *whole, threads * kRangesPerThread));
  count.merged_ranges = parts.size();

  // Each thread takes the next range not yet taken, until the ranges run out
  // or its merge fails; any failure fails the count.
  struct Share {
    std::uint64_t live = 0;
    std::uint64_t blocks = 0;
    std::optional<BranchRuntimeError> error;
  };
  std::vector<Share> shares(std::min(threads, parts.size()));
  std::atomic<std::size_t> next{0};
  auto work = [&](Share& share) {
    for (std::size_t i = next.fetch_add(1); i < parts.size() && !share.error; i = next.fetch_add(1)) {
      std::uint64_t live = 0;  // on this thread's stack, not beside another thread's share
      std::uint64_t blocks = 0;
      if (auto r = merge(parts[i], live, blocks); !r) share.error = std::move(r.error());
      share.live += live;
      share.blocks += blocks;
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(shares.size());
    for (std::size_t t = 1; t < shares.size(); ++t) {
      // A thread the system refuses leaves its ranges to the others.
      try {
        helpers.emplace_back([&, t] { work(shares[t]); });
      } catch (const std::system_error&) {
        break;
      }
    }
    work(shares[0]);
  }
  for (Share& share : shares) {
    if (share.error) return std::unexpected(std::move(*share.error));
    count.live += share.live;
    count.blocks_from_index += share.blocks;
  }
  return count;
}

}  // namespace velmor::storage
