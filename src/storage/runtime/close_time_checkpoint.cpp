#include "storage/runtime/close_time_checkpoint.h"

#include <string>

#include "core/log.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/runtime/close_time_flush.h"

namespace velmor::storage {

namespace {

using L = LifecycleError;

// The checkpoint inside the quiesce the close holds, truncating the log
// behind a published snapshot at once.
std::expected<CheckpointReport, LifecycleError> checkpoint_at_close(DurableRuntime& durable, CacheRuntime& core,
                                                                    bool flushed_first) {
  DurableCheckpointOptions options{true, kCheckpointDeltaCapBytes};
  options.flushed_first = flushed_first;
  return run_durable_checkpoint(durable, core, options, true);
}

void log_unfinished_checkpoint(const CheckpointReport& ran) {
  if (ran.kind == CheckpointOutcomeKind::Published && ran.failures.empty()) return;
  const std::string reason =
      !ran.failures.empty() ? ran.failures.front() : std::string(checkpoint_outcome_message(ran.kind));
  log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable", "close-time checkpoint did not complete",
            {{"reason", reason}});
}

}  // namespace

std::expected<CloseCheckpointResult, LifecycleError> run_close_time_checkpoint(
    DurableRuntime& durable, CacheRuntime& core, std::optional<std::chrono::nanoseconds> budget) {
  if (!budget) return CloseCheckpointResult::skipped(CloseCheckpointSkip::NoBudget);
  // Only a snapshot lets the log go: the flush watermark does not count here
  // (the log above the snapshot still carries the timeline entries of the
  // commits whose rows are in table objects).
  const std::optional<std::uint64_t> watermark = durable_checkpoint_watermark(durable);
  if (core.visible_version.value <= watermark.value_or(0)) {
    return CloseCheckpointResult::skipped(CloseCheckpointSkip::NothingCommitted);
  }
  // The last id there is would leave no id for any later snapshot, and an
  // open refuses a database whose snapshot holds it: the close keeps the
  // log instead, and the next open replays it.
  std::uint64_t next_id = durable.checkpoint.next_snapshot_id();
  if (next_id == 0) {
    auto planned = plan_next_snapshot_id_at_open(durable);
    if (!planned) return std::unexpected(std::move(planned.error()));
    next_id = *planned;
  }
  if (next_id == UINT64_MAX) {
    return std::unexpected(L{L::CheckpointPublicationFailed{"checkpoint snapshot id overflow"}});
  }
  // Big branches go to table objects, so the snapshot need not carry their
  // rows and the next open restores tables instead of rows. A failed flush
  // loses nothing: the log and the snapshot keep the rows.
  (void)run_close_time_flush(durable, core, kCloseFlushThresholdBytes);
  auto ran = checkpoint_at_close(durable, core, false);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A delta too big for one snapshot: every branch with rows in memory is
  // flushed, and the checkpoint tries once more with what is left. When no
  // branch could be flushed the delta is the same, and so would be the
  // answer.
  if (ran->kind == CheckpointOutcomeKind::DeferredDeltaCap && run_close_time_flush(durable, core, 1) != 0) {
    ran = checkpoint_at_close(durable, core, true);
    if (!ran) return std::unexpected(std::move(ran.error()));
  }
  const bool published = ran->kind == CheckpointOutcomeKind::Published;
  log_unfinished_checkpoint(*ran);
  const MaintenancePassReport pass = checkpoint_outcome(*ran);
  core.queue.record_reclaim_pass(pass);
  escalate_recovery_health(core.health, pass.observed_health);
  // The snapshots the new one replaced go under a retention proof; a prune
  // that fails is a recovery fault, and the close goes on.
  if (published) (void)prune_snapshots_at_close(durable, core);
  return CloseCheckpointResult{CloseCheckpoint::Ran, static_cast<std::uint8_t>(ran->kind)};
}

}  // namespace velmor::storage
