#include "storage/branch/copy_on_write_fork.h"

#include <algorithm>

#include "storage/branch/branch_facts.h"

namespace velmor::storage {
namespace {

using B = BranchRuntimeError;

std::unexpected<BranchRuntimeError> invalid_layer(StaticText reason) {
  return std::unexpected(B{B::InvalidInheritedLayer{reason}});
}

// The facts of the rows the child can see: newest version and timestamp
// range over the layer's rows at or below the fork version. A table wholly
// at or below it is seen whole, so its own facts answer; only a table that
// also holds newer rows is read, row by row. A fork of a large branch thus
// reads at most the tables its fork version cuts through.
std::expected<InheritedLayerSummary, BranchRuntimeError> visible_layer_summary(const InheritedLayer& layer) {
  InheritedLayerSummary summary;
  auto take_timestamp = [&summary](std::uint64_t ts) {
    summary.timestamp_min = summary.timestamp_min ? std::min(*summary.timestamp_min, ts) : ts;
    summary.timestamp_max = summary.timestamp_max ? std::max(*summary.timestamp_max, ts) : ts;
  };
  for (const auto& level : layer.levels) {
    for (const TableDescriptor& t : level) {
      if (t.commit_max <= layer.fork_version && t.timestamp_range && t.source_branch == layer.source_branch) {
        summary.max_commit_version = std::max(summary.max_commit_version, t.commit_max);
        take_timestamp(t.timestamp_range->first);
        take_timestamp(t.timestamp_range->second);
        continue;
      }
      auto cursor = open_table_cursor(*t.source, std::nullopt);
      if (auto r = cursor->rewind(); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
      while (cursor->valid()) {
        const StorageRow& row = cursor->row()->row;
        if (row.key.branch_id == layer.source_branch && row.commit_version <= layer.fork_version) {
          summary.max_commit_version = std::max(summary.max_commit_version, row.commit_version);
          take_timestamp(row.timestamp);
        }
        if (auto r = cursor->advance(); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
      }
    }
  }
  return summary;
}

}  // namespace

std::expected<CopyOnWriteFork, BranchRuntimeError> build_copy_on_write_fork(const BranchState& source,
                                                                            const BranchId& child,
                                                                            std::uint64_t fork_version) {
  if (child == source.branch_id) return invalid_layer("fork source and destination branches must differ");
  if (!source.inherited.empty()) {
    return invalid_layer("copy-on-write historical fork requires a source with no inherited layers");
  }
  InheritedLayer layer;
  layer.source_branch = source.branch_id;
  layer.fork_version = fork_version;
  layer.status = InheritedLayerStatus::Active;
  TableLevels levels;
  levels.resize(source.levels.size());
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < source.levels.size(); ++i) {
    for (const TableDescriptor& t : source.levels[i]) {
      if (t.commit_min > fork_version) continue;
      levels[i].push_back(t);
      ++count;
    }
  }
  if (count == 0) return invalid_layer("fork source must contain at least one retained row at or before the fork version");
  layer.levels = std::move(levels);
  layer.descriptor_table_count = count;
  auto summary = visible_layer_summary(layer);
  if (!summary) return std::unexpected(std::move(summary.error()));
  layer.summary = *summary;
  if (auto ok = validate_branch_runtime_config(source.config); !ok) return std::unexpected(ok.error());

  BranchState state = new_branch_state(child, source.config);
  // The child never offers history the source has already given up.
  state.retained_floor = source.retained_floor;
  state.max_commit_version = summary->max_commit_version;
  state.timestamp_min = summary->timestamp_min;
  state.timestamp_max = summary->timestamp_max;
  state.inherited.push_back(std::move(layer));
  return CopyOnWriteFork{std::move(state), source.branch_id, child, fork_version, 1, count};
}

}  // namespace velmor::storage
