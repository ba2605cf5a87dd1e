#pragma once
// The recovery health in the form the storage footprint and close report
// it: every fault with its reason, branch and reported kind, a state (0
// healthy, 1 degraded, 2 failed) and an impact code (255 when healthy).

#include <cstdint>
#include <string>
#include <vector>

#include "storage/lifecycle/maintenance_facts.h"
#include "storage/lifecycle/recovery_health.h"

namespace velmor::storage {

struct ReportedRecoveryFault {
  std::string reason;
  std::string branch;  // empty: no branch
  std::uint8_t kind = 0;

  friend bool operator==(const ReportedRecoveryFault&, const ReportedRecoveryFault&) = default;
};

struct ReportedRecoveryHealth {
  std::vector<ReportedRecoveryFault> faults;
  std::uint8_t state = 0;
  std::uint8_t impact = 255;

  friend bool operator==(const ReportedRecoveryHealth&, const ReportedRecoveryHealth&) = default;
};

// Each fault's kind as `reported_recovery_fault_kind` gives it. Degraded
// impact by level: 0 -> 0, 1 -> 2, 2 -> 3. Failed impact by the fault's
// kind: 8 -> 2; 9, 12 and 13 -> 1; the others 0.
ReportedRecoveryHealth recovery_health_status(const RecoveryHealth& health);

// The recovery-health epoch of the maintenance inventory and the flush
// watermark's proof: 1 healthy, 2 failed, 1 + the fault count degraded.
std::uint64_t recovery_health_epoch(const RecoveryHealth& health);

}  // namespace velmor::storage
