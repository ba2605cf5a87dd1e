#pragma once
// The three-way comparison that merge preview and merge share: for every
// space of either branch and each capability a merge covers (kv, json,
// vector), the rows at the branch point (base), at the source head and at the
// target head, and every identity whose source or target side differs from
// its base side.
//
// A side is a value or no value: an absent row and a deleted row are the same
// side, two values are equal when their bytes are.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/branch/branch_point.h"
#include "engine/branch/merge_records.h"
#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"
#include "engine/data/capability_rows.h"

namespace velmor::engine {

// The value of a row on one side, or none (absent or deleted).
using ChangeSide = std::optional<storage::Bytes>;

// Identity to side, ascending by identity bytes.
using CapabilityRows = std::map<storage::Bytes, ChangeSide>;

struct MergeChange {
  std::string space;
  storage::Bytes identity;
  ChangeSide base;
  ChangeSide source;
  ChangeSide target;
  BranchCapability capability = BranchCapability::Kv;
  // Both sides wrote the same value (or both deleted it): no conflict, and
  // nothing for a merge to write.
  bool sides_agree = false;

  friend bool operator==(const MergeChange&, const MergeChange&) = default;
};

struct MergeChanges {
  BranchPoint point;
  std::vector<MergeChange> changes;  // by space, then capability, then identity
};

// Every row of the capability in the space on the storage branch at `at`,
// split by the capability's row decoding; a later row of an equal identity
// replaces an earlier one.
std::expected<CapabilityRows, EngineError> collect_capability_rows(EngineStorage& storage, const BranchId& branch,
                                                                   BranchCapability capability,
                                                                   std::string_view space, AsOfPoint at);

// The spaces of the source's catalog and of the target's, each once,
// ascending by bytes. Both catalogs are checked entry by entry.
std::expected<std::vector<std::string>, EngineError> union_space_names(EngineStorage& storage,
                                                                       const BranchRecord& source,
                                                                       const BranchRecord& target);

std::expected<MergeChanges, EngineError> collect_merge_changes(EngineStorage& storage, const BranchRecord& source,
                                                               const BranchRecord& target);

// What a merge covers: every space of either branch, the capabilities a merge
// covers and those it does not (always the same split), and the derived state
// the touched capabilities leave behind (JSON indexes must be rebuilt; vector
// indexes stay current).
std::expected<MergeCoverage, EngineError> collect_merge_spaces(EngineStorage& storage, const BranchRecord& source,
                                                               const BranchRecord& target,
                                                               const std::vector<BranchCapability>& touched);
// The same from an already known list of spaces.
MergeCoverage merge_coverage(std::vector<std::string> spaces, const std::vector<BranchCapability>& touched);

}  // namespace velmor::engine
