#pragma once
// The result of one maintenance pass, as the task runners produce it and the
// runtime's maintenance entry turns it into its report; the reclaim pass a
// completed report is recorded as.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/errors/lifecycle_error.h"
#include "storage/base/static_text.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/lifecycle/recovery_health.h"

namespace velmor::storage {

// How a pass ended, in the words the reclaim statistics use. Reclaimed and
// Nothing are both a completed pass.
enum class MaintenanceOutcome : std::uint8_t {
  Reclaimed = 0,
  Nothing = 1,
  Deferred = 2,
  Failed = 3,
  Canceled = 4,
};

enum class MaintenancePassStatus : std::uint8_t { Completed = 0, Deferred = 1, Failed = 2, Canceled = 3 };

// Why a deferred pass was deferred.
enum class DeferralReason : std::uint8_t {
  ReaderPinned = 0,
  Referenced = 1,
  IncompleteProof = 2,
  StaleProof = 3,
  RecoveryHealth = 4,
  InventoryAdvanced = 5,
  UnsupportedScope = 6,
};
// "reader_pinned", "referenced", "incomplete_proof", "stale_proof",
// "recovery_health", "inventory_advanced", "unsupported_scope".
std::string_view deferral_reason_name(DeferralReason reason);

// What a note reports.
inline constexpr std::uint8_t kNoteDeferral = 0;
inline constexpr std::uint8_t kNoteFailure = 1;
inline constexpr std::uint8_t kNoteCancellation = 2;

// The WAL truncation a pass ran as one of its steps (a checkpoint's).
struct WalTruncationResult {
  std::uint64_t segments = 0;
  bool failed = false;

  friend bool operator==(const WalTruncationResult&, const WalTruncationResult&) = default;
};

struct MaintenancePassReport {
  MaintenanceOutcome outcome = MaintenanceOutcome::Nothing;
  // The pass's own note when it did less or nothing (a static text).
  std::optional<StaticText> deferral;
  std::uint64_t objects_affected = 0;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t state_changes = 0;
  std::vector<std::string> objects;
  std::optional<LifecycleError> error;
  // The note of a failed pass.
  std::optional<StaticText> failure_message;
  std::uint64_t task_id = 0;  // 0 while the pass runs; stamped at completion
  // Stamped at completion from the task.
  MaintenanceTaskKind kind = MaintenanceTaskKind::Flush;
  std::optional<MaintenanceScope> scope;
  std::optional<DeferralReason> deferral_reason;
  std::optional<std::uint8_t> note_kind;
  // Two pass-specific counts, runs, deferrals, a pass-specific count.
  std::array<std::uint64_t, 5> pass_counters{};
  std::optional<WalTruncationResult> wal_truncated_segments;
  std::optional<RecoveryHealth> observed_health;
  bool incomplete = false;  // a WAL truncation left covered segments behind
  // A quarantine sweep: unreachable objects left for a later pass.
  std::uint64_t remaining_objects = 0;
  bool second_flag = false;
};

MaintenancePassReport pass_report(MaintenanceOutcome outcome, std::optional<StaticText> deferral = std::nullopt);
// A failed pass carrying its error.
MaintenancePassReport failed_pass_report(LifecycleError error);

MaintenancePassStatus pass_status(const MaintenancePassReport& report);
// The report's note: its failure message, else its deferral note.
std::optional<std::string_view> pass_note(const MaintenancePassReport& report);
// The outcome word of a completed report is derived from what it did:
// "nothing" when it reclaimed no bytes and changed no state.
MaintenanceOutcome reclaim_outcome(const MaintenancePassReport& report);

// Puts `error` into the report's error slot (dropping one already there).
MaintenancePassReport replace_pass_report(MaintenancePassReport report, LifecycleError error);
// A deferred WAL growth step: deferred, note "WAL growth maintenance deferred".
MaintenancePassReport defer_wal_growth_maintenance(std::uint64_t task_id = 0);
// Completion's stamping: the task's id, kind and scope; a failed report
// without a note gets "maintenance task failed" (a failure note) and, without
// an observation of its own, the maintenance failure observation.
void mark_task_failed(MaintenancePassReport& report, std::uint64_t task_id, const MaintenanceTaskRequest& task);

// One pass as the reclaim statistics keep it.
struct ReclaimPass {
  MaintenanceOutcome outcome = MaintenanceOutcome::Nothing;
  std::optional<DeferralReason> deferral;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t objects_affected = 0;
  std::uint64_t state_changes = 0;

  friend bool operator==(const ReclaimPass&, const ReclaimPass&) = default;
};

// The last pass of each reclaim kind and the totals over all of them.
struct ReclaimStats {
  std::optional<ReclaimPass> last_mark;
  std::optional<ReclaimPass> last_sweep;
  std::optional<ReclaimPass> last_purge;
  std::optional<ReclaimPass> last_snapshot_prune;
  std::optional<ReclaimPass> last_wal_truncation;
  std::uint64_t total_passes = 0;
  std::uint64_t total_bytes_reclaimed = 0;
  std::uint64_t reclaimed_passes = 0;
  std::uint64_t deferred_passes = 0;

  friend bool operator==(const ReclaimStats&, const ReclaimStats&) = default;
};

}  // namespace velmor::storage
