/*
 * Turns a compaction request into published output tables and statistics, reading the branch state
 * without changing it. Preparation plans the step, may split its key space into ranges, builds
 * each range on its own thread and merges the results in range order. Each range build connects
 * the caller's publisher and stream opener to the plan execution, which checks the plan against
 * the state again and then runs a keep-all or a pruning rewrite. A failure or a stop in one range
 * spoils the whole step. The separate preflight defers a step under flush pressure or when it
 * exceeds an I/O budget.
 */
#include "storage/compaction/compaction_execute.h"

#include "core/saturating.h"
#include "storage/compaction/row_pruning_check.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "storage/errors/lifecycle_conversions.h"
#include "storage/format/field_checks.h"
#include "storage/keys/byte_order.h"
#include "storage/lifecycle/compaction_preemption.h"
#include "storage/lifecycle/pressure_admission.h"

namespace velmor::storage {
namespace {

using B = BranchRuntimeError;
using L = LifecycleError;


LifecycleError branch_failed(BranchRuntimeError e) {
  return lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch runtime failed", std::move(e));
}

// At most one of error and stopped is set. The outputs of a failed range are not merged later,
// because its error was already built from them.
struct RangeResult {
  std::optional<CompactionStatistics> stats;
  std::vector<PublishedRewriteTable> outputs;
  std::optional<LifecycleError> error;
  bool stopped = false;  // the stop ended the build; `outputs` are what it published
};

RangeResult build_range(const BranchState& state, const CompactionRequest& request, const CompactionPlan& plan,
                        const std::optional<PhysicalKeyRange>& range, std::uint64_t index,
                        const RewriteArtifactPublisher& publish, const RewriteOutputStreamOpener& open_stream,
                        const std::function<bool()>& stop) {
  RangeResult out;
  // The stop is remembered where it answered: the rewrite only reports a
  // refused output, and a stop that turns true after a genuine failure must
  // not pass that failure off as a stop.
  std::function<bool()> stopping;
  if (stop) {
    stopping = [&stop, &out] {
      if (!out.stopped && stop()) out.stopped = true;
      return out.stopped;
    };
  }
  const BranchLevel level = plan.candidate->output_level;
  // The callbacks below can answer the rewrite only with a refusal, so the detailed reason is
  // parked here and picked up after the run.
  std::optional<LifecycleError> sink_error;
  // A stream that failed, or could not be opened, holds the reason the
  // builder only reports as a refused output.
  std::shared_ptr<RewriteOutputStream> stream;
  OutputStreamOpener opener;
  // Level 0 outputs are not streamed; the plan execution applies the same level test before it
  // turns streaming on.
  if (open_stream && level > 0) {
    opener = [&](const std::string& identity) -> std::expected<std::shared_ptr<TableObjectStream>, TableRuntimeError> {
      // Let go of the previous stream first: if the open fails, the code after the run must not
      // abandon it or read its failure as the current one.
      stream.reset();
      auto opened = open_stream(identity, level);
      if (!opened) {
        sink_error = std::move(opened.error());
        return std::unexpected(TableRuntimeError::OutputSinkFailed{});
      }
      stream = std::move(*opened);
      // Shared with the builder: it writes through the base type while this function keeps the
      // full type for abandon() and failure().
      return std::shared_ptr<TableObjectStream>(stream);
    };
  }
  CompactionOutputSink sink = [&](TableArtifact artifact) {
    auto published = publish(artifact, level);
    if (!published) {
      sink_error = std::move(published.error());
      return false;
    }
    out.outputs.push_back(std::move(*published));
    return true;
  };
  auto ran = execute_compaction_plan(state, request, plan, range, index, sink, opener, stopping);
  if (!ran && out.stopped) {
    // The output being written when the stop came is never finished.
    if (stream) stream->abandon();
    return out;
  }
  // Matters when the rewrite succeeded although the stop had already answered true: the range is
  // complete and counts as finished.
  out.stopped = false;
  if (!ran) {
    // The most specific reason wins: a refused publish or open first, then the stream's own
    // failure, and the rewrite's error only when neither exists.
    if (!sink_error && stream && stream->failure()) sink_error = *stream->failure();
    LifecycleError failure = sink_error ? std::move(*sink_error) : branch_failed(std::move(ran.error()));
    out.error = orphaned_rewrite_error(out.outputs, std::move(failure));
    return out;
  }
  out.stats = *ran;
  return out;
}

// The proof supplies the limits and the mode alone picks the kind of dropping. The plan execution
// handles KeepAll before it builds a pruner.
RowPruner row_pruner_of(const VersionPruningProof& proof, RowPruningMode mode) {
  RowPruner p;
  p.branch_id = proof.branch_id;
  p.retained_floor = proof.retained_version_floor;
  p.retained_timestamp_floor = proof.retained_timestamp_floor;
  p.ttl_cutoff = proof.ttl_cutoff;
  p.min_retained_versions = proof.min_retained_versions;
  switch (mode) {
    case RowPruningMode::KeepAll: p.pruning_kind = PruningKind::None; break;
    case RowPruningMode::PruneVersions: p.pruning_kind = PruningKind::VersionPruning; break;
    case RowPruningMode::ElideTombstones: p.pruning_kind = PruningKind::TombstoneElision; break;
    case RowPruningMode::ElideExpired: p.pruning_kind = PruningKind::TtlElision; break;
  }
  return p;
}

}  // namespace

std::expected<std::vector<CompactionSource>, BranchRuntimeError> collect_compaction_sources(
    const BranchState& state, const CompactionCandidate& candidate) {
  std::vector<CompactionSource> out;
  for (const auto* list : {&candidate.inputs, &candidate.overlaps}) {
    for (const CompactionTableRef& r : *list) {
      const TableDescriptor* t = resolve_table_reference(state, r);
      // A descriptor without an opened source counts as missing too, since the rewrite would have
      // nothing to read from.
      if (t == nullptr || !t->source) {
        return std::unexpected(B{B::InvalidCompaction{RowPruningError::generic("compaction candidate source table must exist")}});
      }
      // The position runs on across both lists: with two inputs, the first overlap gets position
      // 2. Changing the order of the lists therefore changes the positions the ids are made from.
      std::string id = compaction_source_id(out.size(), candidate_source_fingerprint(r.level, r.index, *t));
      if (auto ok = check_compaction_source_id(id); !ok) return std::unexpected(B{B::TableRuntime{std::move(ok.error())}});
      out.push_back(CompactionSource{std::move(id), t->source});
    }
  }
  return out;
}

RewriteWriterOptions writer_options_of(const CompactionOutputOptions& options) {
  RewriteWriterOptions w;
  w.builder.filter_bits_per_key = options.filter_bits_per_key;
  w.builder.rows_per_block = options.rows_per_block;
  w.builder.target_data_block_size = options.target_data_block_size;
  // The builder gets a plain on/off flag, while the setting itself is passed on separately below.
  w.builder.compress_data_blocks = options.data_block_compression != 0;
  w.target_output_bytes = options.target_output_bytes;
  w.max_output_tables = options.max_output_tables;
  w.data_block_compression = options.data_block_compression;
  return w;
}

std::expected<std::optional<OverlapBoundaries>, BranchRuntimeError> compaction_overlap_boundaries(
    const BranchState& state, BranchLevel output_level, std::optional<std::uint64_t> max_overlap_bytes) {
  // Looks one level below the output, whose tables a later compaction of the outputs would have to
  // overlap. Output level 1 reads levels[2], so a state with only two levels has no boundaries.
  const std::size_t below = static_cast<std::size_t>(output_level) + 1;
  if (!max_overlap_bytes || below >= state.levels.size()) return std::optional<OverlapBoundaries>{};
  OverlapBoundaries out;
  for (const TableDescriptor& t : state.levels[below]) {
    // A table without both end keys has no place in the key order and is left out of the overlap
    // measure.
    if (!t.first_key || t.first_key->empty() || !t.last_key || t.last_key->empty()) continue;
    out.entries.push_back(OverlapBoundary{table_first_physical(t), table_size_bytes(t)});
  }
  if (out.entries.empty()) return std::optional<OverlapBoundaries>{};
  // Tested after the empty case, so a zero limit is an error only when there are tables to measure
  // against.
  if (*max_overlap_bytes == 0) {
    return std::unexpected(B{B::TableRuntime{TableRuntimeError::InvalidConfig{"max_overlap_bytes", "must be nonzero"}}});
  }
  // Orders the boundaries by first key in byte order; tables with equal first keys keep their
  // order in the level.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const OverlapBoundary& a, const OverlapBoundary& b) { return bytes_less(a.first_key, b.first_key); });
  out.max_overlap_bytes = *max_overlap_bytes;
  return std::optional(std::move(out));
}

std::expected<std::optional<CompactionStatistics>, BranchRuntimeError> execute_compaction_plan(
    const BranchState& state, const CompactionRequest& request, const CompactionPlan& plan,
    const std::optional<PhysicalKeyRange>& range, std::uint64_t subcompaction, const CompactionOutputSink& sink,
    const OutputStreamOpener& open_stream, const std::function<bool()>& stop) {
  if (auto ok = validate_compaction_request(state, request); !ok) return std::unexpected(ok.error());
  // Plan and request arrive separately, and the request supplies the options, identity and proof:
  // a plan made for another branch or target must not run under them.
  if (plan.branch_id != request.branch_id || !(plan.target == request.target)) {
    return std::unexpected(B{B::InvalidCompaction{RowPruningError::generic("compaction plan must match request branch and kind")}});
  }
  // Neither case rewrites rows. The empty result says that no rewrite ran, which differs from
  // statistics that are all zero.
  if (!plan.candidate || plan.candidate->operation == CompactionOperation::MetadataPromotion) {
    return std::optional<CompactionStatistics>{};
  }
  // The plan holds references into the levels, not the tables themselves, so it must still fit
  // this state before the references are resolved.
  if (auto ok = check_candidate_current(state, *plan.candidate); !ok) return std::unexpected(ok.error());
  auto sources = collect_compaction_sources(state, *plan.candidate);
  if (!sources) return std::unexpected(sources.error());
  std::string base = request.table_identity;
  // Ranges built side by side need distinct output names. Range 0 keeps the request's identity,
  // and range 2 of "t" becomes "t-sc2"; the longer text is checked again.
  if (subcompaction != 0) {
    auto checked = check_table_identity_text(base + "-sc" + std::to_string(subcompaction));
    if (!checked) return std::unexpected(B{B::TableRuntime{checked.error()}});
    base = std::move(*checked);
  }
  RewriteWriterOptions options = writer_options_of(request.options);
  auto overlap = compaction_overlap_boundaries(state, plan.candidate->output_level, request.options.max_overlap_bytes);
  if (!overlap) return std::unexpected(overlap.error());
  options.overlap = std::move(*overlap);
  options.stop = stop;
  if (open_stream && plan.candidate->output_level > 0) {
    // The request's output size is what may be held in memory; streamed
    // outputs grow past it up to their own size.
    const std::uint64_t held = request.options.target_output_bytes;
    options.open_stream = open_stream;
    options.max_held_bytes = held;
    // The product saturates instead of wrapping, and the outer maximum keeps the target from
    // falling below the held size when the fixed cap is smaller.
    options.target_output_bytes =
        std::max(held, std::min(kStreamedOutputBytes, saturating_mul(held, kStreamedOutputFactor)));
    // An eighth of the held size, kept between 4 KiB and 1 MiB: 1 MiB held gives 128 KiB, 64 MiB
    // gives 1 MiB, and 16 KiB gives 4 KiB.
    options.stream_chunk_bytes = std::clamp<std::uint64_t>(held / 8, 4096, 1 << 20);
  }
  const auto retention = static_cast<std::uint8_t>(request.row_retention);
  // The one mode that needs no proof. Every other mode dereferences request.proof below, so it
  // must be set for them.
  if (request.row_retention == RowRetention::KeepAll) {
    // Computed after the overlap and streaming options are filled in, because they are part of
    // what it covers. The salt adds a value that does not come from these inputs.
    const std::uint64_t fingerprint =
        compaction_output_fingerprint(options, *sources, rewrite_parameter_fingerprint(retention, range)) ^
        next_rewrite_attempt_salt();
    auto ran = run_keep_all_rewrite(*sources, range, options, base, fingerprint, sink);
    if (!ran) return std::unexpected(B{B::TableRuntime{ran.error()}});
    return *ran;
  }
  // Rows are dropped only under a proof that still holds for this state.
  if (auto ok = check_pruning_proof(*request.proof, state, *plan.candidate, request.row_retention, range); !ok) {
    return std::unexpected(ok.error());
  }
  RowPruner pruner = row_pruner_of(*request.proof, request.row_retention);
  // Unlike the keep-all fingerprint, this one also covers the pruner, so its floors and cutoff
  // count as parameters of the rewrite.
  const std::uint64_t fingerprint =
      compaction_output_fingerprint(options, *sources, rewrite_parameter_fingerprint(retention, range, &pruner)) ^
      next_rewrite_attempt_salt();
  auto ran = run_row_pruning_rewrite(*sources, range, options, base, fingerprint, sink, pruner);
  if (!ran) return std::unexpected(B{B::TableRuntime{ran.error()}});
  return *ran;
}

std::expected<PreparedCompactionOutputs, LifecycleError> prepare_compaction_outputs(
    const BranchState& state, const CompactionRequest& request, const RewriteArtifactPublisher& publish,
    std::optional<std::uint64_t> subcompactions, const RewriteOutputStreamOpener& open_stream,
    const std::function<bool()>& stop) {
  const auto started = std::chrono::steady_clock::now();
  auto plan = plan_compaction(state, request);
  if (!plan) return std::unexpected(branch_failed(std::move(plan.error())));
  PreparedCompactionOutputs prepared;
  prepared.request = request;
  prepared.plan = *plan;
  if (plan->candidate) {
    // Both figures are the input size, taken before anything runs: 10 MiB of input counts as 10
    // MiB read and 10 MiB written, even if pruning makes the outputs smaller. A promotion is
    // counted apart because its tables are not rewritten.
    const std::uint64_t bytes = compaction_input_bytes(state, *plan);
    if (plan->candidate->operation == CompactionOperation::MetadataPromotion) {
      prepared.promoted_bytes = bytes;
    } else {
      prepared.bytes_read = bytes;
      prepared.bytes_written = bytes;
    }
  }
  if (!plan->candidate || plan->candidate->operation == CompactionOperation::MetadataPromotion) {
    prepared.elapsed = std::chrono::steady_clock::now() - started;
    if (auto ok = check_prepared_compaction_candidate(prepared); !ok) return std::unexpected(ok.error());
    return prepared;
  }
  // A single empty range stands for the whole key space. It is replaced only when the split yields
  // at least two ranges.
  std::vector<std::optional<PhysicalKeyRange>> ranges{std::nullopt};
  // A count given by the caller wins over the environment; 0 and 1 both mean no split.
  const std::uint64_t n = subcompactions.value_or(subcompaction_count_from_env());
  if (n >= 2) {
    auto split = plan_subcompaction_ranges(state, *plan->candidate, n, request.options.target_output_bytes);
    if (!split) return std::unexpected(branch_failed(std::move(split.error())));
    if (split->size() >= 2) {
      ranges.clear();
      for (auto& r : *split) ranges.emplace_back(std::move(r));
    }
  }
  // Sized before any thread starts, so each build fills its own slot without a lock and no slot
  // moves. Being declared ahead of the threads, the slots also outlive them if an exception leaves
  // the block below.
  std::vector<RangeResult> results(ranges.size());
  if (ranges.size() < 2) {
    results[0] = build_range(state, request, *plan, ranges[0], 0, publish, open_stream, stop);
  } else {
    // Scoped threads: every one is joined before the results are read. The
    // first range is built on the calling thread: a thread more would only
    // wait, and each thread that allocates may keep a heap arena of its own.
    std::vector<std::jthread> threads;
    threads.reserve(ranges.size() - 1);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      // The index is copied because the loop goes on changing it; everything else is shared by
      // reference. The publisher, the stream opener and the stop can therefore be called from
      // several threads at once.
      threads.emplace_back([&, i] {
        try {
          results[i] = build_range(state, request, *plan, ranges[i], i, publish, open_stream, stop);
        } catch (...) {
          // An exception leaving a thread's function would end the process, so it becomes this
          // range's error. The first range has no such catch: its exception reaches the caller
          // once the other threads are joined.
          results[i].error = L{L::RewritePublicationFailed{"subcompaction build thread panicked", nullptr}};
        }
      });
    }
    results[0] = build_range(state, request, *plan, ranges[0], 0, publish, open_stream, stop);
    // Destroying the threads joins them; reading the results any earlier would race with the
    // builds.
    threads.clear();
  }
  std::optional<LifecycleError> failure;
  std::vector<PublishedRewriteTable> outputs;
  std::optional<CompactionStatistics> total;
  bool stopped = false;
  for (RangeResult& r : results) {
    if (r.error) {
      // The lowest failed range wins, whichever failed first in time; errors of later ranges are
      // dropped.
      if (!failure) failure = std::move(r.error);
      continue;
    }
    stopped = stopped || r.stopped;
    for (auto& o : r.outputs) outputs.push_back(std::move(o));
    if (r.stats) {
      // Stays empty unless some range reported statistics, which the check for a rewrite without
      // any result relies on.
      if (!total) total = CompactionStatistics{};
      merge_compaction_statistics(*total, *r.stats);
    }
  }
  if (failure) {
    // Outputs of the ranges that did publish are orphans the error names.
    return std::unexpected(orphaned_rewrite_error(outputs, std::move(*failure)));
  }
  // Tested after the failure, so a genuine error in one range is not hidden by a stop in another.
  if (stopped) {
    // Ranges that finished before the stop are dropped with the rest: a
    // step installs whole or not at all.
    prepared.plan.candidate.reset();
    prepared.outputs = std::move(outputs);
    // Returned without the candidate check used on the other paths: that check rejects outputs
    // that have no candidate, which is just what an abandoned step carries.
    prepared.abandoned = true;
    prepared.elapsed = std::chrono::steady_clock::now() - started;
    return prepared;
  }
  // Every input table holds at least one row, so a rewrite always reports
  // what it read. One that reported nothing must not be installed: the
  // install would take its inputs away and put nothing in their place.
  if (!total && outputs.empty()) {
    return std::unexpected(branch_failed(
        B{B::InvalidCompaction{RowPruningError::generic("compaction candidate must produce prepared output")}}));
  }
  prepared.outputs = std::move(outputs);
  if (total) prepared.rows_pruned = total->rows_pruned;
  prepared.elapsed = std::chrono::steady_clock::now() - started;
  if (auto ok = check_prepared_compaction_candidate(prepared); !ok) return std::unexpected(ok.error());
  return prepared;
}

// Outputs can only be installed at the level a candidate names. A result with neither candidate
// nor outputs passes, as when there was nothing to compact.
std::expected<void, LifecycleError> check_prepared_compaction_candidate(const PreparedCompactionOutputs& prepared) {
  if (!prepared.plan.candidate && prepared.outputs && !prepared.outputs->empty()) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"prepared compaction output requires a candidate output level"}});
  }
  return {};
}

std::optional<MaintenancePassReport> compaction_preempted(const BranchState& state) {
  // Three frozen entries still let the compaction run; the fourth defers it.
  if (state.frozen.size() <= 3) return std::nullopt;
  return pass_report(MaintenanceOutcome::Deferred, StaticText::from_static(kFlushPressurePreemptedCompaction));
}

std::expected<std::optional<MaintenancePassReport>, LifecycleError> prepare_compaction_rewrite(
    const BranchState& state, const CompactionRequest& request, std::optional<std::uint64_t> io_byte_budget) {
  // Flush pressure is tested first and applies even without a budget. In this function an empty
  // result means the compaction may go ahead.
  if (auto deferred = compaction_preempted(state)) return deferred;
  if (!io_byte_budget) return std::nullopt;
  auto plan = plan_compaction(state, request);
  if (!plan) return std::unexpected(branch_failed(std::move(plan.error())));
  // A promotion rewrites no table data, so no budget holds it back.
  if (!plan->candidate || plan->candidate->operation == CompactionOperation::MetadataPromotion) return std::nullopt;
  const std::uint64_t input = compaction_input_bytes(state, *plan);
  // The input is charged twice, once for reading and once for writing: 60 MiB of input needs 120
  // MiB and is deferred under a budget of 100 MiB. A need equal to the budget still runs, and
  // saturation keeps a huge input from wrapping to a small need.
  const std::uint64_t need = saturating_add(input, input);
  if (need <= *io_byte_budget) return std::nullopt;
  MaintenancePassReport report =
      pass_report(MaintenanceOutcome::Deferred, StaticText::from_static(kCompactionIoBudgetDeferred));
  // The deferral also shows as degraded health, whose fault carries the same text as the report's
  // reason.
  report.observed_health = RecoveryHealth::degraded(
      2, {RecoveryFault{StaticText::from_static(kCompactionIoBudgetDeferred), {}, 0, kMaintenanceFaultKind}});
  return report;
}

}  // namespace velmor::storage
