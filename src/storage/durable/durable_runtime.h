#pragma once
// DurableRuntime: the durable parts of a directory database, beside the
// in-memory core (a CacheRuntime) that holds its rows, branch states,
// published views, stamps, guards, gate and budget ledger.
//
// - the writer lock on locks/writer, held until close (or until the runtime
//   is dropped);
// - the database manifest and its writer, the database identity;
// - the WAL service and its port for the write groups;
// - the write-group queue and the locks the groups use;
// - each maintenance job's own state, in a class of its own that states
//   its transitions: `flush` (FlushState), `checkpoint` (CheckpointState),
//   `catalog` (BranchCatalogState: the branch catalog and pending-releases
//   sequences and records), `reclaim` (ReclaimState);
// - in standard mode, a timer thread (SyncTimer) that syncs the WAL no
//   later than the append flush interval after an acknowledged commit;
// - what the open found (OpenFindings).
//
// Lock order: the runtime mutex (held by the RuntimeCell's LockedRuntime
// guard), then the WAL mutex of the port. A shared durable runtime is
// reached only through that guard, so everything here runs under the
// runtime mutex, except the timer, the port's covering sync and the write
// groups' entry, which take what they need themselves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/lifecycle/reclaim_report.h"
#include "storage/cache/cache_runtime.h"
#include "storage/commit/durable_wal_port.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "storage/ids/database_id.h"
#include "storage/lifecycle/lifecycle_facts.h"
#include "storage/lifecycle/open_options.h"
#include "storage/manifest/database_manifest.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/durable/branch_catalog_state.h"
#include "storage/durable/checkpoint_state.h"
#include "storage/durable/reclaim_state.h"
#include "storage/durable/sync_timer.h"
#include "storage/flush/flush_state.h"
#include "storage/sync/write_group.h"
#include "storage/sync/write_throttle.h"
#include "storage/wal/wal_service.h"

namespace velmor::storage {

// The whole configuration of a durable open, checked as a whole before any
// object is touched.
struct DurableOpenPlan {
  LifecycleFacts facts;
  std::string codec_id = "identity";
  bool lossy_recovery_enabled = false;
  std::string wal_codec_id = "identity";
  std::uint64_t wal_segment_size = 64ull << 20;
  std::uint64_t wal_append_buffer_bytes = 131072;
  std::chrono::nanoseconds wal_flush_interval = std::chrono::milliseconds(500);
  CommitLimits commit_limits;
  BranchRuntimeLimits branch_limits;
  bool always = false;  // DurableLocalAlways
};

// The checks of the plan, first failure returned (InvalidOpenPlan unless
// another variant is named).
std::expected<void, LifecycleError> validate_durable_open_plan(const DurableOpenPlan& plan);

// The WAL service seen through the write groups' port. The WAL mutex guards
// the service; the covering sync of a group runs through its own handle.
class DurableWalAdapter final : public DurableWalPort {
 public:
  explicit DurableWalAdapter(WalService service);

  std::uint64_t segment_size() const override;
  bool sync_each_append() const override;
  std::expected<WalAppendFacts, WalServiceError> append_commit_record(const WalCommitPayload& payload,
                                                                     bool defer_sync) override;
  std::expected<WalSyncTarget, WalServiceError> flush_wal_appends() override;
  // The append and the write in one step under the WAL mutex.
  WalWrittenFacts append_commit_record_written(const WalCommitPayload& payload) override;
  std::expected<void, WalServiceError> sync_wal_target(const WalSyncTarget& target) override;
  void settle_synced_target(const WalSyncTarget& target) override;
  void mark_halted() override;
  std::uint64_t active_segment_id() const override;
  std::atomic<std::uint64_t>& durable_position() override;
  std::optional<std::uint64_t> appended_position() const override;

  // The timer's step: syncs when the oldest unsynced append is due. A failed
  // sync is kept: until a later sync succeeds, appends fail with it, so a
  // writer learns why its log is not being synced (the segment and the
  // operating system's reason) instead of going on unsynced.
  std::expected<void, WalServiceError> sync_if_due(WalClock::time_point now);
  // The timer's other step: creates the next segment ahead of the rotation
  // once the active one is half full. True when it prepared one.
  std::expected<bool, WalServiceError> prepare_next_segment();
  // Close: sync, drop the appender, write the watermark. Later appends are refused.
  std::expected<void, WalServiceError> close();
  bool halted() const { return halted_.load(std::memory_order_acquire); }

  // Runs `f(WalService&)` under the WAL mutex.
  template <class F>
  auto with_service(F&& f) {
    ServiceLock lock(*this);
    return f(service_);
  }

  // The retained segments and bytes of the log as wal_inventory_facts
  // answers them, as the last holder of the WAL mutex left the service, read
  // without the mutex: every commit group checks its growth policy on them.
  // None while the service holds no inventory of its sealed segments (the
  // next inventory lists the log) or a writer is publishing new figures.
  struct RetainedFigures {
    std::uint64_t segments = 0;
    std::uint64_t bytes = 0;
  };
  std::optional<RetainedFigures> retained_figures() const;

 private:
  // Holds the WAL mutex for a step that may change the service, and
  // publishes its retained figures before letting go.
  class ServiceLock {
   public:
    explicit ServiceLock(DurableWalAdapter& wal) : wal_(wal) { wal_.mutex_.lock(); }
    ~ServiceLock() {
      wal_.publish_retained_figures();
      wal_.mutex_.unlock();
    }
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;

   private:
    DurableWalAdapter& wal_;
  };
  // Under the WAL mutex.
  void publish_retained_figures();

  // Runs `append(service, record)` for the payload's record under the WAL
  // mutex, or answers why no append may run: the WAL halted, or a failed
  // timer sync not yet made good. The record borrows the payload's rows.
  template <class Append>
  auto append_under_mutex(const WalCommitPayload& payload, Append&& append)
      -> std::expected<std::invoke_result_t<Append&, WalService&, const WalCommitRef&>, WalServiceError>;

  mutable std::mutex mutex_;
  WalService service_;
  // Fixed when the service is opened; every commit reads them, so they are
  // kept outside the mutex.
  const std::uint64_t segment_size_;
  const bool sync_each_append_;
  std::atomic<bool> halted_{false};
  std::atomic<std::uint64_t> durable_position_{0};
  std::optional<WalServiceError> sync_failure_;  // the timer's failed sync, under mutex_
  // The retained figures behind a sequence count, odd while a writer (under
  // the WAL mutex) stores them; zero segments while none are known.
  std::atomic<std::uint64_t> figures_sequence_{0};
  std::atomic<std::uint64_t> figures_segments_{0};
  std::atomic<std::uint64_t> figures_bytes_{0};
};

// What the open found and did: written by recovery, read afterwards.
struct OpenFindings {
  std::uint64_t replayed_commits = 0;
  std::uint64_t skipped_commits = 0;
  // Records at or below the flush watermark: their rows were already in the
  // restored tables, only their timeline entries were taken.
  std::uint64_t watermark_covered_commits = 0;
  std::uint64_t torn_tail_bytes_cut = 0;
  // A lossy open found the manifest attesting a checkpoint and no WAL
  // segment at all: recovery records the lost log as a fault.
  bool wal_chain_missing = false;
};

// Why a close took no checkpoint (the detail of a skipped one).
enum class CloseCheckpointSkip : std::uint8_t {
  NoBudget = 0,          // a close without time for close-time work
  NothingCommitted = 1,  // the last checkpoint covers every commit
};

// The close's checkpoint: skipped with its reason, or ran with the kind of
// its result (`CheckpointOutcomeKind`, 0 when it published); failed (an
// error before any result) and none carry no detail.
struct CloseCheckpointResult {
  CloseCheckpoint status = CloseCheckpoint::None;
  std::uint8_t detail = 0;

  static CloseCheckpointResult skipped(CloseCheckpointSkip reason) {
    return {CloseCheckpoint::Skipped, static_cast<std::uint8_t>(reason)};
  }
  friend bool operator==(const CloseCheckpointResult&, const CloseCheckpointResult&) = default;
};

// How a close call ended: this call closed the runtime, or it was closed
// already and the call answered from the kept report.
enum class DurableCloseKind : std::uint8_t { ClosedNow = 2, AlreadyClosed = 3 };

// One bit per ClosePhase.
inline constexpr std::uint8_t close_phase_bit(ClosePhase phase) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(phase));
}
// A close that ran reports the phases up to SyncDurableState; the copy a
// repeated close gets reports ReleaseGuards too.
inline constexpr std::uint8_t kClosePhasesOfAClose =
    close_phase_bit(ClosePhase::QuiesceCommits) | close_phase_bit(ClosePhase::StopMaintenance) |
    close_phase_bit(ClosePhase::DrainMaintenance) | close_phase_bit(ClosePhase::SyncDurableState);
inline constexpr std::uint8_t kClosePhasesOfARepeatedClose =
    kClosePhasesOfAClose | close_phase_bit(ClosePhase::ReleaseGuards);

// What a close did: the maintenance tasks it ran and canceled, the phases
// it went through, and its checkpoint. Kept by the runtime: a later close
// gets a copy marked `repeated`, with no checkpoint of its own.
struct DurableCloseReport {
  std::uint64_t tasks_run = 0;
  std::uint64_t canceled = 0;
  std::uint8_t completed_phases = 0;
  ClosePhase last_phase = ClosePhase::Closed;
  DurableCloseKind close_kind = DurableCloseKind::ClosedNow;
  CloseCheckpoint checkpoint_status = CloseCheckpoint::None;
  std::uint8_t checkpoint_detail = 0;
  bool repeated = false;
};

struct DurableRuntime {
  DurableRuntime() = default;
  DurableRuntime(const DurableRuntime&) = delete;
  DurableRuntime& operator=(const DurableRuntime&) = delete;
  // Stops the standard-mode timer; the writer lock goes with the guard.
  ~DurableRuntime();

  DurableOpenPlan plan;
  BackendHandle backend;
  std::unique_ptr<WriterLockGuard> writer_lock;
  std::unique_ptr<DatabaseManifestWriter> manifest_writer;
  DatabaseManifest manifest;  // as loaded (or created) at open
  bool manifest_existed = false;
  DatabaseId database_id{};
  std::unique_ptr<DurableWalAdapter> wal;

  // The branch catalog and pending releases publications.
  BranchCatalogState catalog;

  // The table objects flushes made durable and what each branch's
  // published table manifest lists.
  TableManifestCatalog table_catalog;
  // Flushes running unlocked, manifest staging, the watermark gap.
  FlushState flush;

  // Reclamation: whether a sweep is due, the reclaim statistics, preheat.
  ReclaimState reclaim;

  // Write groups.
  WriteGroupQueue group_queue;
  std::mutex sync_lock;
  std::atomic<std::uint64_t> runtime_lock_waiters{0};
  CommitVersion group_high_water;
  std::optional<PressureAssessment> pressure;
  // Read once by the open; decides the throttle's mode for the runtime's life.
  AdmissionSwitch admission = AdmissionSwitch::On;
  WriteThrottleRuntime throttle;
  // What the groups ask of this runtime; declared first, so it outlives the
  // group state that refers to it.
  std::unique_ptr<WriteGroupServices> group_services;
  std::unique_ptr<WriteGroupRuntime> groups;

  OpenFindings found;
  // The recovery health the open ended with: a close that finds another
  // publishes manifest/current again.
  RecoveryHealth opened_health;
  bool closed = false;
  bool close_synced = false;

  // Snapshot ids, the publication/pruning rule, follow-ups, quiet time.
  CheckpointState checkpoint;
  // When a commit was last held back for a frozen table's flush: no commit
  // becomes visible while it waits, yet the runtime is not quiet, and idle
  // reclamation under the mutex would hold that flush's install back.
  std::chrono::steady_clock::time_point commit_held_at{};
  // When the pressure check last looked at every branch (not only the one
  // that committed) for relief still to queue.
  std::chrono::steady_clock::time_point last_pressure_sweep{};
  // Tells committers waiting for maintenance that a flush gave a frozen
  // table's memory back (set when background workers run); none: nobody
  // needs telling.
  std::function<void()> memory_released;
  // The report of the close, kept for a repeated close.
  std::optional<DurableCloseReport> close_report;
  // The standard-mode sync timer; declared last, and stopped by the
  // destructor before any member its step reads goes.
  SyncTimer timer;
};

// --- open -----------------------------------------------------------------
// Takes the writer lock, loads or creates the manifest, checks its identity
// and opens the WAL. Nothing is replayed.
std::expected<std::unique_ptr<DurableRuntime>, LifecycleError> assemble_durable_runtime(const DurableOpenPlan& plan,
                                                                                       BackendHandle backend);
// Rebuilds the core from the branch catalog and the WAL: branches, rows,
// timelines, stamps and the visible version. Refuses what it cannot install
// (checkpoints, flushed table manifests). Leaves every live branch published.
std::expected<void, LifecycleError> recover_durable_runtime(DurableRuntime& durable, CacheRuntime& core);
// Fills `durable.groups` over `mutex` (the runtime mutex) and the core; the
// RuntimeCell that takes the runtime over calls it with its own mutex.
void attach_write_groups(DurableRuntime& durable, CacheRuntime& core, std::mutex& mutex);
// Starts the standard-mode timer (nothing for "always"); `quiet_step`, when
// set, runs after each tick's sync.
void start_wal_sync_timer(DurableRuntime& durable, std::function<void()> quiet_step);
void stop_wal_sync_timer(DurableRuntime& durable);

// --- catalog ----------------------------------------------------------------
std::expected<void, LifecycleError> publish_branch_catalog(DurableRuntime& durable, const CacheRuntime& core);
std::expected<void, LifecycleError> publish_pending_releases(DurableRuntime& durable);

// --- branch operations (under the runtime mutex) ----------------------------
// The current commit version (the last allocated one), none before the
// first commit: the creation and deletion version of a branch.
std::optional<std::uint64_t> durable_current_commit_version(const CacheRuntime& core);

// A branch change that reached memory but whose publication may or may not
// have reached the directory: the caller answers "maybe committed".
struct DurableBranchOutcome {
  std::expected<BranchChange, LifecycleError> change;
  bool ambiguous = false;
};
// `ambiguous` is set (and the descriptor returned) when the catalog
// publication failed with an unknown outcome.
std::expected<BranchDescriptor, LifecycleError> create_branch_durable(DurableRuntime& durable, CacheRuntime& core,
                                                                      const BranchId& branch_id,
                                                                      std::uint64_t generation, bool& ambiguous);
// The fault a fork records when the table manifest an earlier branch of the
// child's id left behind could not be removed; the fork itself goes on.
inline constexpr StaticText kForkStaleManifestRemovalFailed =
    "fork child stale table manifest removal failed; recovery may serve a dead generation's provenance";
// The fault a fork records when the child's table manifest could not be
// published; the fork itself goes on.
inline constexpr StaticText kForkChildManifestPublishFailed =
    "fork child table manifest publish failed; recovery falls back to fork rebuild";
// The fault a fork records when the table catalog refused its unsealed
// slice; the fork itself goes on, reading the slice through its layer.
inline constexpr StaticText kForkUnsealedSliceCatalogRecordFailed =
    "fork unsealed-slice catalog record failed; recovery falls back to fork rebuild";
// The fault a clear or delete records when a reader still holds a view of
// the branch that names tables it released; the operation completes.
inline constexpr StaticText kPinnedViewBlocksRelease = "pinned view blocks clear/delete release";
std::expected<BranchDescriptor, LifecycleError> fork_branch_durable(DurableRuntime& durable, CacheRuntime& core,
                                                                    const BranchId& source, const BranchId& child,
                                                                    std::uint64_t generation,
                                                                    std::uint64_t fork_version,
                                                                    std::uint64_t source_first_retained,
                                                                    bool& ambiguous);
DurableBranchOutcome clear_branch_durable(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch_id,
                                          std::uint64_t expected_generation);
DurableBranchOutcome delete_branch_durable(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch_id,
                                           std::uint64_t expected_generation);

// --- status -------------------------------------------------------------------
// The reclaim section of the footprint: the live table objects and the WAL's
// segments and bytes (the caller adds the queue's pass statistics).
// `detailed` is echoed; the detailed counters are left absent. Never fails.
ReclaimReport collect_reclaim_audit(DurableRuntime& durable, bool detailed);

// --- close --------------------------------------------------------------------
// The error a close reports for its maintenance drain's: a drain refused the
// commit quiesce is a CloseTimeout ("commit quiesce unavailable during
// maintenance drain"); any other error is returned as it is.
LifecycleError close_drain_error(LifecycleError error);

// Quiesces commits, syncs the WAL and writes its watermark, then releases the
// writer lock. `synced` says whether the durable state reached a synced end.
struct DurableCloseOutcome {
  CloseOutcome outcome;
  bool synced = false;
  DurableCloseReport report;
  // The log could not be synced and closed (its file or the database
  // directory gone, a sync refused): commits acknowledged since the last
  // sync may be lost. The runtime is closed all the same; the close
  // reports this instead of success.
  std::optional<LifecycleError> wal_failure;
};
// `budget` bounds the drain of queued drain-before-close tasks and the
// reclaim cycles (none: the tasks are all canceled, and the close takes no
// checkpoint either). A commit holding its branch guard when commits are to
// be quiesced makes the close a CloseTimeout ("commit quiesce unavailable"):
// the runtime stays Closing and the close may be tried again. A failed close
// records the close-step event; a closed runtime answers a later close with
// the kept report marked `repeated` (the close-step event recorded, nothing
// touched).
std::expected<DurableCloseOutcome, LifecycleError> close_durable_runtime(DurableRuntime& durable, CacheRuntime& core,
                                                                        std::optional<std::chrono::nanoseconds> budget);
// When the recorded recovery health differs from the one the open ended
// with, manifest/current is read and published again; a failed publication
// is the manifest error, and fails the close (which may be tried again). A
// store that no longer holds a readable manifest/current is left as it is:
// the close goes on and reports the lost log instead.
std::expected<void, LifecycleError> republish_manifest_after_health_change(DurableRuntime& durable,
                                                                         const CacheRuntime& core);

}  // namespace velmor::storage
