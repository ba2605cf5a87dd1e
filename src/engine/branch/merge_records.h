#pragma once
// The results of branch diff, merge preview and merge.
//
// Identities are the row keys of a capability with the family prefix of the
// space taken off (the kv key, the document id, the collection and vector
// key components, the 8-byte event sequence, the graph name and node or edge
// components). Values are reported values: the stored bytes for kv and
// vectors, the document value as compact JSON text for JSON documents, and in
// a preview the embedding and metadata of a vector record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/capability_rows.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

enum class MergeStrategy : std::uint8_t { Strict = 0, SourceWins = 1 };
// What happened to a conflict: the strategy in force ("refused" under strict).
enum class StrategyResult : std::uint8_t { Refused = 0, SourceWins = 1 };
enum class ConflictKind : std::uint8_t {
  ValueDivergence = 0,         // both sides hold different values
  ModifyDeleteDivergence = 1,  // one side holds a value, the other none
  IncompatibleCollection = 2,  // a vector collection that cannot be merged
};
enum class DerivedDisposition : std::uint8_t { Current = 0, RebuildRequired = 1 };

StrategyResult strategy_result_of(MergeStrategy strategy);

struct MergeConflict {
  std::string space;
  storage::Bytes identity;
  std::optional<storage::Bytes> source_value;
  std::optional<storage::Bytes> target_value;
  StrategyResult strategy_result = StrategyResult::Refused;
  ConflictKind kind = ConflictKind::ValueDivergence;
  BranchCapability capability = BranchCapability::Kv;

  friend bool operator==(const MergeConflict&, const MergeConflict&) = default;
};

// One row a merge writes into the target: a value put, or (no value) a delete.
struct MergeWrite {
  std::string space;
  storage::Bytes identity;
  std::optional<storage::Bytes> value;
  BranchCapability capability = BranchCapability::Kv;

  friend bool operator==(const MergeWrite&, const MergeWrite&) = default;
};

struct DerivedState {
  DerivedDisposition disposition = DerivedDisposition::Current;
  BranchCapability capability = BranchCapability::Kv;

  friend bool operator==(const DerivedState&, const DerivedState&) = default;
};

struct MergeCoverage {
  std::vector<std::string> spaces_covered;
  std::vector<BranchCapability> capabilities_covered;
  std::vector<BranchCapability> capabilities_unsupported;
  std::vector<DerivedState> derived_state;

  friend bool operator==(const MergeCoverage&, const MergeCoverage&) = default;
};

struct MergePreview {
  std::string source;
  std::string target;
  std::vector<MergeConflict> conflicts;
  std::vector<std::string> spaces_covered;
  std::vector<BranchCapability> capabilities_covered;
  std::vector<BranchCapability> capabilities_unsupported;
  std::vector<DerivedState> derived_state;
  std::uint64_t branch_point = 0;
  MergeStrategy strategy = MergeStrategy::Strict;
};

struct MergeReport {
  std::optional<std::uint64_t> target_version;    // absent when nothing was committed
  std::optional<std::uint64_t> target_timestamp;
  std::string source;
  std::string target;
  std::vector<MergeWrite> applied;
  std::vector<MergeWrite> deleted;
  std::vector<MergeConflict> conflicts;
  std::vector<std::string> spaces_covered;
  std::vector<BranchCapability> capabilities_covered;
  std::vector<BranchCapability> capabilities_unsupported;
  std::vector<DerivedState> derived_state;
  std::uint64_t branch_point = 0;
  MergeStrategy strategy = MergeStrategy::Strict;
};

struct DiffEntry {
  storage::Bytes identity;
  std::uint64_t version = 0;

  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

struct SpaceDiff {
  std::string space;
  std::vector<DiffEntry> added;     // only in branch b, with b's version
  std::vector<DiffEntry> removed;   // only in branch a, with a's version
  std::vector<DiffEntry> modified;  // in both with different bytes, with b's version
  BranchCapability capability = BranchCapability::Kv;

  friend bool operator==(const SpaceDiff&, const SpaceDiff&) = default;
};

struct BranchDiffReport {
  std::string branch_a;
  std::string branch_b;
  std::vector<SpaceDiff> spaces;  // by space, then capability; pairs without differences left out
};

}  // namespace velmor::engine
