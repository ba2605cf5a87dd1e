#include "storage/api/durable_open.h"

#include "storage/reclaim/reclaim_runners.h"
#include "storage/checkpoint/checkpoint.h"

#include <sys/stat.h>

#include "storage/backend/memory_backend.h"
#include "storage/format/object_size_bounds.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_compaction.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/api_conversions.h"
#include "storage/branch/branch_runtime_limits.h"
#include "storage/lifecycle/budget_derivation.h"

namespace velmor::storage {

namespace {

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

}  // namespace

std::expected<void, StorageApiError> reject_legacy_layout(const std::filesystem::path& path) {
  if (regular_file_at(path / "velmor.toml") || regular_file_at(path / "MANIFEST")) {
    return std::unexpected(
        StorageApiError{StorageApiError::IncompatibleLayout{"directory holds a pre-V1 database layout"}});
  }
  return {};
}

std::expected<DurableOpenPlan, StorageApiError> durable_open_plan(const OpenOptions& options) {
  if (auto ok = validate_storage_config(options); !ok) return std::unexpected(ok.error());
  if (options.mode != OpenMode::DurableLocalStandard && options.mode != OpenMode::DurableLocalAlways) {
    return std::unexpected(
        StorageApiError{StorageApiError::InvalidArgument{"mode", "durable local open requires a durable-local mode"}});
  }
  auto facts = derive_storage_budget(options);
  if (!facts) return std::unexpected(facts.error());
  const std::uint64_t segment_size = options.wal_segment_size.value_or(64ull << 20);
  if (segment_size < kMinWalSegmentSize || segment_size > kLargestWalSegmentBytes) {
    return std::unexpected(
        StorageApiError{StorageApiError::InvalidArgument{"wal_segment_size", "WAL segment size is invalid"}});
  }

  DurableOpenPlan plan;
  plan.facts = *facts;
  plan.codec_id = std::string(kLifecycleCodecId);
  plan.lossy_recovery_enabled = facts->recovery_fallback == RecoveryFallback::Lossy;
  plan.wal_codec_id = std::string(kWalIdentityCodec);
  plan.wal_segment_size = segment_size;
  plan.branch_limits = default_branch_runtime_limits();
  plan.always = options.mode == OpenMode::DurableLocalAlways;
  return plan;
}

std::expected<std::unique_ptr<CacheRuntime>, StorageApiError> new_durable_core(const DurableOpenPlan& plan) {
  // The in-memory core runs the same machinery as a cache runtime over its
  // own memory store (where its in-memory flushes put their tables); the
  // directory holds only the durable objects.
  LifecycleFacts core_facts = plan.facts;
  core_facts.storage_mode = StorageMode::Cache;
  core_facts.recovery_fallback = RecoveryFallback::None;
  auto core =
      new_recovering_durable_core(core_facts, new_memory_backend(), plan.branch_limits, plan.commit_limits, 1);
  if (!core) return std::unexpected(storage_api_error_from_lifecycle(std::move(core.error())));
  return std::move(*core);
}

std::expected<std::pair<RuntimeDescriptor, std::unique_ptr<StorageRuntime>>, StorageApiError> open_durable_runtime(
    const OpenOptions& options, BackendHandle backend) {
  auto planned = durable_open_plan(options);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const DurableOpenPlan& plan = *planned;
  const LifecycleFacts* facts = &plan.facts;
  // Read once, here: the runtime keeps the value, so a change of the
  // environment later never changes an open database's admission.
  const AdmissionSwitch admission = read_admission_switch();

  auto assembled = assemble_durable_runtime(plan, std::move(backend));
  if (!assembled) return std::unexpected(detect_pre_v1_object_error(std::move(assembled.error())));
  std::shared_ptr<DurableRuntime> durable = std::move(*assembled);
  durable->admission = admission;

  auto core = new_durable_core(plan);
  if (!core) return std::unexpected(std::move(core.error()));
  // Recovery moves the core from Recovering to Open, or leaves it Failed and
  // the runtime is dropped here with its writer lock.
  if (auto recovered = recover_durable_runtime(*durable, **core); !recovered) {
    return std::unexpected(detect_pre_v1_object_error(std::move(recovered.error())));
  }

  auto handle = std::unique_ptr<StorageRuntime>(new StorageRuntime());
  handle->health_ = (*core)->health;
  auto shell = std::make_shared<RuntimeShell>();
  shell->visible_version = (*core)->visible_cell;
  shell->branch_snapshots = (*core)->branch_views.current();
  const bool start_scheduler = (*core)->background_maintenance;
  // The workers woken below take them with the rest the replay left.
  if (start_scheduler) queue_prunable_version_compactions(**core);
  // The cell wires the write groups to its mutex.
  shell->runtime = std::make_shared<RuntimeCell>(std::move(*core), durable);
  shell->wake_slot = std::make_shared<WakeCallbackSlot>();
  std::function<void()> quiet_step;
  {
    // Once commits have been quiet for the debounce interval, a log that
    // grew since the last checkpoint gets a checkpoint queued for the
    // workers. Close holds the runtime mutex while it stops the timer: the
    // step never waits for it. The cell stops the timer before it goes.
    RuntimeCell& cell = *shell->runtime;
    DurableRuntime& d = *durable;
    std::weak_ptr<WakeCallbackSlot> wake = shell->wake_slot;
    quiet_step = [&cell, &d, wake]() {
      bool queued = false;
      if (std::optional<LockedRuntime> locked = cell.try_lock()) {
        queued = queue_quiet_checkpoint(*locked->durable(), locked->core(), std::chrono::steady_clock::now());
      }
      // An inline scheduler would run the checkpoint here, on the timer,
      // which close stops while it holds the mutex: the next request or
      // commit runs it instead.
      if (queued && d.timer.wakes_workers()) {
        if (auto slot = wake.lock()) {
          std::lock_guard guard(slot->mutex);
          if (slot->callback) slot->callback();
        }
      }
      // Quiet time is reclamation time: one bounded step per tick.
      reclaim_quiet_step(cell);
    };
  }
  start_wal_sync_timer(*durable, std::move(quiet_step));
  if (start_scheduler) {
    if (auto ok = start_runtime_scheduler(*shell, options); !ok) return std::unexpected(ok.error());
    durable->timer.set_wakes_workers(shell->maintenance && !shell->maintenance->inline_mode);
    // Maintenance the replay left (frozen tables, pressure) starts at once.
    wake_background_worker(*shell, kWakeAfterRequest, WakeReason::Opened);
  }

  RuntimeDescriptor descriptor = describe_runtime_open(options, *facts);
  // A database whose creation was interrupted before anything reached its
  // log or its catalog is created by this open: the engine builds its
  // control plane as for a new one.
  descriptor.created = !durable->manifest_existed ||
                       (durable->found.replayed_commits == 0 && durable->found.skipped_commits == 0 &&
                        durable->found.watermark_covered_commits == 0 && !durable->manifest.flushed_through_commit_id &&
                        durable->catalog.catalog_sequence() == 0 && !durable->manifest.snapshot_id);
  handle->descriptor_ = descriptor;
  handle->shell_.store(std::move(shell), std::memory_order_release);
  handle->kind_.store(RuntimeKind::Durable, std::memory_order_release);
  return std::pair{descriptor, std::move(handle)};
}

}  // namespace velmor::storage
