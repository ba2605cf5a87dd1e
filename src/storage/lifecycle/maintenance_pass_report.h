#pragma once
// The result of one maintenance pass, as the task runners produce it and the
// runtime's maintenance entry turns it into its report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/errors/lifecycle_error.h"
#include "storage/errors/static_text.h"

namespace velmor::storage {

enum class MaintenanceOutcome : std::uint8_t {
  Reclaimed = 0,
  Nothing = 1,
  Deferred = 2,
  Failed = 3,
  Canceled = 4,
};

// Status fields a pass reports and the maintenance report copies unchanged.
struct PassFlags {
  std::uint16_t word = 0;
  std::optional<std::uint8_t> first;
  std::optional<std::uint8_t> second;

  friend bool operator==(const PassFlags&, const PassFlags&) = default;
};

struct MaintenancePassReport {
  MaintenanceOutcome outcome = MaintenanceOutcome::Nothing;
  // Why less or nothing was done (a static text of the system).
  std::optional<StaticText> deferral;
  std::uint64_t objects_affected = 0;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t state_changes = 0;
  std::vector<std::string> objects;
  std::optional<LifecycleError> error;
  PassFlags pass_flags;
  std::optional<StaticText> failure_message;
  std::uint64_t task_id = 0;
};

MaintenancePassReport pass_report(MaintenanceOutcome outcome, std::optional<StaticText> deferral = std::nullopt);
// A failed pass carrying its error.
MaintenancePassReport failed_pass_report(LifecycleError error);

}  // namespace velmor::storage
