#pragma once
// The compaction loop both runtimes run over one branch state: plan a step
// (the strongest scored candidate, or in a drain every level down to the
// last), build its outputs, install them, repeat. The runtime supplies how
// an output becomes a table (its publisher) and how prepared outputs are
// installed (in memory, or published and entered into the durable catalog).
//
// A branch with more than 3 frozen tables gives way to its flushes: the run
// ends deferred with "flush pressure preempted compaction", never failed.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/branch/state/compaction/compaction_execute.h"
#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

struct CompactionRunHooks {
  RewriteArtifactPublisher publish;
  std::function<std::expected<TableRewriteResult, LifecycleError>(BranchState&, PreparedCompactionOutputs)> install;
  // The storage budget's generated-artifact limit, when a budget applies.
  std::optional<std::uint64_t> artifact_limit;
  std::optional<std::uint64_t> subcompactions;  // none: VELMOR_SUBCOMPACTIONS
};

enum class CompactionRunMode : std::uint8_t {
  // Steps while the branch has a scored candidate (level-0 backlog, a
  // deeper level over its target).
  Pressure = 0,
  // Every level but the last emptied into the next one.
  Drain = 1,
};

struct CompactionRunTotals {
  std::uint64_t operations_started = 0;
  std::uint64_t operations_completed = 0;
  std::uint64_t input_tables = 0;
  std::uint64_t output_tables = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t promoted_bytes = 0;
  std::vector<std::string> output_objects;
  std::vector<Bytes> removed;  // identities of the tables that left the state
  std::optional<StaticText> deferral;
  std::optional<LifecycleError> error;  // a failure after earlier steps installed
  bool manifest_needs_recovery = false;
};

// At most `max_steps` steps. A failure before any step installed is
// returned as the error; a later one is kept in the totals.
std::expected<CompactionRunTotals, LifecycleError> run_compaction_steps(BranchState& state, CompactionRunMode mode,
                                                                       const std::string& seed,
                                                                       const CompactionRunHooks& hooks,
                                                                       std::uint64_t max_steps);

// The pass report of a run: completed with its outputs, nothing when no
// step ran, deferred with the run's reason, failed with its error.
MaintenancePassReport compaction_run_report(const CompactionRunTotals& totals);

// True when some level but the last holds a table.
bool has_compactable_tables(const BranchState& state);

}  // namespace velmor::storage
