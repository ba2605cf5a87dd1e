/*
 * Compares the contents of two branches, at the latest state or at one timestamp, and reports what
 * the second adds, removes or modifies relative to the first. diff_branches resolves the two names
 * and diff_branch_contents does the work: it merges both space lists, finds what each side has
 * under deletion, then loads both sides per space and capability into maps keyed by record
 * identity and hands them to compare. Nothing is written, and the first error fails the whole
 * report.
 */
#include "engine/branch/branch_diff.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/branch/branch_point.h"
#include "engine/branch/stored_value_views.h"
#include "engine/control/database.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/data/capability_rows.h"
#include "engine/space/space_catalog.h"

namespace velmor::engine {
namespace {

// The content decides whether a record changed; the version is only carried into the report entry.
struct DiffRecord {
  storage::Bytes content;
  std::uint64_t version = 0;
};

using DiffRecords = std::map<storage::Bytes, DiffRecord>;

// What one side leaves out of one space.
struct SpaceExclusion {
  bool space_deleting = false;
  // Left empty when the whole space is being deleted, since no graph needs to be told apart then.
  std::set<std::string> deleting_graphs;
};

std::expected<std::vector<std::string>, EngineError> spaces_of(EngineStorage& storage, const BranchRecord& branch,
                                                              std::optional<std::uint64_t> at_timestamp) {
  // A past state is read from the space index as of that time, while the current state comes from
  // a scan of the space catalog.
  if (at_timestamp) {
    return read_space_index(storage, branch.storage_branch_id, AsOfPoint::at_timestamp(*at_timestamp));
  }
  return scan_space_catalog(storage, branch);
}

std::expected<SpaceExclusion, EngineError> exclusion_of(EngineStorage& storage, const BranchRecord& branch,
                                                        const std::string& space, AsOfPoint at) {
  SpaceExclusion exclusion;
  auto deleting = space_deletion_pending(storage, branch, space, at);
  if (!deleting) return std::unexpected(std::move(deleting.error()));
  exclusion.space_deleting = *deleting;
  // Returning early saves the graph listing, whose result would not be used: collect_diff_records
  // drops every row of such a space.
  if (exclusion.space_deleting) return exclusion;
  auto graphs = list_deleting_graphs(storage, branch, space, at);
  if (!graphs) return std::unexpected(std::move(graphs.error()));
  exclusion.deleting_graphs = std::move(*graphs);
  return exclusion;
}

std::expected<DiffRecords, EngineError> collect_diff_records(EngineStorage& storage, const BranchRecord& branch,
                                                             BranchCapability capability, const std::string& space,
                                                             AsOfPoint at, const SpaceExclusion& exclusion) {
  auto rows = scan_prefix_rows(storage, branch.storage_branch_id, capability_storage_space(capability),
                               capability_row_prefix(capability, space), at, std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  DiffRecords records;
  // A space under deletion counts as empty on this side, so records the other side still holds
  // appear as added or removed. The scan has already run, so its error is reported even for such a
  // space.
  if (exclusion.space_deleting) return records;
  for (const EngineRow& row : *rows) {
    // The owning graph is worked out only when there is something to exclude. Rows for which no
    // graph is returned are kept, as they cannot belong to a deleting one.
    if (!exclusion.deleting_graphs.empty()) {
      auto graph = capability_graph_of_row(capability, space, row.key);
      if (!graph) return std::unexpected(std::move(graph.error()));
      if (*graph && exclusion.deleting_graphs.contains(**graph)) continue;
    }
    auto decoded = decode_capability_row(capability, space, row);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // A row that decodes to no value counts as absent, so a record deleted only on the second
    // branch comes out as removed rather than modified.
    if (!decoded->value) continue;
    // The map holds one entry per identity, a later row replacing an earlier one, and its key
    // order becomes the order of entries in the report.
    records.insert_or_assign(std::move(decoded->identity),
                             DiffRecord{std::move(*decoded->value), decoded->commit_version});
  }
  return records;
}

// The direction is from a to b. With a = {k1: x, k2: x} and b = {k2: y, k3: x}, k3 is added, k2
// modified and k1 removed, provided x and y count as different written values. Added and modified
// entries carry b's version, removed ones a's, the only side that has them.
std::expected<SpaceDiff, EngineError> compare(const std::string& space, BranchCapability capability,
                                             const DiffRecords& a, const DiffRecords& b) {
  SpaceDiff diff;
  diff.space = space;
  diff.capability = capability;
  for (const auto& [identity, record] : b) {
    auto in_a = a.find(identity);
    if (in_a == a.end()) {
      diff.added.push_back(DiffEntry{identity, record.version});
    } else {
      // Versions are not compared: the same value written again on one branch has a new version
      // but is no change. What counts as the same depends on the capability.
      auto same = same_written_value(capability, in_a->second.content, record.content);
      if (!same) return std::unexpected(std::move(same.error()));
      if (!*same) diff.modified.push_back(DiffEntry{identity, record.version});
    }
  }
  for (const auto& [identity, record] : a) {
    if (!b.contains(identity)) diff.removed.push_back(DiffEntry{identity, record.version});
  }
  return diff;
}

}  // namespace

std::expected<std::set<std::string>, EngineError> list_deleting_graphs(EngineStorage& storage,
                                                                       const BranchRecord& branch,
                                                                       std::string_view space, AsOfPoint at) {
  auto rows = scan_prefix_rows(storage, branch.storage_branch_id, EngineStorageSpace::GraphMetadataRows,
                               build_row_key(RowFamily::GraphMetadata, space), at, std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::string> deleting;
  for (const EngineRow& row : *rows) {
    // Tombstones have to be skipped before the value check below, which treats a live row without
    // a value as data loss and fails the listing instead of passing over it.
    if (row.is_tombstone) continue;
    auto graph = decode_graph_metadata_row_key(space, row.key);
    if (!graph) return std::unexpected(std::move(graph.error()));
    if (!row.value) {
      return std::unexpected(
          EngineError::new_error("data_loss.engine.graph_metadata", "stored graph metadata row is missing a value"));
    }
    auto flag = graph_metadata_deleting(*row.value);
    if (!flag) return std::unexpected(std::move(flag.error()));
    // Only graphs marked as deleting are returned; an empty set means that no rows have to be
    // filtered by graph.
    if (*flag) deleting.insert(std::move(*graph));
  }
  return deleting;
}

std::expected<BranchDiffReport, EngineError> diff_branch_contents(EngineStorage& storage, const BranchRecord& branch_a,
                                                                  const BranchRecord& branch_b,
                                                                  std::optional<std::uint64_t> at_timestamp) {
  // Both branches are read at this same point, for the exclusions as well as the rows, so a
  // timestamp applies to the deletion marks too.
  const AsOfPoint at = at_timestamp ? AsOfPoint::at_timestamp(*at_timestamp) : AsOfPoint::latest();
  auto spaces = spaces_of(storage, branch_a, at_timestamp);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  auto spaces_b = spaces_of(storage, branch_b, at_timestamp);
  if (!spaces_b) return std::unexpected(std::move(spaces_b.error()));
  // Forms the union without duplicates: {main, logs} and {logs, docs} become docs, logs, main
  // after the sort. A space known to one branch only is thus still compared, and the report order
  // does not depend on which branch listed it.
  for (std::string& name : *spaces_b) {
    if (std::find(spaces->begin(), spaces->end(), name) == spaces->end()) spaces->push_back(std::move(name));
  }
  std::sort(spaces->begin(), spaces->end());

  BranchDiffReport report;
  report.branch_a = branch_a.name;
  report.branch_b = branch_b.name;
  for (const std::string& space : *spaces) {
    // Found once per space and side and reused for each capability below. The sides are kept apart
    // because a space or graph may be under deletion on one branch only.
    auto exclusion_a = exclusion_of(storage, branch_a, space, at);
    if (!exclusion_a) return std::unexpected(std::move(exclusion_a.error()));
    auto exclusion_b = exclusion_of(storage, branch_b, space, at);
    if (!exclusion_b) return std::unexpected(std::move(exclusion_b.error()));
    for (BranchCapability capability : kBranchCapabilities) {
      auto records_a = collect_diff_records(storage, branch_a, capability, space, at, *exclusion_a);
      if (!records_a) return std::unexpected(std::move(records_a.error()));
      auto records_b = collect_diff_records(storage, branch_b, capability, space, at, *exclusion_b);
      if (!records_b) return std::unexpected(std::move(records_b.error()));
      auto diff = compare(space, capability, *records_a, *records_b);
      if (!diff) return std::unexpected(std::move(diff.error()));
      // Pairs of space and capability without differences are left out, so two branches with equal
      // contents give a report with no spaces.
      if (!diff->added.empty() || !diff->removed.empty() || !diff->modified.empty()) {
        report.spaces.push_back(std::move(*diff));
      }
    }
  }
  return report;
}

std::expected<BranchDiffReport, EngineError> diff_branches(EngineStorage& storage, const ControlPlane& control_plane,
                                                           std::string_view branch_a, std::string_view branch_b,
                                                           std::optional<std::uint64_t> at_timestamp) {
  // Names are resolved to records before any storage is read, so a pair that cannot be resolved
  // fails without a scan.
  auto pair = resolve_branch_pair(control_plane, branch_a, branch_b);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return diff_branch_contents(storage, pair->first, pair->second, at_timestamp);
}

std::expected<BranchDiffReport, EngineError> diff_branches(const BranchOps& ops, std::string_view branch_a,
                                                           std::string_view branch_b,
                                                           std::optional<std::uint64_t> at_timestamp) {
  return diff_branches(ops.database.storage(), ops.control_plane, branch_a, branch_b, at_timestamp);
}

}  // namespace velmor::engine
