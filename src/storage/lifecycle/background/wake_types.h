#pragma once
// What one wake of background maintenance hands to a runtime's wake pass
// and what the pass reports back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "storage/lifecycle/background/maintenance_clock.h"

namespace velmor::storage {

enum class WakeReason : std::uint8_t {
  Requested = 0,  // a commit or a maintenance request
  Opened = 1,     // once, by the durable open
  Idle = 2,       // the idle wake after a quiet period
};

// Wake priorities: the heap runs higher first. Commits that queued
// maintenance wake at 2, everything else at 0.
inline constexpr std::uint8_t kWakeAfterRequest = 0;
inline constexpr std::uint8_t kWakeAfterCommit = 2;

struct WakeLimits {
  std::uint64_t max_tasks = 32;
  MaintenanceDuration max_runtime = std::chrono::milliseconds(250);
  std::shared_ptr<MaintenanceClock> clock;
  // The handle's shutdown flag: once set, a pass ends before its next task
  // (its first task is still attempted). Absent for a pass driven by hand.
  std::shared_ptr<const std::atomic<bool>> shutdown;
};

struct WakePassReport {
  MaintenanceDuration idle_delay{0};  // delay of the idle wake, if one is requested
  std::uint64_t tasks_run = 0;        // tasks run to completion
  std::uint64_t queued_tasks = 0;     // work still waiting when the pass ended
  bool progressed = false;            // the pass changed something
  bool idle_wake_requested = false;

  friend bool operator==(const WakePassReport&, const WakePassReport&) = default;
};

// A runtime's wake pass with what it runs on: the runtime itself and its
// stop flag, captured by the pass function. Wake jobs hold it shared; the
// idle wake holds it weakly, so a pending idle wake never keeps a runtime
// alive.
class MaintenanceWakeCallback {
 public:
  using Pass = std::function<WakePassReport(const WakeLimits&, WakeReason)>;
  explicit MaintenanceWakeCallback(Pass pass) : pass_(std::move(pass)) {}
  WakePassReport call(const WakeLimits& limits, WakeReason reason) const { return pass_(limits, reason); }

 private:
  Pass pass_;
};

}  // namespace velmor::storage
