#include "engine/control/control_plane.h"

#include <algorithm>

namespace velmor::engine {

void ControlPlane::latch_failure(std::string_view cause_code) {
  std::string message = "engine control plane is unavailable after branch operation catalog update failed: ";
  message.append(cause_code);
  failure_ = EngineError::new_error("unavailable.engine.control_plane", std::move(message));
}

const BranchRecord* ControlPlane::find_record(std::string_view name) const {
  auto it = catalog_.find(name);
  return it == catalog_.end() ? nullptr : &it->second;
}

const BranchRecord* ControlPlane::find_active(std::string_view name) const {
  const BranchRecord* record = find_record(name);
  return record != nullptr && record->is_active() ? record : nullptr;
}

std::expected<BranchRecord, EngineError> ControlPlane::require_active(std::string_view name) const {
  if (const BranchRecord* record = find_active(name)) return *record;
  return std::unexpected(branch_not_found_error(name));
}

std::uint64_t ControlPlane::active_branch_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(catalog_.begin(), catalog_.end(), [](const auto& entry) { return entry.second.is_active(); }));
}

void ControlPlane::store_record(BranchRecord record) {
  std::string name = record.name;
  catalog_.insert_or_assign(std::move(name), std::move(record));
}

EngineError branch_not_found_error(std::string_view name) {
  std::string message = "branch `";
  message.append(name);
  message.append("` does not exist");
  return EngineError::new_error("not_found.engine.branch", std::move(message));
}

}  // namespace velmor::engine
