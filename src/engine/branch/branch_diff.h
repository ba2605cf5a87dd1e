#pragma once
// Branch diff: which rows of user data exist only in branch b (added), only
// in branch a (removed), or in both with different stored bytes (modified),
// per space and per capability, in the nine capabilities of
// capability_rows.h. Any two active branches can be diffed; no common
// ancestry is needed. Nothing is written and the first error stops it.
//
// Without a timestamp both branches are read at their heads over the spaces
// of both catalogs. With one, every read of both branches is as of that
// commit timestamp, over the spaces their catalogs listed at that instant.
// A side whose space record says a deletion is in progress contributes no
// rows for that space, and rows of a graph whose deletion has begun are
// left out of that side.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/branch/merge_records.h"
#include "engine/codec/branch_record.h"
#include "engine/control/control_plane.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// The latched failure, then both names resolved ("not_found.engine.branch"
// for a missing or deleted one, the first name first), then the comparison.
std::expected<BranchDiffReport, EngineError> diff_branches(EngineStorage& storage, const ControlPlane& control_plane,
                                                           std::string_view branch_a, std::string_view branch_b,
                                                           std::optional<std::uint64_t> at_timestamp);
std::expected<BranchDiffReport, EngineError> diff_branches(const BranchOps& ops, std::string_view branch_a,
                                                           std::string_view branch_b,
                                                           std::optional<std::uint64_t> at_timestamp);

std::expected<BranchDiffReport, EngineError> diff_branch_contents(EngineStorage& storage, const BranchRecord& branch_a,
                                                                  const BranchRecord& branch_b,
                                                                  std::optional<std::uint64_t> at_timestamp);

// The graphs of the space whose metadata at the read point says their
// deletion has begun.
std::expected<std::set<std::string>, EngineError> list_deleting_graphs(EngineStorage& storage,
                                                                       const BranchRecord& branch,
                                                                       std::string_view space, AsOfPoint at);

}  // namespace velmor::engine
