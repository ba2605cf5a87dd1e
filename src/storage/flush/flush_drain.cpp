/*
 * Turns a branch's frozen tables into named flush requests, runs a caller-supplied step on each,
 * and folds the outcomes into one report. Control starts with a prefix pair for the branch, from
 * which the drain loop derives a numbered request per iteration. What the step reports is added to
 * running totals, and the loop goes on only while those reports are fully clean. The totals of one
 * drain, or of several merged, then become a pass report that can be converted for maintenance.
 * Counters saturate instead of wrapping, and the first error met is the one kept throughout.
 */
#include "storage/flush/flush_drain.h"

#include <cstdio>

#include "core/hash_mix.h"
#include "core/saturating.h"
#include "storage/names/object_name.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;


// Takes the running hash as `h`, so several pieces can be chained as if they were one byte stream.
// An empty piece returns `h` unchanged.
std::uint64_t fnv_bytes(std::uint64_t h, BytesView bytes) {
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= kFnv64Prime;
  }
  return h;
}

// Status and message are chosen separately, with different precedence. With failed = 1 and
// remaining = 2 the status is Failed, but the message is the one about deferred frozen state,
// because remaining tables are tested before failures there. A drain that completed nothing is
// Deferred even when no table remains.
FlushPassReport drain_report(std::uint64_t completed, std::uint64_t deferred, std::uint64_t failed,
                             std::uint64_t no_frozen, std::uint64_t remaining, const FlushDrainTotals& t,
                             bool no_frozen_text) {
  FlushPassReport r;
  if (failed > 0) {
    r.status = FlushPassStatus::Failed;
  } else if (remaining > 0 || completed == 0) {
    r.status = FlushPassStatus::Deferred;
  } else {
    r.status = FlushPassStatus::Completed;
  }
  r.objects_affected = t.objects_affected;
  r.bytes_reclaimed = t.bytes_reclaimed;
  r.state_changes = t.state_changes;
  r.publication_uncertain = t.publication_uncertain;
  r.items = saturating_add(saturating_add(saturating_add(completed, deferred), failed), no_frozen);
  r.object_names = t.object_names;
  if (no_frozen_text) {
    r.message = StaticText("flush drain has no frozen state to publish");
  } else if (remaining > 0) {
    r.message = StaticText("flush drain left deferred frozen state");
  } else if (failed > 0) {
    r.message = StaticText("flush drain failed before all frozen state was drained");
  }
  // Outputs a table-object sweep took before they were published are
  // dropped: nothing of them is visible, and the frozen tables they came
  // from wait for the next flush, so the pass is deferred, not failed.
  if (failed == 0 && t.first_error && error_is_sweep_race(*t.first_error)) {
    r.status = FlushPassStatus::Deferred;
    r.message = StaticText("flush output raced a table-object sweep");
    return r;
  }
  r.error = t.first_error;
  if (!t.failures.empty()) {
    r.failures = t.failures;
  } else if (remaining > 0 || (completed > 0 && failed > 0)) {
    r.failures.push_back(StaticText("flush drain made partial progress"));
  }
  return r;
}

}  // namespace

// The three tests run from narrow to general, so an empty name, a NUL or a slash gets its own
// reason before the general name check. `role` only labels the error with the component at fault.
std::expected<void, LifecycleError> validate_flush_component(StaticText role, std::string_view component) {
  auto refuse = [role](StaticText reason) { return std::unexpected(L{L::InvalidConfig{role, reason}}); };
  if (component.empty()) return refuse("flush component must not be empty");
  if (component.find('\0') != std::string_view::npos || component.find('/') != std::string_view::npos) {
    return refuse("flush component must be a single object component");
  }
  if (validate_object_name_text(component, true, true)) return refuse("flush component must be a valid object name");
  return {};
}

// Checks the prefixes alone. The drain appends a suffix to them, so it validates the full names
// again in each iteration.
std::expected<FlushDrainRequest, LifecycleError> flush_table_identity(const BranchId& branch_id) {
  FlushDrainRequest r;
  r.seed_prefix = "flush-seed-" + branch_id.to_string();
  r.object_prefix = "flush-object-" + branch_id.to_string();
  r.branch_id = branch_id;
  r.extra_tables = 4;
  if (auto ok = validate_flush_component("table identity seed", r.seed_prefix); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_flush_component("table object id", r.object_prefix); !ok) return std::unexpected(ok.error());
  return r;
}

std::expected<FlushDrainRequest, LifecycleError> close_flush_table_identity(const BranchId& branch_id) {
  FlushDrainRequest r;
  r.seed_prefix = "close-flush-" + branch_id.to_string();
  r.object_prefix = r.seed_prefix;
  r.branch_id = branch_id;
  r.extra_tables = 4;
  if (auto ok = validate_flush_component("table identity seed", r.seed_prefix); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_flush_component("table object id", r.object_prefix); !ok) return std::unexpected(ok.error());
  return r;
}

// `frozen_index` stays empty, which selects the oldest table each time: as the step removes
// tables, the next one moves to the front. Numbering restarts at 0 in every drain, so these names
// alone do not tell the tables of two drains apart; the facts added by `flush_output_identity` do
// that.
FlushTableRequest drain_table_identity(const FlushDrainRequest& request, std::uint64_t i) {
  FlushTableRequest r;
  r.identity_seed = request.seed_prefix + "-drain-" + std::to_string(i);
  r.object_id = request.object_prefix + "-drain-" + std::to_string(i);
  r.branch_id = request.branch_id;
  r.level = 0;
  return r;
}

std::uint64_t flush_key_hash(const std::optional<Bytes>& first_key, const std::optional<Bytes>& last_key) {
  std::uint64_t h = kFnv64Offset;
  if (first_key) h = fnv_bytes(h, *first_key);
  // Marks where the first key ends. Without it the pairs ("ab", "c") and ("a", "bc") would both
  // hash the bytes "abc". An absent key and an empty one still hash alike.
  const std::uint8_t sep = 0x1F;
  h = fnv_bytes(h, BytesView(&sep, 1));
  if (last_key) h = fnv_bytes(h, *last_key);
  return h;
}

std::string flush_output_identity(std::string_view seed, const BranchId& branch_id, std::uint64_t row_count,
                                  std::uint64_t commit_min, std::uint64_t commit_max,
                                  const std::optional<Bytes>& first_key, const std::optional<Bytes>& last_key) {
  // Sixteen hex digits and the terminating NUL. Zero padding keeps the hash part at a fixed width,
  // even for a small value.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(flush_key_hash(first_key, last_key)));
  std::string out(seed);
  out += "-" + branch_id.to_string() + "-frozen-" + std::to_string(row_count) + "-" + std::to_string(commit_min) +
         "-" + std::to_string(commit_max) + "-" + hash;
  return out;
}

MaintenancePassReport maintenance_report_of(const FlushPassReport& report) {
  MaintenancePassReport r;
  switch (report.status) {
    case FlushPassStatus::Completed: r.outcome = MaintenanceOutcome::Reclaimed; break;
    case FlushPassStatus::Deferred: r.outcome = MaintenanceOutcome::Deferred; break;
    case FlushPassStatus::Canceled: r.outcome = MaintenanceOutcome::Canceled; break;
    case FlushPassStatus::Failed: r.outcome = MaintenanceOutcome::Failed; break;
  }
  r.deferral = report.message;
  r.objects_affected = report.objects_affected;
  r.bytes_reclaimed = report.bytes_reclaimed;
  r.state_changes = report.state_changes;
  r.objects = report.object_names;
  r.error = report.error;
  // The maintenance report has room for one failure message, so later entries are dropped here.
  if (!report.failures.empty()) r.failure_message = report.failures.front();
  return r;
}

// Decides whether an object may exist although the flush reported an error. An orphaned
// publication is judged by the error it wraps, recursively; a wrapped source that is missing or of
// another type counts as resolved.
bool error_leaves_publication_unresolved(const LifecycleError& error) {
  if (error.get_if<L::FlushPublicationUncertain>()) return true;
  if (const auto* orphaned = error.get_if<L::FlushPublicationOrphaned>()) {
    const auto* inner = dynamic_cast<const LifecycleError*>(orphaned->source.get());
    return inner != nullptr && error_leaves_publication_unresolved(*inner);
  }
  if (const auto* lower = error.get_if<L::LowerLayer>()) {
    if (lower->layer != LowerLayerKind::Backend && lower->layer != LowerLayerKind::Service) return false;
    const std::string_view reason = lower->reason.view();
    // Backend and service failures are presumed unresolved, except for these two reasons. The
    // match is on the exact text, so rewording either reason where it is raised would change the
    // answer here.
    return reason != "table object publish metadata invalid" && reason != "table object already exists";
  }
  return false;
}

// A default-constructed report, with no error and no outputs, gives Deferred, and the drain uses
// that for a step that found nothing. Outputs without an install count as Failed even when no
// error is given.
FlushPassReport flush_outcome(const FlushInstallReport& report) {
  FlushPassReport r;
  bool any_named = false;
  for (const OutputSummary& o : report.outputs) any_named = any_named || o.object_name.has_value();
  if (report.installed) {
    r.status = FlushPassStatus::Completed;
  } else if (report.error || !report.outputs.empty()) {
    r.status = FlushPassStatus::Failed;
  } else {
    r.status = FlushPassStatus::Deferred;
  }
  if (!report.installed && !report.error && report.outputs.empty()) {
    r.message = StaticText("flush has no frozen state to publish");
  } else if (report.error && any_named && !report.installed) {
    r.message = StaticText("flush published table object before install failed");
  } else if (report.error && !any_named) {
    r.message = StaticText("flush failed before table object publication");
  }
  for (const OutputSummary& o : report.outputs) {
    if (!o.object_name) continue;
    r.objects_affected += 1;
    r.object_names.push_back(*o.object_name);
  }
  if (report.installed) {
    // Sums in-memory outputs too, while the loop above counts only named ones. An install is one
    // state change however many outputs it has: a flush cut into four named tables reports 4
    // objects and 1 change.
    for (const OutputSummary& o : report.outputs) r.bytes_reclaimed = saturating_add(r.bytes_reclaimed, o.byte_count);
    r.state_changes = 1;
  }
  r.error = report.error;
  r.publication_uncertain = !report.installed && any_named && report.error &&
                            error_leaves_publication_unresolved(*report.error);
  return r;
}

// The status stays Completed because the tables were published, but the error and failure entry
// make `accumulate_flush_outcome` return false. The table is thus counted as completed and the
// drain still stops.
FlushPassReport flush_manifest_needs_recovery(FlushPassReport report, LifecycleError error) {
  report.status = FlushPassStatus::Completed;
  report.message = StaticText("table manifest publication needs recovery");
  report.failures = {StaticText("table manifest publication needs recovery")};
  report.error = std::move(error);
  return report;
}

// Sources may be other kinds of StorageError, so each link is cast before its variant is read; a
// link of another type is passed over and the walk goes on.
bool error_is_sweep_race(const LifecycleError& error) {
  const StorageError* e = &error;
  while (e != nullptr) {
    if (const auto* lifecycle = dynamic_cast<const LifecycleError*>(e)) {
      if (lifecycle->get_if<L::RewriteOutputRacedSweep>()) return true;
    }
    e = e->source();
  }
  return false;
}

bool accumulate_flush_outcome(FlushDrainTotals& totals, const FlushPassReport& report) {
  switch (report.status) {
    case FlushPassStatus::Completed: totals.completed = saturating_add(totals.completed, 1); break;
    case FlushPassStatus::Deferred:
    case FlushPassStatus::Canceled: totals.deferred = saturating_add(totals.deferred, 1); break;
    case FlushPassStatus::Failed: totals.failed = saturating_add(totals.failed, 1); break;
  }
  totals.objects_affected = saturating_add(totals.objects_affected, report.objects_affected);
  totals.bytes_reclaimed = saturating_add(totals.bytes_reclaimed, report.bytes_reclaimed);
  totals.state_changes = saturating_add(totals.state_changes, report.state_changes);
  totals.object_names.insert(totals.object_names.end(), report.object_names.begin(), report.object_names.end());
  totals.publication_uncertain = totals.publication_uncertain || report.publication_uncertain;
  // The first error and the first non-empty failure list are kept independently, so they can come
  // from different reports.
  if (!totals.first_error && report.error) totals.first_error = report.error;
  if (totals.failures.empty() && !report.failures.empty()) totals.failures = report.failures;
  // Completed alone is not enough to go on: a report with an error or failure entry stops the
  // drain too.
  return report.status == FlushPassStatus::Completed && !report.error && report.failures.empty();
}

FlushPassReport flush_drain_outcome(const FlushDrainTotals& t) {
  return drain_report(t.completed, t.deferred, t.failed, t.no_frozen_state, t.remaining_frozen, t,
                      t.no_frozen_state > 0);
}

FlushPassReport merge_flush_drain_outcomes(const std::vector<FlushDrainTotals>& list) {
  FlushDrainTotals sum;
  for (const FlushDrainTotals& t : list) {
    sum.completed = saturating_add(sum.completed, t.completed);
    sum.deferred = saturating_add(sum.deferred, t.deferred);
    sum.failed = saturating_add(sum.failed, t.failed);
    sum.no_frozen_state = saturating_add(sum.no_frozen_state, t.no_frozen_state);
    sum.remaining_frozen = saturating_add(sum.remaining_frozen, t.remaining_frozen);
    sum.objects_affected = saturating_add(sum.objects_affected, t.objects_affected);
    sum.bytes_reclaimed = saturating_add(sum.bytes_reclaimed, t.bytes_reclaimed);
    sum.state_changes = saturating_add(sum.state_changes, t.state_changes);
    sum.object_names.insert(sum.object_names.end(), t.object_names.begin(), t.object_names.end());
    sum.publication_uncertain = sum.publication_uncertain || t.publication_uncertain;
    if (!sum.first_error && t.first_error) sum.first_error = t.first_error;
    if (sum.failures.empty() && !t.failures.empty()) sum.failures = t.failures;
  }
  // A branch with nothing to flush must not hide the result of the others. With one branch empty
  // and another that completed 2 tables, the text is suppressed and the pass is Completed with 3
  // items, provided nothing was deferred or left.
  const bool no_frozen_text = sum.no_frozen_state > 0 && sum.completed == 0 && sum.failed == 0;
  return drain_report(sum.completed, sum.deferred, sum.failed, sum.no_frozen_state, sum.remaining_frozen, sum,
                      no_frozen_text);
}

// `state` is const here but must be the same object the step changes, since its frozen list is
// read again after each step. An invalid name returns an error and discards the totals gathered so
// far.
std::expected<FlushDrainTotals, LifecycleError> run_flush_drain(const BranchState& state,
                                                                const FlushDrainRequest& request,
                                                                const FlushIterationStep& step) {
  if (request.branch_id != state.branch_id) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"flush drain branch id must match branch state"}});
  }
  FlushDrainTotals totals;
  const std::uint64_t start = state.frozen.size();
  if (start == 0) {
    totals.no_frozen_state = 1;
    return totals;
  }
  // Bounds the loop when tables are frozen during the drain or a step completes without removing
  // one. With 3 tables at the start and 4 extra, at most 7 steps run.
  const std::uint64_t limit = saturating_add(start, request.extra_tables);
  for (std::uint64_t i = 0; !state.frozen.empty() && i < limit; i = saturating_add(i, 1)) {
    const FlushTableRequest table = drain_table_identity(request, i);
    if (auto ok = validate_flush_component("table identity seed", table.identity_seed); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = validate_flush_component("table object id", table.object_id); !ok) {
      return std::unexpected(ok.error());
    }
    auto ran = step(table);
    if (!ran) {
      if (error_is_sweep_race(ran.error())) {
        totals.deferred = saturating_add(totals.deferred, 1);
      } else {
        totals.failed = saturating_add(totals.failed, 1);
        // An error instead of a report says nothing about what the step had already written, so
        // publication is assumed uncertain. A sweep race is exempt and counts as a deferral.
        totals.publication_uncertain = true;
      }
      if (!totals.first_error) totals.first_error = std::move(ran.error());
      break;
    }
    const FlushPassReport report = *ran ? std::move(**ran) : flush_outcome(FlushInstallReport{});
    if (!accumulate_flush_outcome(totals, report)) break;
  }
  totals.remaining_frozen = state.frozen.size();
  // Adds one deferral for the whole remainder, not one per table. If the first of 3 tables
  // completes and the second meets a sweep race, the totals are completed 1, deferred 2 and
  // remaining 2.
  if (totals.remaining_frozen != 0 && totals.failed == 0) totals.deferred = saturating_add(totals.deferred, 1);
  return totals;
}

}  // namespace velmor::storage
