#pragma once
// The recovery health of a runtime: healthy, degraded with the faults that
// recovery tolerated, or failed with the one fault that stopped it. A cache
// runtime has nothing to recover and is always healthy.
//
// The recorded health only rises for the life of a runtime: maintenance
// passes report what they observed, and an observation replaces the record
// only when it is strictly more severe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/base/static_text.h"

namespace velmor::storage {

// Fault kinds maintenance raises; recovery at open uses the others.
inline constexpr std::uint8_t kMaintenanceFaultKind = 9;
inline constexpr std::uint8_t kQuarantineFaultKind = 10;

struct RecoveryFault {
  StaticText message;
  std::string detail;
  std::uint8_t flag = 0;
  std::uint8_t kind = 0;

  friend bool operator==(const RecoveryFault&, const RecoveryFault&) = default;
};

struct RecoveryHealth {
  enum class Kind : std::uint8_t { Healthy = 0, Degraded = 1, Failed = 2 };
  Kind kind = Kind::Healthy;
  std::uint8_t level = 0;  // Degraded: 0 (most severe) to 2
  std::uint8_t extra = 0;
  std::vector<RecoveryFault> faults;  // Degraded: its faults; Failed: its one fault

  static RecoveryHealth healthy() { return {}; }
  static RecoveryHealth degraded(std::uint8_t level, std::vector<RecoveryFault> faults) {
    return {Kind::Degraded, level, 0, std::move(faults)};
  }
  static RecoveryHealth failed(RecoveryFault fault) { return {Kind::Failed, 0, 0, {std::move(fault)}}; }

  friend bool operator==(const RecoveryHealth&, const RecoveryHealth&) = default;
};

// Healthy 0 < Degraded level 2 (1) < level 1 (2) < level 0 (3) < Failed (4).
inline std::uint8_t recovery_health_severity(const RecoveryHealth& health) {
  switch (health.kind) {
    case RecoveryHealth::Kind::Healthy: return 0;
    case RecoveryHealth::Kind::Degraded: return static_cast<std::uint8_t>(~health.level & 3);
    case RecoveryHealth::Kind::Failed: return 4;
  }
  return 4;
}

// Raises `recorded` to `observation` when the observation is strictly more
// severe; an equal or lower one changes nothing (a degraded record keeps its
// own faults; lists are never merged) and Failed is final.
inline void escalate_recovery_health(RecoveryHealth& recorded, const std::optional<RecoveryHealth>& observation) {
  if (!observation) return;
  if (recovery_health_severity(*observation) <= recovery_health_severity(recorded)) return;
  RecoveryHealth next = *observation;
  if (next.kind == RecoveryHealth::Kind::Healthy) next.faults.clear();
  if (next.kind == RecoveryHealth::Kind::Failed && next.faults.size() > 1) next.faults.resize(1);
  next.faults.shrink_to_fit();
  recorded = std::move(next);
}

// The observation of a failed pass that made none of its own: Degraded
// level 2 with one maintenance fault.
inline RecoveryHealth maintenance_failure_observation() {
  return RecoveryHealth::degraded(2, {RecoveryFault{StaticText("maintenance task failed"), {}, 0, kMaintenanceFaultKind}});
}

}  // namespace velmor::storage
