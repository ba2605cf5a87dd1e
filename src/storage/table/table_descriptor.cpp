/*
 * Builds the description of an in-memory level table from its sorted rows, counts tables over
 * levels, and hands out the revisions by which two BranchLevels lists can be told apart without
 * comparing them.
 */
#include "storage/table/table_descriptor.h"

#include <algorithm>
#include <atomic>

namespace velmor::storage {

std::uint64_t BranchLevels::next_revision() {
  // Process-wide, so that lists of different branches or states never share
  // a revision by chance.
  static std::atomic<std::uint64_t> last{0};
  // The first revision handed out is 1, which leaves 0 to a list that never took one. Relaxed
  // order is enough: only uniqueness matters, and the atomic add gives that.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

TableDescriptor memory_table_descriptor(BranchLevel level, Bytes identity, const BranchId& source_branch,
                                        std::vector<KeyedRow> rows) {
  TableDescriptor d;
  d.level = level;
  d.identity = std::move(identity);
  d.source_branch = source_branch;
  d.row_count = rows.size();
  if (!rows.empty()) {
    d.first_key = rows.front().internal_key;
    d.last_key = rows.back().internal_key;
    // The field starts at 0, which would win every minimum, so it is raised first; commit_max can
    // grow from its 0.
    d.commit_min = UINT64_MAX;
    std::uint64_t ts_min = UINT64_MAX;
    std::uint64_t ts_max = 0;
    for (const auto& r : rows) {
      d.commit_min = std::min(d.commit_min, r.row.commit_version);
      d.commit_max = std::max(d.commit_max, r.row.commit_version);
      ts_min = std::min(ts_min, r.row.timestamp);
      ts_max = std::max(ts_max, r.row.timestamp);
    }
    d.timestamp_range = std::make_pair(ts_min, ts_max);
  }
  // The rows are moved away here, so every fact read from them has to be taken above.
  d.source = std::make_shared<MemoryTableSource>(std::move(rows));
  return d;
}

std::uint64_t level_table_count(const TableLevels& levels) {
  std::uint64_t n = 0;
  for (const auto& level : levels) n += level.size();
  return n;
}

}  // namespace velmor::storage
