#pragma once
// Naming of flush outputs and the flush drain: a loop that flushes a
// branch's frozen tables oldest first, one per iteration, turns each
// iteration into a per-table report and sums them. The loop stops at the
// first iteration that does not complete cleanly, so a drain never skips a
// table whose flush did not complete.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/base/bytes.h"
#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

struct FlushTableRequest {
  std::optional<std::uint64_t> frozen_index;  // none: the oldest frozen table
  std::string identity_seed;
  std::string object_id;
  BranchId branch_id;
  std::uint8_t level = 0;
};

struct FlushDrainRequest {
  std::string seed_prefix;
  std::string object_prefix;
  BranchId branch_id;
  std::uint64_t extra_tables = 4;
};

// InvalidConfig {role, reason}: empty, a NUL or '/' anywhere, or not a valid
// object name component.
std::expected<void, LifecycleError> validate_flush_component(StaticText role, std::string_view component);
// "flush-seed-<branch>", "flush-object-<branch>", extra tables 4.
std::expected<FlushDrainRequest, LifecycleError> flush_table_identity(const BranchId& branch_id);
// The close's own flush: "close-flush-<branch>" as both the identity seed and
// the object id, so what a close wrote is told apart from what a worker did.
std::expected<FlushDrainRequest, LifecycleError> close_flush_table_identity(const BranchId& branch_id);
// The request of iteration `i`: "<prefix>-drain-<i>", level 0, the oldest table.
FlushTableRequest drain_table_identity(const FlushDrainRequest& request, std::uint64_t i);

// FNV-1a 64 over the first key, one byte 0x1F, and the last key; an absent
// key contributes nothing.
std::uint64_t flush_key_hash(const std::optional<Bytes>& first_key, const std::optional<Bytes>& last_key);
// "<seed>-<branch>-frozen-<rows>-<commit min>-<commit max>-<hash, 16 hex digits>".
std::string flush_output_identity(std::string_view seed, const BranchId& branch_id, std::uint64_t row_count,
                                  std::uint64_t commit_min, std::uint64_t commit_max,
                                  const std::optional<Bytes>& first_key, const std::optional<Bytes>& last_key);

// --- per-table and drain reports ----------------------------------------------

enum class FlushPassStatus : std::uint8_t { Completed = 0, Deferred = 1, Canceled = 2, Failed = 3 };

struct FlushPassReport {
  FlushPassStatus status = FlushPassStatus::Deferred;
  std::optional<StaticText> message;
  std::uint64_t objects_affected = 0;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t state_changes = 0;
  std::uint64_t items = 0;
  std::vector<std::string> object_names;
  std::optional<LifecycleError> error;
  std::vector<StaticText> failures;  // failure entries (kind 9, no object id)
  bool publication_uncertain = false;
};

MaintenancePassReport maintenance_report_of(const FlushPassReport& report);

struct OutputSummary {
  std::string identity;
  std::uint64_t row_count = 0;
  std::uint64_t byte_count = 0;
  std::uint64_t commit_min = 0;
  std::uint64_t commit_max = 0;
  std::uint32_t data_block_count = 0;
  std::optional<std::string> object_name;  // absent for in-memory outputs
};

struct FlushInstallReport {
  std::optional<std::uint64_t> frozen_index;
  bool installed = false;
  std::optional<LifecycleError> error;
  std::vector<OutputSummary> outputs;
  BranchId branch_id;
  std::uint64_t row_total = 0;
};

bool error_leaves_publication_unresolved(const LifecycleError& error);
FlushPassReport flush_outcome(const FlushInstallReport& report);
// A report that published tables but could not stage their manifest.
FlushPassReport flush_manifest_needs_recovery(FlushPassReport report, LifecycleError error);

struct FlushDrainTotals {
  std::optional<LifecycleError> first_error;
  std::vector<std::string> object_names;
  std::vector<StaticText> failures;
  std::uint64_t completed = 0;
  std::uint64_t deferred = 0;
  std::uint64_t failed = 0;
  std::uint64_t no_frozen_state = 0;
  std::uint64_t remaining_frozen = 0;
  std::uint64_t objects_affected = 0;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t state_changes = 0;
  bool publication_uncertain = false;
};

// True: the drain may go on.
bool accumulate_flush_outcome(FlushDrainTotals& totals, const FlushPassReport& report);
FlushPassReport flush_drain_outcome(const FlushDrainTotals& totals);
FlushPassReport merge_flush_drain_outcomes(const std::vector<FlushDrainTotals>& totals);
// True when `error` or any error in its chain of sources is RewriteOutputRacedSweep.
bool error_is_sweep_race(const LifecycleError& error);

// One iteration of a drain: flush (and install, and whatever the caller does
// after the install) the table the request names. None: nothing to flush.
// An error goes to the drain's classification.
using FlushIterationStep =
    std::function<std::expected<std::optional<FlushPassReport>, LifecycleError>(const FlushTableRequest&)>;

// The drain loop over `state` (whose frozen list the step shrinks).
std::expected<FlushDrainTotals, LifecycleError> run_flush_drain(const BranchState& state,
                                                                const FlushDrainRequest& request,
                                                                const FlushIterationStep& step);

}  // namespace velmor::storage
