#pragma once
// What the durable runtime keeps between reclamation passes (under its
// mutex) beside the maintenance queue, which holds the one pair of fields
// that says "a sweep is due" (`sweep_due`, `reclaim_backlog`) and the
// reclaim statistics: the cache preheat position, when the idle step last
// swept for nothing, and the quarantine timestamp's two optional values.
//
// The first idle step of a runtime looks once for what an earlier session
// left behind (a branch deleted just before close, a crash between two
// steps) and makes a sweep or a purge due when it finds any.

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/branch_id.h"
#include "storage/lifecycle/background/inflight_table_objects.h"

namespace velmor::storage {

// How long an idle sweep that moved nothing rests before the next one.
inline constexpr std::chrono::milliseconds kSweepRetryInterval{1000};

struct PreheatCursor {
  BranchId branch;
  std::string table_identity;
  std::uint64_t offset = 0;
};

struct ReclaimState {
  // Table objects being written without the runtime mutex; shared with the
  // writers, which register before they write.
  std::shared_ptr<InflightTableObjects> inflight = new_inflight_table_objects();
  // Forks whose unsealed slice the table catalog refused: the catalog does
  // not name the slice's object, so the references of the child's state
  // cannot protect it; the guard that kept a sweep off it while it was
  // written keeps doing so while the child's layer reads it (until the child
  // is cleared, deleted or materialized).
  std::map<BranchId, std::shared_ptr<InflightGuard>> uncataloged_fork_slices;
  bool first_look = true;
  // When the idle step last ran a sweep that moved nothing.
  std::optional<std::chrono::steady_clock::time_point> last_idle_sweep;
  // The catalog's `references_dropped` as of the last sweep's start (or the
  // last time it made a sweep due): a manifest that stops naming objects
  // after that makes a sweep due again.
  std::uint64_t references_dropped_judged = 0;

  // Cache preheat: requested when the table objects change; the cursor of a
  // pass that has more to warm; saturated when the cache refused blocks or
  // preheat was held back.
  bool preheat_requested = false;
  bool preheat_saturated = false;
  std::optional<PreheatCursor> preheat_cursor;

  // The quarantine timestamp of the records: the second value when set,
  // else the first, else 1.
  std::optional<std::uint64_t> quarantine_time_first;
  std::optional<std::uint64_t> quarantine_time_second;
};

std::uint64_t quarantine_timestamp(const ReclaimState& state);

}  // namespace velmor::storage
