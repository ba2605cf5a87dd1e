#pragma once
// Execution of a compaction plan: the candidate's tables become merge
// sources (inputs first, then overlaps), the keep-all rewrite streams their
// rows into output artifacts (cut by size and by how much of the level below
// the output level each one spans), and each artifact is handed to the runtime's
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
// concurrently. The artifact is the caller's last use of it: a publisher
// that keeps the object in memory may take its bytes rather than copy them.
using RewriteArtifactPublisher =
    std::function<std::expected<PublishedRewriteTable, LifecycleError>(TableArtifact&, BranchLevel)>;

// A stream an output is written to as it is built; a failed write or finish
// keeps its reason here.
class RewriteOutputStream : public TableObjectStream {
 public:
  virtual const std::optional<LifecycleError>& failure() const = 0;
  // The output will never be finished (its rewrite was abandoned): what was
  // written of it goes. Nothing names an unfinished output, so a removal
  // that fails only leaves an unreferenced object for the sweep. A finished
  // output is left alone: it is the caller's, like any published output.
  virtual void abandon() {}
};

// Opens the stream of the output named `identity` at `level`; null: that
// output is built whole in memory. Called from subcompaction threads.
using RewriteOutputStreamOpener = std::function<std::expected<std::shared_ptr<RewriteOutputStream>, LifecycleError>(
    const std::string& identity, BranchLevel level)>;

// The size outputs below level 0 are cut at when they are streamed: being
// written as they are built, they need not fit the generated-artifact pool,
// which then bounds only what a builder holds (its unwritten bytes, index
// and filter keys). Fewer, larger tables make every per-table cost smaller;
// but a level compaction rewrites one table of a level with what it overlaps
// below, so its bytes (and the replaced objects waiting for the sweep) grow
// with the table size too: streamed outputs are at most
// kStreamedOutputFactor in-memory outputs, and at most kStreamedOutputBytes.
inline constexpr std::uint64_t kStreamedOutputBytes = 8 * kMiB;
inline constexpr std::uint64_t kStreamedOutputFactor = 8;

// One source per input, then per overlap, each named by its
// compaction_source_id; refused when a reference no longer resolves
// ("compaction candidate source table must exist") or an id fails its check
// (TableRuntime InvalidConfig "compaction_source_id").
std::expected<std::vector<CompactionSource>, BranchRuntimeError> collect_compaction_sources(
    const BranchState& state, const CompactionCandidate& candidate);

RewriteWriterOptions writer_options_of(const CompactionOutputOptions& options);

// The tables of the level below `output_level` that outputs are cut
// against: one entry per table with both key bounds (first physical key,
// bytes), ascending. None without a limit, without such a level or without
// such a table; a zero limit is refused (TableRuntime "max_overlap_bytes")
// only when there is something to cut against.
std::expected<std::optional<OverlapBoundaries>, BranchRuntimeError> compaction_overlap_boundaries(
    const BranchState& state, BranchLevel output_level, std::optional<std::uint64_t> max_overlap_bytes);

// One (sub)compaction of `plan`: its artifacts go to `sink`. None when
// there is nothing to build (no candidate, a promotion, or no row).
// With `open_stream`, outputs below level 0 are streamed: cut at
// min(kStreamedOutputBytes, kStreamedOutputFactor x the request's size) (or
// the request's size when larger), or once their builder holds the
// request's output size.
// `stop` (RewriteWriterOptions::stop) abandons the rewrite, which then
// fails with OutputSinkFailed.
std::expected<std::optional<CompactionStatistics>, BranchRuntimeError> execute_compaction_plan(
    const BranchState& state, const CompactionRequest& request, const CompactionPlan& plan,
    const std::optional<PhysicalKeyRange>& range, std::uint64_t subcompaction, const CompactionOutputSink& sink,
    const OutputStreamOpener& open_stream = {}, const std::function<bool()>& stop = {});

// Plans `request` against `state` and builds its outputs through
// `publish` (subcompactions as the environment asks, `subcompactions`
// overriding it when given), streaming them through `open_stream` when
// given. The state is only read.
//
// `stop`, asked on every building thread between rows and outputs, abandons
// the build once it answers true: the result is then marked `abandoned`,
// with no candidate (so no caller can install it) and, as `outputs`, what
// was published before the stop, which the caller removes or leaves to the
// sweep; an output cut short is removed through its stream. A failure of
// another range wins over the stop.
std::expected<PreparedCompactionOutputs, LifecycleError> prepare_compaction_outputs(
    const BranchState& state, const CompactionRequest& request, const RewriteArtifactPublisher& publish,
    std::optional<std::uint64_t> subcompactions = std::nullopt, const RewriteOutputStreamOpener& open_stream = {},
    const std::function<bool()>& stop = {});

// Prepared outputs belong to a candidate: outputs of a plan without one
// would have no level to go to, and every caller drops such a plan unseen.
// Refused with MaintenanceTaskFailed "prepared compaction output requires a
// candidate output level".
std::expected<void, LifecycleError> check_prepared_compaction_candidate(const PreparedCompactionOutputs& prepared);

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
