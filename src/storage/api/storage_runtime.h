#pragma once
// StorageRuntime: the handle through which the engine reaches storage, and
// the only one. It holds one opened runtime, routes every storage operation
// to it, refuses operations once nothing is open, and owns the close
// sequence.
//
// Locking: the runtime mutex (one per runtime, not poisoned by a failure)
// serialises every operation that reaches the lifecycle runtime; it is held
// for one call into the runtime and never across a wait, except at close.
// It lives in the shell's RuntimeCell (runtime_cell.h), and the runtime is
// reached only through the cell's LockedRuntime guard, which holds it.
// Reads take no lock: they load the shell, the visible version and the
// branch's published view atomically. Close swaps the shell out, so an
// operation that already holds the shell finishes on it safely.
//
// The durable runtime takes the same place in the shell: its in-memory core
// is the same CacheRuntime (rows, branch states, views, stamps, guards),
// `LockedRuntime::core()`, and its durable parts (writer lock, WAL,
// manifest, branch catalog, write groups) sit beside it,
// `LockedRuntime::durable()`.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/read/branch_state_map.h"
#include "storage/cache/runtime_cell.h"
#include "storage/branch/branch_registry.h"
#include "storage/cache/cache_runtime.h"
#include "storage/runtime/wal_growth_policy.h"
#include "storage/errors/storage_api_error.h"
#include "storage/lifecycle/background/background_maintenance.h"
#include "storage/lifecycle/background/idle_wake.h"
#include "storage/lifecycle/open_options.h"
#include "storage/lifecycle/recovery_health.h"
#include "storage/lifecycle/recovery_health_status.h"

namespace velmor::storage {

enum class RuntimeKind : std::uint8_t { Cache = 0, Durable = 1, Closed = 2 };

struct HostBudgetDerivation {
  bool derived_from_host = false;
  std::uint64_t total_bytes = 0;
  std::uint64_t host_memory_bytes = 0;

  friend bool operator==(const HostBudgetDerivation&, const HostBudgetDerivation&) = default;
};

// The open facts the engine keeps.
struct RuntimeDescriptor {
  // The budget total in bytes.
  std::uint64_t budget_total_bytes = 0;
  HostBudgetDerivation host;
  // What the open was asked for and what it settled.
  BudgetSource budget_source = BudgetSource::Explicit;
  bool strict_recovery = false;
  WalGrowthOverride::Kind wal_growth = WalGrowthOverride::Kind::Default;
  bool derive_budget_from_host = false;
  RecoveryFallback recovery_fallback = RecoveryFallback::None;
  bool background_inline = false;
  OpenMode open_mode = OpenMode::Cache;
  // False for a descriptor no open filled in.
  bool described = true;
  // Whether this open created the database (always true for a cache runtime;
  // a durable open that found a database manifest says false).
  bool created = true;
};

struct CloseReport {
  // queued, running, completed and panicked jobs of the scheduler's final stats.
  std::array<std::uint64_t, 4> background{};
  // What the close did; none for a handle that was never opened. The runtime
  // ends closed either way, synced or not.
  CloseSteps close_steps;
  bool already_closed = false;
  // Durable runtimes: the maintenance tasks the close ran and canceled, and
  // its checkpoint.
  std::uint64_t maintenance_tasks_run = 0;
  std::uint64_t maintenance_canceled = 0;
  CloseCheckpoint checkpoint_status = CloseCheckpoint::None;
  // A skipped checkpoint's reason (CloseCheckpointSkip), or the result kind
  // of one that ran (CheckpointOutcomeKind, 0 when it published).
  std::uint8_t checkpoint_detail = 0;
  // The close phases the runtime's close went through, one bit per
  // ClosePhase (durable runtimes; 0 for a cache runtime).
  std::uint8_t completed_phases = 0;
  // The recovery health the runtime ended with, faults the close itself
  // raised included, in reported form.
  ReportedRecoveryHealth recovery_health;
};

struct WakeCallbackSlot {
  std::mutex mutex;
  std::function<void()> callback;
};

struct RuntimeShell {
  std::optional<BackgroundMaintenance> maintenance;  // absent without background maintenance
  // The runtime's wake pass, and the flag that ends it before its next task
  // once the runtime stops maintenance.
  std::shared_ptr<MaintenanceWakeCallback> wake_callback;
  std::shared_ptr<std::atomic<bool>> maintenance_stop;
  std::shared_ptr<RuntimeCell> runtime;
  std::shared_ptr<std::atomic<std::uint64_t>> visible_version;
  std::shared_ptr<BranchStateMap::CurrentCell> branch_snapshots;
  std::shared_ptr<WakeCallbackSlot> wake_slot;
  // A durable runtime's idle arming: enabled by its wake pass while a due
  // sweep waits for a retired read view, fired when the last call in
  // progress ends (RuntimeOperation) or the last retired view goes.
  std::shared_ptr<IdleArmSlot> idle_arm;
};

class StorageRuntime {
 public:
  StorageRuntime() = default;  // Closed, never opened
  StorageRuntime(const StorageRuntime&) = delete;
  StorageRuntime& operator=(const StorageRuntime&) = delete;
  ~StorageRuntime();

  RuntimeKind kind() const { return kind_.load(std::memory_order_acquire); }
  // The open shell, or none once closed.
  std::shared_ptr<const RuntimeShell> shell() const { return shell_.load(std::memory_order_acquire); }
  const RuntimeDescriptor& descriptor() const { return descriptor_; }
  RecoveryHealth recovery_health() const;
  std::optional<CloseReport> close_record() const;
  std::atomic<std::uint64_t>& timestamp_high_water() const { return timestamp_high_water_; }

 private:
  friend std::expected<std::pair<RuntimeDescriptor, std::unique_ptr<StorageRuntime>>, StorageApiError>
  open_cache_runtime(const OpenOptions& options);
  friend std::expected<std::pair<RuntimeDescriptor, std::unique_ptr<StorageRuntime>>, StorageApiError>
  open_durable_runtime(const OpenOptions& options, BackendHandle backend);
  friend std::expected<CloseReport, StorageApiError> close_runtime_with_timeouts(StorageRuntime& runtime,
                                                                                 std::optional<std::chrono::nanoseconds> close_budget,
                                                                                 std::chrono::nanoseconds shutdown);

  std::atomic<RuntimeKind> kind_{RuntimeKind::Closed};
  std::atomic<std::shared_ptr<const RuntimeShell>> shell_;
  RuntimeDescriptor descriptor_;
  mutable std::mutex record_mutex_;  // guards health_ and close_record_
  RecoveryHealth health_;
  std::optional<CloseReport> close_record_;
  std::mutex close_mutex_;
  mutable std::atomic<std::uint64_t> timestamp_high_water_{0};
};

// Opens a volatile runtime over an empty in-memory object store; only
// OpenMode Cache is accepted.
std::expected<std::pair<RuntimeDescriptor, std::unique_ptr<StorageRuntime>>, StorageApiError> open_cache_runtime(
    const OpenOptions& options);

// The descriptor of an open from its options and settled facts.
RuntimeDescriptor describe_runtime_open(const OpenOptions& options, const LifecycleFacts& facts);
// Starts the shell's background scheduler over the in-memory core's
// maintenance wake (the shell's runtime cell and wake slot must be set).
// Fails when a worker thread cannot be started.
std::expected<void, StorageApiError> start_runtime_scheduler(RuntimeShell& shell, const OpenOptions& options);

// Close with a 500 ms budget and a 250 ms maintenance shutdown bound.
std::expected<CloseReport, StorageApiError> close_runtime(StorageRuntime& runtime);
// `close_budget` bounds the durable close's maintenance drain and reclaim
// cycles (a zero budget runs none of them); without one the close also
// takes no checkpoint, and the next open replays the log instead.
std::expected<CloseReport, StorageApiError> close_runtime_with_timeouts(StorageRuntime& runtime,
                                                                        std::optional<std::chrono::nanoseconds> close_budget,
                                                                        std::chrono::nanoseconds shutdown);

// --- checks shared by every operation ------------------------------------------
inline constexpr StaticText kReadNeedsOpen = "read requires an open runtime";
inline constexpr StaticText kBranchOpNeedsOpen = "branch operation requires an open runtime";
inline constexpr StaticText kCommitNeedsOpen = "commit requires an open runtime";
inline constexpr StaticText kMaintenanceNeedsOpen = "maintenance requires an open runtime";
inline constexpr StaticText kStatusNeedsOpen = "maintenance status requires an open runtime";

// One call into the runtime in progress: the shell it runs on and, for as
// long as it lasts, its place among the operations in progress of a durable
// runtime's idle-arm slot, so the end of the last one can arm an idle wake.
// open_check hands one out, so every call of the runtime's API is counted
// from its open check to its return. Not reassignable: the activity must end
// while the shell that keeps its slot is still held.
class RuntimeOperation {
 public:
  explicit RuntimeOperation(std::shared_ptr<const RuntimeShell> shell)
      : shell_(std::move(shell)), activity_(shell_->idle_arm.get()) {}
  RuntimeOperation(RuntimeOperation&&) noexcept = default;
  RuntimeOperation& operator=(RuntimeOperation&&) = delete;

  const RuntimeShell& operator*() const { return *shell_; }
  const RuntimeShell* operator->() const { return shell_.get(); }

 private:
  std::shared_ptr<const RuntimeShell> shell_;  // first: it outlives the activity
  IdleArmActivity activity_;
};

// The shell of an open handle as an operation in progress, or
// InvalidRuntimeState with `reason`.
std::expected<RuntimeOperation, StorageApiError> open_check(const StorageRuntime& runtime, StaticText reason);
// The one-byte engine-owned storage space of a request.
std::expected<std::uint8_t, StorageApiError> storage_space_check(BytesView storage_space);

// Runs `f(CacheRuntime&)` under the runtime mutex.
template <class F>
auto with_cache_runtime(const RuntimeShell& shell, F&& f) {
  LockedRuntime locked = shell.runtime->lock();
  return f(locked.core());
}
// Runs `f(DurableRuntime*, CacheRuntime&)` under the runtime mutex; the
// durable parts are none for a cache runtime.
template <class F>
auto with_runtime_parts(const RuntimeShell& shell, F&& f) {
  LockedRuntime locked = shell.runtime->lock();
  return f(locked.durable(), locked.core());
}

// --- branch lookups (branch operations, maintenance, footprint) ---------------
std::expected<BranchDescriptor, StorageApiError> find_runtime_branch(const StorageRuntime& runtime,
                                                                     const BranchId& branch_id);
std::expected<std::vector<BranchDescriptor>, StorageApiError> list_runtime_branches(const StorageRuntime& runtime,
                                                                                    bool include_deleted);
std::optional<std::uint64_t> runtime_stamp(const StorageRuntime& runtime);
// The runtime's current (last allocated) commit version; none before the
// first commit and for a closed handle. Takes the runtime mutex for the read.
std::optional<std::uint64_t> current_commit_version(const StorageRuntime& runtime);

// --- probes of the commit entry's waits; none fails ---------------------------
// A durable runtime whose retained WAL is above the growth policy's byte
// limit; false for a cache runtime, a disabled policy or unreadable facts.
bool wal_growth_over_limit(const StorageRuntime& runtime);
// A durable runtime's WAL growth figures; none for a cache runtime, a
// disabled policy or unreadable facts.
std::optional<WalGrowthFacts> read_wal_growth_facts(const StorageRuntime& runtime);
BranchPressureSnapshot branch_pressure_snapshot(const StorageRuntime& runtime, const BranchId& branch_id);
struct MaintenanceBacklog {
  std::uint64_t queued = 0;
  bool running = false;
  std::uint64_t progress = 0;  // passes completed (not deferred, not failed)
};
std::optional<MaintenanceBacklog> maintenance_backlog(const StorageRuntime& runtime);

// Asks the scheduler for maintenance when the shell has one, at `priority`
// (kWakeAfterCommit or kWakeAfterRequest) with reason Requested.
void wake_background_worker(const RuntimeShell& shell, std::uint8_t priority,
                            WakeReason reason = WakeReason::Requested);

}  // namespace velmor::storage
