#pragma once
// Materialization of inherited layers: a forked branch reads its source's
// tables through an inherited layer capped at the fork version; materializing
// the layer copies the rows it contributes (rewritten to the branch) into
// level-0 tables the branch owns and drops the layer in one swap. Reads see
// the same rows before and after.
//
// The row pass derives the layer's rows in internal-key order, skipping rows
// above the fork version and rows the branch already holds identically in a
// higher-precedence source. Planning runs it to build the outputs; install
// runs it again against the outputs so that a layer that changed meanwhile is
// refused instead of installed stale. Every failure leaves the state as it
// was.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

// A MaterializationHandle names one layer by its source and fork version,
// so that it keeps naming the same layer after closer layers were
// materialized.
struct MaterializationRequest {
  std::optional<MaterializationHandle> handle;
  std::string output_identity_prefix;
  BranchId branch_id;
  std::uint64_t layer_index = 0;
  // The size an output table aims at (MaterializationOutputCut); 0 cuts by
  // row count only.
  std::uint64_t output_target_bytes = 0;
};

// The running fingerprint of the rows a materialization produces, in output
// order: FNV-1a 64 over, per row, the internal key, commit timestamp, expiry,
// tombstone flag and value, each after its length as 8 bytes little-endian
// (the version enters through the internal key). Two passes over the same
// layer that produce the same rows in the same order agree on it.
struct RowDigest {
  std::uint64_t count = 0;
  std::uint64_t hash = 0;
  friend bool operator==(const RowDigest&, const RowDigest&) = default;
};
void fold_row_digest(RowDigest& digest, const KeyedRow& row);

struct MaterializationStats {
  std::uint64_t produced_rows = 0;
  RowDigest row_digest;
  // Rows of the layer's tables newer than the fork version (the child never
  // sees them), and those at or below it, rewritten to the child.
  std::uint64_t rows_above_fork_version = 0;
  std::uint64_t rows_emitted = 0;
  std::uint64_t skipped_duplicates = 0;
  friend bool operator==(const MaterializationStats&, const MaterializationStats&) = default;
};

// One built output table: its identity and its rows (sorted, rewritten to the
// branch).
struct MaterializationOutputTable {
  Bytes identity;
  std::vector<KeyedRow> rows;
};

struct PreparedMaterialization {
  std::vector<MaterializationOutputTable> outputs;
  BranchId branch_id;
  BranchId layer_source_branch;
  std::uint64_t layer_fork_version = 0;
  std::uint64_t layer_index = 0;
  MaterializationStats stats;
  std::uint64_t earlier_row_total = 0;
  std::uint64_t earlier_table_count = 0;
};

struct MaterializationOutcome {
  enum class Kind : std::uint8_t { Installed = 0, LayerDropped = 1, NothingToInstall = 2 };
  Kind kind = Kind::Installed;
  std::vector<TableDescriptor> installed;
  BranchId branch_id;
  BranchId layer_source_branch;
  std::uint64_t fork_version = 0;
  std::uint64_t layer_index = 0;
  std::uint64_t rows_materialized = 0;
  std::uint64_t new_tables = 0;
  std::uint64_t rows_above_fork_version = 0;
  std::uint64_t rows_emitted = 0;
  std::uint64_t skipped_duplicates = 0;
  std::uint64_t layers_left = 0;
  std::uint64_t output_tables_total = 0;
};

struct MaterializationTarget {
  BranchId branch_id;
  BranchId layer_source_branch;
  std::uint64_t fork_version = 0;
  std::uint64_t layer_index = 0;
};

// Rows per output table, and the identity of output `ordinal` of layer `layer`.
inline constexpr std::size_t kMaterializationRowsPerTable = 4096;

// Where a materialization's rows, taken in InternalKey order, are cut into
// output tables. An output closes at `max_rows` rows. With a byte target T
// (the rows' charged sizes), outputs are also cut by size the way a
// compaction cuts its outputs: an output closes before the next key once it
// holds T, and before a key whose own versions reach T (that key goes on in
// an output of its own). Unlike a compaction output, a materialized table
// lies at level 0, where tables may share keys, so an output holding one
// key's versions is cut too, before a row that would carry it past 2T: a key
// rewritten on every commit would otherwise make one table as large as its
// whole history. Every output thus holds less than 2T, but for an output
// of a single row larger than that.
class MaterializationOutputCut {
 public:
  explicit MaterializationOutputCut(std::size_t max_rows = kMaterializationRowsPerTable, std::uint64_t target_bytes = 0)
      : max_rows_(max_rows), target_(target_bytes) {}
  // Before `row` joins the `held` rows of the open output: how many of the
  // held rows, from the first, close as an output first (0: none). The
  // caller closes them, then appends the row.
  std::size_t admit(const KeyedRow& row, std::size_t held);

 private:
  std::size_t max_rows_;
  std::uint64_t target_;
  std::uint64_t held_bytes_ = 0;  // charged bytes of the held rows
  std::size_t key_start_ = 0;     // the first held row of the key being read
  std::uint64_t key_bytes_ = 0;
  Bytes last_physical_;
};
Bytes materialization_output_identity(const std::string& prefix, std::uint64_t layer, std::uint64_t ordinal);
// The ordinal of an identity "<prefix>-layer-<layer>-table-<digits>", or none.
std::optional<std::uint64_t> match_layer_table_identity(BytesView identity, const std::string& prefix,
                                                        std::uint64_t layer);

// "materialization layer index must exist", "unavailable inherited layers
// cannot be materialized".
std::expected<MaterializationTarget, BranchRuntimeError> materialization_layer(const BranchState& state,
                                                                               std::uint64_t layer_index);

// None when the layer index is out of range.
std::expected<std::optional<PreparedMaterialization>, BranchRuntimeError> plan_materialization(
    const BranchState& state, const MaterializationRequest& request);

// The prepared outputs as branch-owned level-0 tables held in memory.
std::expected<std::vector<TableDescriptor>, BranchRuntimeError> materialization_output_tables(
    const BranchState& state, const PreparedMaterialization& prepared, const MaterializationRequest& request);

// Checks `replacement` against `prepared` and the current layer, then swaps
// in a state where the tables are the branch's own and the layer is gone.
std::expected<MaterializationOutcome, BranchRuntimeError> install_materialization_output(
    BranchState& state, const MaterializationRequest& request, const PreparedMaterialization& prepared,
    std::vector<TableDescriptor> replacement);

// Plan, build in memory and install, in one step.
std::expected<MaterializationOutcome, BranchRuntimeError> prepare_materialization(BranchState& state,
                                                                                  const MaterializationRequest& request);

// Output checks: identities unique and not reachable from the branch
// ("materialization output identities must be unique", "materialization
// output identity must not collide with existing reachable table"); the
// installed tables are exactly the prepared ones ("materialization
// replacement tables must match prepared output").
std::expected<void, BranchRuntimeError> check_materialization_output_identities(const std::vector<Bytes>& identities,
                                                                                const BranchState& state);
std::expected<void, BranchRuntimeError> verify_materialization_replacement(
    const PreparedMaterialization& prepared, const std::vector<TableDescriptor>& installed);

}  // namespace velmor::storage
