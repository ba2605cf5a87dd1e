#pragma once
// Compaction planning over a branch's own table levels: the level targets,
// the scoring of levels into candidates, the request model of one rewrite
// and the plan that names its input and overlap tables.
//
// Every operation only reads the branch state and returns a new value; the
// caller holds the state exclusively (checked out of the registry).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/branch/version_pruning_proof.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/lifecycle_enums.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/table/scan_range.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kDefaultTargetOutputBytes = 64 * kMiB;
inline constexpr std::uint64_t kDefaultRewriteByteLimit = 256 * kMiB;

// ---- request model ---------------------------------------------------------

// What a compaction rewrites. CompactL0: every level-0 table (oldest first
// within the input byte limit) into level 1. CompactLevel: the table at
// `first` of `level` (with the tables of the level that lie within the key
// range of its overlaps) into the next level. CompactBottommost: `count`
// tables from `first` of the last level, rewritten in place. MergeL0: every
// level-0 table into level 0.
struct CompactionTarget {
  enum class Kind : std::uint8_t { MergeL0 = 0, CompactL0 = 1, CompactLevel = 2, CompactBottommost = 3 };
  Kind kind = Kind::CompactL0;
  BranchLevel level = 0;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const CompactionTarget&) const = default;
};

// Rows are never dropped without a pruning proof checked against the state.
using RowRetention = RowPruningMode;

struct CompactionOutputOptions {
  std::optional<std::uint64_t> filter_bits_per_key = 10;
  std::uint32_t target_data_block_size = 16384;
  std::uint64_t rows_per_block = 256;
  std::uint64_t max_output_tables = 1024;
  std::uint64_t target_output_bytes = kDefaultTargetOutputBytes;
  std::optional<std::uint64_t> max_overlap_bytes = kDefaultRewriteByteLimit;
  std::optional<std::uint64_t> level_zero_input_byte_limit;
  std::uint8_t data_block_compression = 0;
  bool operator==(const CompactionOutputOptions&) const = default;
};

struct CompactionRequest {
  BranchId branch_id;
  CompactionTarget target;
  std::string table_identity;  // output identity base
  CompactionOutputOptions options;
  RowRetention row_retention = RowRetention::KeepAll;
  std::optional<VersionPruningProof> proof;  // required by every mode but KeepAll, refused with it
};

// The rewrite a maintenance task asks for (what planning turns a task into).
struct TableRewriteRequest {
  BranchId branch_id;
  CompactionTarget selection;
  std::string output_prefix;
  std::optional<std::uint32_t> data_block_bytes;
  std::uint64_t input_byte_limit = kDefaultRewriteByteLimit;
  std::uint64_t overlap_byte_limit = kDefaultRewriteByteLimit;
  bool compress = false;  // zstd output blocks
};

// Output options of a rewrite: filter 10, 256 rows per block, the data
// block bytes (nonzero) or 16384, 64 MiB outputs, at most 1024 of them,
// 256 MiB overlap and (for CompactL0) level-0 input limits. An empty or
// multi-component prefix is refused (BranchRuntime "table_identity"), a
// level compaction of level 255 ("compaction output level overflow") and
// data block bytes of 0 (InvalidConfig "data_block_bytes").
std::expected<CompactionRequest, LifecycleError> rewrite_output_options(const TableRewriteRequest& request);

// Options of a rewrite under a storage budget: a nonzero generated-artifact
// limit g caps the output size at max(g / 2, 1).
std::expected<CompactionRequest, LifecycleError> compaction_output_options(const TableRewriteRequest& request,
                                                                          std::optional<std::uint64_t> artifact_limit);

std::expected<TableRewriteRequest, LifecycleError> new_rewrite_request(const BranchId& branch,
                                                                      CompactionTarget selection,
                                                                      std::string prefix);

// The request checks that begin planning and execution.
std::expected<void, BranchRuntimeError> validate_compaction_request(const BranchState& state,
                                                                    const CompactionRequest& request);

// ---- level targets and candidates -----------------------------------------

// A table's stored byte size (the object's bytes, or the rows' charge for a
// table held in memory).
std::uint64_t table_size_bytes(const TableDescriptor& table);
// The physical part of a table's first / last internal key (empty when absent).
Bytes table_first_physical(const TableDescriptor& table);
Bytes table_last_physical(const TableDescriptor& table);

// Level 0 gets 0; the base level is clamped to 1..256 MiB and each deeper
// level is ten times the one above. At least one entry.
std::vector<std::uint64_t> level_target_bytes(std::span<const std::uint64_t> level_bytes);
// The same into `out` (replacing what it held), for callers that keep one
// buffer across calls.
void level_target_bytes_into(std::span<const std::uint64_t> level_bytes, std::vector<std::uint64_t>& out);
// The byte total of each configured level (missing levels hold 0).
std::vector<std::uint64_t> branch_level_bytes(const BranchState& state);
void branch_level_bytes_into(const BranchState& state, std::vector<std::uint64_t>& out);

struct LevelCandidate {
  bool table_found = false;
  std::uint64_t table_index = 0;
  std::uint64_t target_bytes = 0;
  std::uint64_t score = 0;
  std::uint64_t table_count = 0;
  std::uint64_t byte_total = 0;
  PressureSeverity severity = PressureSeverity::Background;
  BranchLevel level = 0;
  bool operator==(const LevelCandidate&) const = default;
};

// Round-robin pick within a level: the first table whose last physical key
// sorts after the level's cursor key; wraps to 0.
std::optional<std::uint64_t> first_table_after_key(const BranchState& state, BranchLevel level);
// The byte targets compactions keep the deeper levels to: level 0 gets 0,
// level 1 1 MiB and each deeper level ten times the one above.
//
// These, not the reported `level_target_bytes`, decide what is compacted.
// Those follow the largest level, so that level always sits exactly at its
// target and never outscores a level-0 backlog: under a steady load it
// would take every new row and be merged whole into each level-0
// compaction. Nor is a deeper level judged by its table count: outputs are
// cut at the generated-artifact budget, small on a small memory budget, and
// counting them kept every level but the last at 3 tables, so that each
// push into the last level merged with most of it.
std::vector<std::uint64_t> compaction_level_targets(std::size_t level_count);
// A level below the last holding at least `target` bytes: score
// bytes x 1000 / target, Urgent at twice the target.
std::optional<LevelCandidate> deeper_level_candidate(const BranchState& state, BranchLevel level,
                                                     std::uint64_t table_count, std::uint64_t target);
// Level 0's severity: Background below 20 tables, Urgent below 36, then
// Blocking.
PressureSeverity level_zero_severity(std::uint64_t tables);
// With a retained-history window: the versions the window lets go that no
// compaction has met yet. Above the deepest level (with level 0 alone,
// above its oldest table), the rows of tables holding versions older than
// the floor (newest commit - window) may each shadow an older version of
// their key below; once they reach a quarter of the rows below, a step from the
// shallowest such level into the next one is scored (rows above x 1000 /
// rows below, at most kPrunableVersionScoreCap, so level-0 backlog and
// levels over target always go first). Every step moves rows down, so the
// candidate goes once they have met the level below: a settled database
// holds about one version per key outside the window.
inline constexpr std::uint64_t kPrunableVersionScoreCap = 999;
std::optional<LevelCandidate> prunable_version_candidate(const BranchState& state, std::uint64_t busy_levels = 0);
// Overlap debt: a level above the deepest holding a table whose key range
// crosses a table of a deeper level (beyond a shared end key). Such keys sit
// in two tables, so a count merges both tables' rows instead of taking their
// key facts. The shallowest such level (clear of `busy_levels`) is the
// candidate, with score 1 and, below level 0, the first crossing table from
// its cursor on: it is worked off only when nothing else presses, one step
// into the next level at a time, until no deeper level shares its keys.
// Paced, a level counts only once its crossing tables hold at least
// 1/kOverlapDebtRatio of the bytes of the deeper tables they cross: each step
// rewrites those tables whole, and flushes keep refilling the levels above
// while writes go on. Quiet (no commit since the workers last found the
// database idle), every crossing counts: nothing refills them any more.
inline constexpr std::uint64_t kOverlapDebtRatio = 4;
enum class OverlapDebtPace : std::uint8_t { Paced = 0, Quiet = 1 };
std::optional<LevelCandidate> overlap_debt_candidate(const BranchState& state, std::uint64_t busy_levels = 0,
                                                     OverlapDebtPace pace = OverlapDebtPace::Paced);
// Level 0 with more than 3 tables (score 250 per table), else the deeper
// levels against `compaction_level_targets`; the highest score wins, ties
// to the shallower level; without either, the prunable-version candidate. A
// level whose step would read or write a level of `busy_levels` (bit l for
// level l: another step is building there) is passed over.
std::optional<LevelCandidate> strongest_level_candidate(const BranchState& state, std::uint64_t busy_levels = 0);
// The levels a step of `target` reads and writes (bit l for level l).
std::uint64_t compaction_target_levels(const CompactionTarget& target);

// The mergeable run of the last level: (first table, count).
std::optional<std::pair<std::uint64_t, std::uint64_t>> mergeable_table_run(std::span<const TableDescriptor> tables,
                                                                          std::uint64_t target_output_bytes);

// The rewrite of a step working off `candidate` (overlap_debt_candidate).
std::expected<TableRewriteRequest, LifecycleError> overlap_debt_rewrite(const BranchState& state,
                                                                       const LevelCandidate& candidate);

// The rewrite of a compaction task, or nothing to do. Failures are
// MaintenanceTaskFailed with the task check's reason. A level-0 task picks
// the strongest candidate clear of `busy_levels`.
std::expected<std::optional<TableRewriteRequest>, LifecycleError> compaction_task_plan(
    const MaintenanceTaskRequest& task, const BranchState& state, std::optional<std::uint64_t> artifact_limit,
    std::uint64_t busy_levels = 0);

std::string branch_id_plain_hex(const BranchId& branch);

// ---- plan ------------------------------------------------------------------

struct CompactionTableRef {
  BranchLevel level = 0;
  std::uint64_t index = 0;
  Bytes identity;
  bool operator==(const CompactionTableRef&) const = default;
};

enum class CompactionOperation : std::uint8_t { Rewrite = 0, MetadataPromotion = 1 };
enum class NoCandidateReason : std::uint8_t { EmptyLevel = 0, SingleTable = 1, NoTargetLevel = 2 };
enum class RewriteReason : std::uint8_t { Compact = 0, MergeOverlaps = 1, SplitOversized = 2, PruneRows = 3 };

struct CompactionCandidate {
  std::vector<CompactionTableRef> inputs;
  std::vector<CompactionTableRef> overlaps;
  BranchId branch_id;
  std::uint64_t table_count = 0;
  std::uint64_t input_row_count = 0;
  CompactionOperation operation = CompactionOperation::Rewrite;
  bool output_is_bottommost = false;
  std::optional<RewriteReason> rewrite_reason;
  BranchLevel output_level = 0;
};

struct CompactionPlan {
  std::optional<CompactionCandidate> candidate;
  CompactionTarget target;
  BranchId branch_id;
  std::optional<NoCandidateReason> no_candidate;
};

std::expected<CompactionPlan, BranchRuntimeError> plan_compaction(const BranchState& state,
                                                                  const CompactionRequest& request);

// The table a reference designates, while it is still at its position.
const TableDescriptor* resolve_table_reference(const BranchState& state, const CompactionTableRef& reference);
// Every reference resolves (StaleCandidate otherwise) at its own level.
std::expected<void, BranchRuntimeError> check_candidate_current(const BranchState& state,
                                                                const CompactionCandidate& candidate);
// Saturating sum of the sizes of the plan's tables still installed.
std::uint64_t compaction_input_bytes(const BranchState& state, const CompactionPlan& plan);
// The level-1 tables whose physical key ranges meet the inputs' range, in
// level order; refused ("compaction target level must exist") for a branch
// configured with fewer than two levels.
std::expected<std::vector<CompactionTableRef>, BranchRuntimeError> collect_level_one_overlaps(
    const BranchState& state, std::span<const CompactionTableRef> inputs);

// Physical key ranges cut at the candidate's tables' last keys so that each
// holds about max(total / n, min_bytes) of input; ascending.
std::expected<std::vector<PhysicalKeyRange>, BranchRuntimeError> plan_subcompaction_ranges(
    const BranchState& state, const CompactionCandidate& candidate, std::uint64_t n, std::uint64_t min_bytes);

// ---- install ---------------------------------------------------------------

struct CompactionApplied {
  BranchLevel level = 0;
  std::uint64_t input_tables = 0;
  std::uint64_t overlap_tables = 0;
  bool metadata_promotion = false;
  std::vector<Bytes> removed;  // identities that left the state
};

// The table a metadata promotion installs: the candidate's one input, as it
// is, at the next level. Refused, in this order, for a candidate of another
// operation, one that is not one input without overlaps, one that does not
// step one level down, and an input no longer in the state.
std::expected<TableDescriptor, BranchRuntimeError> promote_table_metadata(const BranchState& state,
                                                                          const CompactionCandidate& candidate);
// Every identity names a table of `levels` at `output_level`: what an
// install placed must be found there before it replaces the state's levels.
std::expected<void, BranchRuntimeError> check_outputs_installed(const TableLevels& levels, BranchLevel output_level,
                                                                std::span<const Bytes> identities);

// Inputs and overlaps leave the state, the outputs (key order) take their
// place at the output level. Refused, with the state unchanged, for a plan
// of another branch or kind, a stale candidate, or outputs that would
// overlap their neighbours above level 0. When the rewrite dropped rows
// (`rows_pruned`) under the request's proof, the state's retained floors
// rise to the proof's: reads below them are refused from then on.
std::expected<CompactionApplied, BranchRuntimeError> install_compaction_output(BranchState& state,
                                                                             const CompactionRequest& request,
                                                                             const CompactionPlan& plan,
                                                                             std::vector<TableDescriptor> outputs,
                                                                             std::uint64_t rows_pruned = 0);

}  // namespace velmor::storage
