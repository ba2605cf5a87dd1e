/*
 * Builds the three-way comparison by reading whole row sets into ordered maps and walking the
 * union of their identities. The branch point is found first, so two unrelated branches fail
 * before any catalog or row is scanned. The spaces of both catalogs then drive a loop over the
 * capabilities, and each pair of space and capability costs three scans: base, source head and
 * target head. The first failing scan or decode ends the whole collection, so a partial result is
 * never returned. The coverage functions at the end describe a merge without looking at rows.
 */
#include "engine/branch/merge_changes.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/branch/stored_value_views.h"
#include "engine/space/space_catalog.h"

namespace velmor::engine {
namespace {

// An identity missing from the map gives an empty side, which is what makes an absent row compare
// equal to a deleted one.
ChangeSide side_of(const CapabilityRows& rows, const storage::Bytes& identity) {
  auto found = rows.find(identity);
  return found == rows.end() ? ChangeSide() : found->second;
}

bool touches(const std::vector<BranchCapability>& touched, BranchCapability capability) {
  return std::find(touched.begin(), touched.end(), capability) != touched.end();
}

}  // namespace

// One row that does not decode fails the whole set; skipping it would make the row look deleted on
// that side.
std::expected<CapabilityRows, EngineError> collect_capability_rows(EngineStorage& storage, const BranchId& branch,
                                                                   BranchCapability capability,
                                                                   std::string_view space, AsOfPoint at) {
  auto rows = scan_prefix_rows(storage, branch, capability_storage_space(capability),
                               capability_row_prefix(capability, space), at, std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  CapabilityRows collected;
  for (const EngineRow& row : *rows) {
    auto decoded = decode_capability_row(capability, space, row);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    collected.insert_or_assign(std::move(decoded->identity), std::move(decoded->value));
  }
  return collected;
}

std::expected<std::vector<std::string>, EngineError> union_space_names(EngineStorage& storage,
                                                                       const BranchRecord& source,
                                                                       const BranchRecord& target) {
  auto source_spaces = scan_space_catalog(storage, source);
  if (!source_spaces) return std::unexpected(std::move(source_spaces.error()));
  auto target_spaces = scan_space_catalog(storage, target);
  if (!target_spaces) return std::unexpected(std::move(target_spaces.error()));
  std::vector<std::string> spaces = std::move(*source_spaces);
  spaces.insert(spaces.end(), std::make_move_iterator(target_spaces->begin()),
                std::make_move_iterator(target_spaces->end()));
  // std::unique drops only neighbouring duplicates, so the sort has to come first: {a, c} and {a,
  // b} join to a, c, a, b, sort to a, a, b, c and end as a, b, c.
  std::sort(spaces.begin(), spaces.end());
  spaces.erase(std::unique(spaces.begin(), spaces.end()), spaces.end());
  return spaces;
}

std::expected<MergeChanges, EngineError> collect_merge_changes(EngineStorage& storage, const BranchRecord& source,
                                                               const BranchRecord& target) {
  auto point = find_branch_point(source, target);
  if (!point) return std::unexpected(std::move(point.error()));
  auto spaces = union_space_names(storage, source, target);
  if (!spaces) return std::unexpected(std::move(spaces.error()));

  // The point is copied, not moved, because the base scans in the loop still read from it.
  MergeChanges result{*point, {}};
  for (const std::string& space : *spaces) {
    for (BranchCapability capability : kBranchCapabilities) {
      if (capability_merge_excluded(capability) || !capability_merge_covered(capability)) continue;
      // The base may lie on either branch's storage, depending on which one is the ancestor, so
      // its branch and its point both come from the branch point. The two heads are read at
      // latest.
      auto base = collect_capability_rows(storage, point->storage_branch, capability, space, point->at);
      if (!base) return std::unexpected(std::move(base.error()));
      auto source_rows =
          collect_capability_rows(storage, source.storage_branch_id, capability, space, AsOfPoint::latest());
      if (!source_rows) return std::unexpected(std::move(source_rows.error()));
      auto target_rows =
          collect_capability_rows(storage, target.storage_branch_id, capability, space, AsOfPoint::latest());
      if (!target_rows) return std::unexpected(std::move(target_rows.error()));

      // The base rows belong in the union too: a row that both sides removed from storage shows up
      // nowhere else, yet both of its sides differ from the base. The set also visits identities
      // in ascending byte order, which gives the changes their order.
      std::set<storage::Bytes> identities;
      for (const auto* rows : {&*base, &*source_rows, &*target_rows}) {
        for (const auto& [identity, side] : *rows) identities.insert(identity);
      }
      for (const storage::Bytes& identity : identities) {
        ChangeSide base_side = side_of(*base, identity);
        ChangeSide source_side = side_of(*source_rows, identity);
        ChangeSide target_side = side_of(*target_rows, identity);
        // Drops a row only when neither side moved. With base 1, source 1 and target 2 the change
        // is kept, although a merge has nothing to write for it, because the plan still needs to
        // know what the target holds.
        if (source_side == base_side && target_side == base_side) continue;
        bool agree = source_side == target_side;
        // Equal bytes, or no value on both sides, already agree. Two values with different bytes
        // may still count as the same write by the capability's own rule, while a value against
        // none stays a disagreement and skips that check.
        if (!agree && source_side && target_side) {
          auto same = same_written_value(capability, *source_side, *target_side);
          if (!same) return std::unexpected(std::move(same.error()));
          agree = *same;
        }
        // The sides are moved only here, after the comparisons above; space and identity are
        // copied because the loops own them.
        result.changes.push_back(MergeChange{space, identity, std::move(base_side), std::move(source_side),
                                             std::move(target_side), capability, agree});
      }
    }
  }
  return result;
}

// The touched list affects the derived state alone. Its order and duplicates do not matter: each
// capability adds at most one entry, JSON before vector, and kv adds none.
MergeCoverage merge_coverage(std::vector<std::string> spaces, const std::vector<BranchCapability>& touched) {
  MergeCoverage coverage;
  coverage.spaces_covered = std::move(spaces);
  for (BranchCapability capability : kBranchCapabilities) {
    if (capability_merge_covered(capability)) {
      coverage.capabilities_covered.push_back(capability);
    } else {
      coverage.capabilities_unsupported.push_back(capability);
    }
  }
  if (touches(touched, BranchCapability::Json)) {
    coverage.derived_state.push_back(DerivedState{DerivedDisposition::RebuildRequired, BranchCapability::Json});
  }
  if (touches(touched, BranchCapability::Vector)) {
    coverage.derived_state.push_back(DerivedState{DerivedDisposition::Current, BranchCapability::Vector});
  }
  return coverage;
}

std::expected<MergeCoverage, EngineError> collect_merge_spaces(EngineStorage& storage, const BranchRecord& source,
                                                               const BranchRecord& target,
                                                               const std::vector<BranchCapability>& touched) {
  auto spaces = union_space_names(storage, source, target);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  return merge_coverage(std::move(*spaces), touched);
}

}  // namespace velmor::engine
