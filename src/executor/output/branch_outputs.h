#pragma once
// Payloads of the branch and space outputs: branch, branches,
// branch_delete_result, branch_comparison, branch_preview, branch_merge,
// space_create_result and space_delete_result (space_list is a TextPage).
//
// Members are written in declaration order; the few marked "left out" do not
// appear at all when absent, every other absent value is written as null.
// Identities and values are byte strings written as base64 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/output/commit_info.h"
#include "executor/output/page.h"
#include "executor/output/payload_writer.h"
#include "executor/output/write_effect.h"

namespace velmor::executor {

enum class BranchStatus : std::uint8_t { Active, Deleted };
enum class PrimitiveCapability : std::uint8_t {
  Kv,
  Json,
  Vector,
  VectorCollection,
  Event,
  GraphMetadata,
  GraphNode,
  GraphEdge,
  GraphOntology,
};
enum class ConflictKind : std::uint8_t { ValueDivergence, ModifyDeleteDivergence, IncompatibleCollection };
enum class ConflictResolution : std::uint8_t { Refused, SourceWins };
enum class DerivedStateDisposition : std::uint8_t { Current, RebuildRequired };

std::string_view wire_name(BranchStatus value);
std::string_view wire_name(PrimitiveCapability value);
// The strategy the command asked for (defined with the command records, in
// their words). Declared opaquely here so that the outputs do not pull in the
// command enumerations; a value-initialised strategy is strict.
enum class MergeStrategy : std::uint8_t;
std::string_view wire_name(MergeStrategy value);
std::string_view wire_name(ConflictKind value);
std::string_view wire_name(ConflictResolution value);
std::string_view wire_name(DerivedStateDisposition value);

struct BranchForkParent {
  std::string name{};
  std::string branch_id{};  // 36-character hyphenated text
  std::uint64_t generation = 0;
  std::uint64_t fork_version = 0;
  std::optional<std::uint64_t> fork_timestamp{};
  void write(std::string& out) const;
  friend bool operator==(const BranchForkParent&, const BranchForkParent&) = default;
};

struct BranchMergeParent {
  std::string source_name{};
  std::string source_branch_id{};
  std::uint64_t source_generation = 0;
  std::uint64_t merged_at = 0;
  std::optional<std::uint64_t> merged_timestamp{};
  void write(std::string& out) const;
  friend bool operator==(const BranchMergeParent&, const BranchMergeParent&) = default;
};

// "branch"; the items of "branches".
struct BranchInfo {
  std::string name{};
  std::string branch_id{};
  std::uint64_t generation = 0;
  BranchStatus status = BranchStatus::Active;
  std::optional<BranchForkParent> parent{};         // null for a branch that was not forked
  std::optional<BranchMergeParent> merge_parent{};  // left out
  std::optional<std::uint64_t> created_at{};
  std::optional<std::uint64_t> deleted_at{};
  std::uint64_t state_revision = 0;
  void write(std::string& out) const;
  friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

// "branches": every live branch in one page.
using BranchPage = Page<BranchInfo, std::string>;

struct BranchCleanup {
  std::uint64_t removed_refs = 0;
  std::uint64_t releasable_tables = 0;
  std::uint64_t protected_tables = 0;
  void write(std::string& out) const;
};

// "branch_delete_result"
struct BranchDeleteResult {
  bool deleted = false;
  WriteEffect effect{};
  BranchInfo branch{};
  std::optional<std::uint64_t> generation_before{};
  std::optional<std::uint64_t> generation_after{};
  std::optional<BranchCleanup> cleanup{};
  void write(std::string& out) const;
};

struct DiffEntry {
  Bytes identity{};
  std::uint64_t version = 0;
  void write(std::string& out) const;
};

struct SpaceDiff {
  std::string space{};
  PrimitiveCapability capability = PrimitiveCapability::Kv;
  std::vector<DiffEntry> added{};
  std::vector<DiffEntry> removed{};
  std::vector<DiffEntry> modified{};
  void write(std::string& out) const;
};

// "branch_comparison"
struct BranchComparison {
  std::string branch_a{};
  std::string branch_b{};
  std::vector<SpaceDiff> spaces{};
  void write(std::string& out) const;
};

struct MergeChange {
  PrimitiveCapability capability = PrimitiveCapability::Kv;
  std::string space{};
  Bytes identity{};
  std::optional<Bytes> value{};  // left out
  void write(std::string& out) const;
};

struct MergeConflict {
  PrimitiveCapability capability = PrimitiveCapability::Kv;
  std::string space{};
  Bytes identity{};
  std::optional<Bytes> source_value{};  // left out
  std::optional<Bytes> target_value{};  // left out
  ConflictKind kind = ConflictKind::ValueDivergence;
  ConflictResolution strategy_result = ConflictResolution::Refused;
  void write(std::string& out) const;
};

struct DerivedStateEntry {
  PrimitiveCapability capability = PrimitiveCapability::Kv;
  DerivedStateDisposition disposition = DerivedStateDisposition::Current;
  void write(std::string& out) const;
};

// "branch_preview"
struct MergePreview {
  std::string source{};
  std::string target{};
  std::uint64_t branch_point = 0;
  MergeStrategy strategy{};  // strict
  std::vector<MergeConflict> conflicts{};
  std::vector<std::string> spaces_covered{};
  std::vector<PrimitiveCapability> capabilities_covered{};
  std::vector<PrimitiveCapability> capabilities_unsupported{};
  std::vector<DerivedStateEntry> derived_state{};
  void write(std::string& out) const;
};

// "branch_merge"
struct MergeReport {
  std::string source{};
  std::string target{};
  std::uint64_t branch_point = 0;
  MergeStrategy strategy{};  // strict
  std::optional<std::uint64_t> target_version{};    // left out
  std::optional<std::uint64_t> target_timestamp{};  // left out
  std::vector<MergeChange> applied{};
  std::vector<MergeChange> deleted{};
  std::vector<MergeConflict> conflicts{};
  std::vector<std::string> spaces_covered{};
  std::vector<PrimitiveCapability> capabilities_covered{};
  std::vector<PrimitiveCapability> capabilities_unsupported{};
  std::vector<DerivedStateEntry> derived_state{};
  void write(std::string& out) const;
};

// "space_create_result"
struct SpaceCreateResult {
  std::string space{};
  WriteEffect effect{};
  std::optional<CommitInfo> commit{};  // left out
  void write(std::string& out) const;
};

// "space_delete_result"
struct SpaceDeleteResult {
  std::string space{};
  bool force = false;
  std::uint64_t deleted_rows = 0;
  WriteEffect effect{};
  std::optional<CommitInfo> commit{};  // left out
  void write(std::string& out) const;
};

}  // namespace velmor::executor
