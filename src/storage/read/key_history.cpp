/*
 * Gathers the versions of one key from the active table, the frozen tables, the levels and the
 * readable inherited layers, then sorts and filters them as one list. The sources append to a
 * shared vector, each under a version bound and tagged with where its rows came from. Inherited
 * layers are searched under their own branch's key, and their rows are rewritten to the reading
 * branch on the way in. Sorting has to come before filtering, because the limit keeps whatever
 * comes first. An error from a source ends the read without a partial answer.
 */
#include "storage/read/key_history.h"

#include <algorithm>

#include "storage/read/point_read.h"
#include "storage/table/row_rewrite.h"

namespace velmor::storage {

namespace {

using B = BranchRuntimeError;

bool entry_before(const HistoryEntry& a, const HistoryEntry& b) {
  if (a.row.commit_version != b.row.commit_version) return a.row.commit_version > b.row.commit_version;
  return row_source_precedes(a.source, b.source);
}

// Where a batch of rows comes from. `reading_branch` is read only when `inherited` is set, so the
// branch's own sources leave it empty.
struct SourceDescriptor {
  RowSource source;
  bool inherited = false;
  BranchId reading_branch;
};

std::expected<void, BranchRuntimeError> collect_history_rows(const std::vector<KeyedRow>& rows,
                                                             const SourceDescriptor& descriptor,
                                                             const VersionBound& bound,
                                                             std::vector<HistoryEntry>& out) {
  for (const auto& r : rows) {
    if (!bound.passes(r.row)) continue;
    if (!descriptor.inherited) {
      out.push_back(HistoryEntry{r.row, descriptor.source});
      continue;
    }
    // The source branch's key must not reach the caller. A failed rewrite fails the whole history
    // instead of leaving a version out.
    auto row = rewrite_row_for_branch(r.row, descriptor.source.source_branch, descriptor.reading_branch);
    if (!row) return std::unexpected(B{B::InvalidInheritedLayer{"inherited row branch rewrite failed"}});
    out.push_back(HistoryEntry{std::move(*row), descriptor.source});
  }
  return {};
}

// Level 0: every table; deeper levels: the table whose range holds the key.
std::expected<void, BranchRuntimeError> collect_levels(const TableLevels& levels, BytesView physical,
                                                       const VersionBound& bound,
                                                       const std::optional<SourceDescriptor>& layer,
                                                       std::vector<HistoryEntry>& out) {
  auto collect = [&](const TableDescriptor& t, std::size_t i) -> std::expected<void, BranchRuntimeError> {
    auto rows = t.source->key_versions(physical);
    if (!rows) return std::unexpected(B{B::TableRuntime{rows.error()}});
    // Inside a layer the tables all carry the layer's source, so equal versions there keep the
    // order they were collected in, which needs the stable sort.
    SourceDescriptor d = layer ? *layer : SourceDescriptor{RowSource::level_table(t.level, i), false, {}};
    return collect_history_rows(*rows, d, bound, out);
  };
  for (std::size_t n = 0; n < levels.size(); ++n) {
    const auto& tables = levels[n];
    if (n == 0) {
      for (std::size_t i = 0; i < tables.size(); ++i) {
        if (auto r = collect(tables[i], i); !r) return r;
      }
    } else if (!tables.empty()) {
      auto found = find_level_table(tables, physical);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        if (auto r = collect(tables[**found], **found); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace

void sort_history_entries(std::vector<HistoryEntry>& entries) {
  // A stable sort takes a buffer even for one entry; a scan sorts one per key.
  if (entries.size() < 2) return;
  std::stable_sort(entries.begin(), entries.end(), entry_before);
}

std::expected<std::vector<HistoryEntry>, BranchRuntimeError> read_view_key_history(
    const ReadView& view, const LogicalKey& key, const KeyHistoryOptions& options,
    std::optional<std::uint64_t> upper) {
  if (auto r = check_read_target(view, key.branch); !r) return std::unexpected(r.error());
  // A zero limit is answered before the key is validated. The loop at the end tests the limit only
  // after a push, so without this line it could return one entry.
  if (options.limit && *options.limit == 0) return std::vector<HistoryEntry>();
  auto pk = physical_key_of(key);
  if (!pk) return std::unexpected(pk.error());
  const Bytes physical = encode_physical_key(*pk);

  std::vector<HistoryEntry> collected;
  VersionBound own;
  own.upper_version = upper;
  auto add_memory = [&](MemoryKeyHistory history, RowSource source) {
    return collect_history_rows(history.rows, SourceDescriptor{source, false, {}}, own, collected);
  };
  if (auto r = add_memory(mutable_table_key_history(view.active, *pk), RowSource::active()); !r) {
    return std::unexpected(r.error());
  }
  for (std::size_t i = 0; i < view.frozen.size(); ++i) {
    if (auto r = add_memory(frozen_table_key_history(view.frozen[i], *pk), RowSource::frozen(i)); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = collect_levels(view.levels, physical, own, std::nullopt, collected); !r) {
    return std::unexpected(r.error());
  }
  for (std::size_t l = 0; l < view.inherited.size(); ++l) {
    const auto& layer = view.inherited[l];
    if (!inherited_layer_readable(layer.status)) continue;
    auto source_key = rewrite_physical_key_branch(*pk, layer.source_branch);
    if (!source_key) return std::unexpected(B{B::InvalidInheritedLayer{"inherited point key rewrite failed"}});
    VersionBound bound;
    // Writes made on the source branch after the fork stay hidden. With a fork at 30, an `upper`
    // of 50 gives 30, an `upper` of 20 gives 20, and no `upper` gives 30.
    bound.upper_version = upper ? std::min(*upper, layer.fork_version) : layer.fork_version;
    SourceDescriptor d{RowSource::inherited(l, layer.source_branch), true, view.branch};
    if (auto r = collect_levels(layer.levels, encode_physical_key(*source_key), bound, d, collected); !r) {
      return std::unexpected(r.error());
    }
  }

  sort_history_entries(collected);
  std::vector<HistoryEntry> answer;
  for (auto& e : collected) {
    // Skipped entries do not use up the limit. With versions 9, 8 (a tombstone) and 7, `before` 9,
    // a limit of 1 and tombstones left out, the answer is version 7.
    if (options.before && e.row.commit_version >= *options.before) continue;
    if (e.row.is_tombstone && !options.include_tombstones) continue;
    answer.push_back(std::move(e));
    if (options.limit && answer.size() >= *options.limit) break;
  }
  return answer;
}

}  // namespace velmor::storage
