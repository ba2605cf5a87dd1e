#pragma once
// Execution of a compaction plan: the candidate's tables become merge
// sources (inputs first, then overlaps), the keep-all rewrite streams their
// rows into output artifacts, and each artifact is handed to the runtime's
// publisher (an in-memory object for the cache runtime, a durable table
// object for the durable one). With VELMOR_SUBCOMPACTIONS of 2 or more the
// candidate's key space is cut into ranges built on scoped threads, joined
// and merged in range order, so the result does not depend on which thread
// finishes first.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "storage/branch/compaction_plan.h"
#include "storage/compaction/rewrite_publication.h"
#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/table/compaction/compaction_merge.h"

namespace velmor::storage {

// Turns one finished artifact of the output level into an installable
// table. Called from subcompaction threads: it must be safe to call
// concurrently.
using RewriteArtifactPublisher =
    std::function<std::expected<PublishedRewriteTable, LifecycleError>(const TableArtifact&, BranchLevel)>;

std::expected<std::vector<CompactionSource>, BranchRuntimeError> collect_compaction_sources(
    const BranchState& state, const CompactionCandidate& candidate);

RewriteWriterOptions writer_options_of(const CompactionOutputOptions& options);

// One (sub)compaction of `plan`: its artifacts go to `sink`. None when
// there is nothing to build (no candidate, a promotion, or no row).
std::expected<std::optional<CompactionStatistics>, BranchRuntimeError> execute_compaction_plan(
    const BranchState& state, const CompactionRequest& request, const CompactionPlan& plan,
    const std::optional<PhysicalKeyRange>& range, std::uint64_t subcompaction, const CompactionOutputSink& sink);

// Plans `request` against `state` and builds its outputs through
// `publish` (subcompactions as the environment asks, `subcompactions`
// overriding it when given). The state is only read.
std::expected<PreparedCompactionOutputs, LifecycleError> prepare_compaction_outputs(
    const BranchState& state, const CompactionRequest& request, const RewriteArtifactPublisher& publish,
    std::optional<std::uint64_t> subcompactions = std::nullopt);

// Deferred ("flush pressure preempted compaction") while the branch holds
// more than 3 frozen tables: flushes go first.
std::optional<MaintenancePassReport> compaction_preempted(const BranchState& state);

inline constexpr std::string_view kCompactionIoBudgetDeferred = "compaction IO byte budget deferred table rewrite";

// Whether one rewrite of `request` may run now: none to proceed, or the
// deferral that ends the run. Flush preemption first; then, with an IO byte
// budget, a rewrite reading and writing its inputs (twice their bytes) over
// the budget is deferred, its report carrying a degraded observation with
// the same text so the health record shows that compaction is held back. A
// promotion moves no bytes and is always admitted; a plan without candidate
// proceeds (the step reports it). Without a budget nothing is planned here.
std::expected<std::optional<MaintenancePassReport>, LifecycleError> prepare_compaction_rewrite(
    const BranchState& state, const CompactionRequest& request, std::optional<std::uint64_t> io_byte_budget);

}  // namespace velmor::storage
