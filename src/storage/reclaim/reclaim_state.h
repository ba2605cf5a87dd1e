#pragma once
// What the durable runtime keeps between reclamation passes (under its
// mutex): whether a sweep is due and how many objects await reclamation,
// the reclaim statistics of the passes, and the cache preheat position.
//
// One pair of fields says "a sweep is due": `sweep_due` and
// `reclaim_backlog`. Anything that leaves table objects behind (a branch
// clear or delete, a finished rewrite) sets the flag and adds to the
// backlog; a quarantine pass that found nothing unreachable and left nothing
// for later clears both. The flag starts set, so objects an earlier session
// left behind (a crash between two steps) are looked at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/branch_id.h"
#include "storage/api/maintenance_status.h"
#include "storage/lifecycle/maintenance_pass_report.h"

namespace velmor::storage {

// How long an idle sweep that moved nothing rests before the next one.
inline constexpr std::chrono::milliseconds kSweepRetryInterval{1000};

enum class ReclaimSlot : std::uint8_t { Mark = 0, Sweep = 1, Purge = 2, SnapshotPrune = 3, WalTruncation = 4 };

struct PreheatCursor {
  BranchId branch;
  std::string table_identity;
  std::uint64_t offset = 0;
};

struct ReclaimState {
  bool sweep_due = true;
  std::uint64_t reclaim_backlog = 0;

  std::optional<ReclaimPass> last_mark;
  std::optional<ReclaimPass> last_sweep;
  std::optional<ReclaimPass> last_purge;
  std::optional<ReclaimPass> last_snapshot_prune;
  std::optional<ReclaimPass> last_wal_truncation;
  std::optional<StaticText> last_sweep_deferral;
  std::uint64_t total_passes = 0;
  std::uint64_t total_bytes_reclaimed = 0;
  std::uint64_t reclaimed_passes = 0;
  std::uint64_t deferred_passes = 0;

  // Cache preheat: requested when the table objects change; the cursor of a
  // pass that has more to warm; saturated when the cache refused blocks or
  // preheat was held back.
  bool preheat_requested = false;
  bool preheat_saturated = false;
  std::optional<PreheatCursor> preheat_cursor;

  // When the idle step last ran a sweep that moved nothing.
  std::optional<std::chrono::steady_clock::time_point> last_idle_sweep;

  // The quarantine timestamp of the records: the second value when set,
  // else the first, else 1.
  std::optional<std::uint64_t> quarantine_time_first;
  std::optional<std::uint64_t> quarantine_time_second;
};

// Something left table objects behind: `objects` (at least 1) join the backlog.
void mark_sweep_due(ReclaimState& state, std::uint64_t objects);

// Records a pass in its slot and the totals, then the pair's rule: a mark
// sets `sweep_due`; a sweep sets it unless it found nothing and left
// nothing (`remaining` 0), which clears the flag and empties the backlog;
// a reclaiming purge lowers the backlog by its objects. Saturating.
void record_reclaim_pass(ReclaimState& state, ReclaimSlot slot, const MaintenancePassReport& report,
                         std::uint64_t remaining = 0);

// Copies the statistics into the footprint's reclaim section.
void copy_reclaim_statistics(const ReclaimState& state, ReclaimReport& report);

std::uint64_t quarantine_timestamp(const ReclaimState& state);

}  // namespace velmor::storage
