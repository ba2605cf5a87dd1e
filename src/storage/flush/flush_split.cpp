#include "storage/flush/flush_split.h"

#include <algorithm>
#include <optional>

#include "core/saturating.h"
#include "storage/branch/compaction_plan.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"

namespace velmor::storage {
namespace {

BytesView physical_of(const FlushRowShape& row) { return internal_key_physical_part(row.internal_key); }

}  // namespace

std::vector<FlushRowShape> flush_row_shapes(std::span<const KeyedRow> rows) {
  std::vector<FlushRowShape> shapes;
  shapes.reserve(rows.size());
  for (const KeyedRow& r : rows) shapes.push_back(FlushRowShape{r.internal_key, r.row.value.size()});
  return shapes;
}

std::vector<SplitPlanTable> flush_split_tables(const BranchState& state) {
  std::vector<SplitPlanTable> out;
  if (state.levels.size() < 2) return out;
  for (const TableDescriptor& table : state.levels[1]) {
    if (!table.first_key || !table.last_key || table.first_key->empty() || table.last_key->empty()) continue;
    out.push_back(SplitPlanTable{table_first_physical(table), table_last_physical(table), table_size_bytes(table)});
  }
  return out;
}

std::vector<Bytes> plan_flush_split_keys(std::span<const SplitPlanTable> tables, std::span<const FlushRowShape> rows,
                                         std::uint64_t gap_bytes) {
  if (tables.empty() || rows.size() < 2) return {};
  const std::size_t n = tables.size();
  std::vector<std::uint64_t> sums(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) sums[k + 1] = saturating_add(sums[k], tables[k].byte_count);

  struct Candidate {
    std::uint64_t gap;
    Bytes key;
  };
  std::vector<Candidate> candidates;
  std::size_t a = 0;         // first table whose first key is above the previous row key
  std::size_t b = 0;         // end of the tables a split already counted
  std::size_t reaching = 0;  // first table whose last key reaches the current row key
  BytesView prev = physical_of(rows[0]);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const BytesView pk = physical_of(rows[i]);
    if (compare_bytes(pk, prev) == 0) continue;
    while (a < n && compare_bytes(tables[a].first, prev) <= 0) ++a;
    // Level 1 is sorted and non-overlapping, so last keys ascend: the tables
    // reaching `pk` form a suffix, and its start only moves forward.
    while (reaching < n && compare_bytes(tables[reaching].last, pk) < 0) ++reaching;
    const std::size_t j = std::max({reaching, a, b});
    if (j > a) {
      const std::uint64_t gap = sums[j] >= sums[a] ? sums[j] - sums[a] : 0;
      if (gap >= gap_bytes) {
        candidates.push_back(Candidate{gap, Bytes(pk.begin(), pk.end())});
        b = j;
      }
    }
    prev = pk;
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.gap != y.gap) return x.gap > y.gap;
    return bytes_less(x.key, y.key);
  });
  if (candidates.size() > kMaxFlushSplitKeys) candidates.resize(kMaxFlushSplitKeys);
  std::vector<Bytes> keys;
  keys.reserve(candidates.size());
  for (Candidate& c : candidates) keys.push_back(std::move(c.key));
  std::sort(keys.begin(), keys.end(), [](const Bytes& x, const Bytes& y) { return bytes_less(x, y); });
  return keys;
}

std::vector<std::pair<std::size_t, std::size_t>> split_flush_rows(std::span<const FlushRowShape> rows,
                                                                  std::span<const Bytes> split_keys) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t start = 0;
  for (const Bytes& key : split_keys) {
    // Physical keys ascend with InternalKeys (no encoding is a proper
    // prefix of another), so the cut is a binary search.
    const auto cut = std::partition_point(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.end(),
                                          [&](const FlushRowShape& r) { return bytes_less(physical_of(r), key); });
    const std::size_t end = static_cast<std::size_t>(cut - rows.begin());
    if (end > start) groups.emplace_back(start, end);
    start = end;
  }
  if (start < rows.size()) groups.emplace_back(start, rows.size());
  return groups;
}

namespace {

// `key_bytes(i)`, `value_bytes(i)` and `continues_key(i)` describe row i.
template <typename KeyBytes, typename ValueBytes, typename ContinuesKey>
std::vector<std::pair<std::size_t, std::size_t>> cap_groups(std::vector<std::pair<std::size_t, std::size_t>> groups,
                                                            std::uint64_t cap_bytes, const TableBuilderOptions& options,
                                                            KeyBytes key_bytes, ValueBytes value_bytes,
                                                            ContinuesKey continues_key) {
  if (cap_bytes == 0) return groups;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(groups.size());
  auto add = [&](TableBytesBound& bound, std::size_t i) { bound.add_row(key_bytes(i), value_bytes(i)); };
  for (const auto& [begin, end] : groups) {
    std::size_t start = begin;
    std::size_t key_start = begin;  // the first version of the key being read
    TableBytesBound bound(options);
    for (std::size_t i = begin; i < end; ++i) {
      const bool new_key = i == begin || !continues_key(i);
      if (new_key) key_start = i;
      TableBytesBound with = bound;
      add(with, i);
      // The range is cut before the row's key: before the row when it opens
      // the key, else before the key's first version, so that the key goes
      // on alone. A key already alone in its range is not cut.
      const std::size_t cut = new_key ? i : key_start;
      if (with.bytes() > cap_bytes && cut > start) {
        out.emplace_back(start, cut);
        start = cut;
        with = TableBytesBound(options);
        for (std::size_t j = cut; j <= i; ++j) add(with, j);
      }
      bound = with;
    }
    if (end > start) out.emplace_back(start, end);
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> cap_flush_groups(
    std::span<const FlushRowShape> rows, std::vector<std::pair<std::size_t, std::size_t>> groups, std::uint64_t cap_bytes,
    const TableBuilderOptions& options) {
  return cap_groups(
      std::move(groups), cap_bytes, options, [&](std::size_t i) { return rows[i].internal_key.size(); },
      [&](std::size_t i) { return rows[i].value_size; },
      [&](std::size_t i) { return i > 0 && compare_bytes(physical_of(rows[i]), physical_of(rows[i - 1])) == 0; });
}

std::vector<std::pair<std::size_t, std::size_t>> cap_flush_row_sizes(
    std::span<const FlushRowSize> rows, std::vector<std::pair<std::size_t, std::size_t>> groups, std::uint64_t cap_bytes,
    const TableBuilderOptions& options) {
  return cap_groups(
      std::move(groups), cap_bytes, options, [&](std::size_t i) { return rows[i].key_bytes; },
      [&](std::size_t i) { return rows[i].value_bytes; }, [&](std::size_t i) { return rows[i].continues_key; });
}

}  // namespace velmor::storage
