#include "storage/branch/copy_on_write_fork.h"

#include <algorithm>

#include "storage/branch/branch_facts.h"
#include "storage/read/read_view.h"

namespace velmor::storage {
namespace {

using B = BranchRuntimeError;

std::unexpected<BranchRuntimeError> invalid_layer(StaticText reason) {
  return std::unexpected(B{B::InvalidInheritedLayer{reason}});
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
  // The layer is checked as any inherited layer is before a child reads
  // through it: a source whose levels hold one table twice, or a table of
  // another branch, must not become the child's history.
  if (auto ok = validate_inherited_layer_tables(layer); !ok) return std::unexpected(ok.error());
  auto summary = inherited_layer_summary(layer);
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
