/*
 * Keeps the branch catalog in memory with two things derived from it, the map from storage
 * identity to name and the count of active records. The constructor derives both from the loaded
 * catalog, and store_record updates them with each record it stores. The name lookups build on
 * find_record. Only lend_active_unless_latched consults the latch; the others still answer from
 * the catalog after a failure.
 */
#include "engine/control/control_plane.h"

#include "engine/codec/branch_catalog_codec.h"

namespace velmor::engine {

ControlPlane::ControlPlane(std::string default_branch, BranchCatalog catalog)
    : default_branch_(std::move(default_branch)),
      catalog_(std::move(catalog)),
      branch_index_capacity_(kMaxBranchNameListEntries) {
  // Walks the member, since the parameter has already been moved from. emplace keeps an existing
  // entry, so if "a" and "b" hold the same identity, "a" stays.
  for (const auto& [name, record] : catalog_) {
    storage_identities_.emplace(record.storage_branch_id, name);
    if (record.is_active()) ++active_count_;
  }
}

void ControlPlane::latch_failure(std::string_view cause_code) {
  std::string message = "engine control plane is unavailable after branch operation catalog update failed: ";
  message.append(cause_code);
  failure_ = EngineError::new_error("unavailable.engine.control_plane", std::move(message));
  // Counts as a change, so that a caller keeping a record by its revision looks again and can meet
  // the latch.
  ++revision_;
}

const BranchRecord* ControlPlane::find_record(std::string_view name) const {
  auto it = catalog_.find(name);
  return it == catalog_.end() ? nullptr : &it->second;
}

const BranchRecord* ControlPlane::find_active(std::string_view name) const {
  const BranchRecord* record = find_record(name);
  return record != nullptr && record->is_active() ? record : nullptr;
}

std::expected<const BranchRecord*, EngineError> ControlPlane::lend_active(std::string_view name) const {
  if (const BranchRecord* record = find_active(name)) return record;
  return std::unexpected(branch_not_found_error(name));
}

std::expected<BranchRecord, EngineError> ControlPlane::require_active(std::string_view name) const {
  auto record = lend_active(name);
  if (!record) return std::unexpected(std::move(record.error()));
  return **record;
}

std::expected<const BranchRecord*, EngineError> ControlPlane::lend_active_unless_latched(std::string_view name) const {
  if (failure_) return std::unexpected(*failure_);
  return lend_active(name);
}

const std::string* ControlPlane::name_of_storage_identity(const BranchId& storage_branch_id) const {
  auto it = storage_identities_.find(storage_branch_id);
  return it == storage_identities_.end() ? nullptr : &it->second;
}

void ControlPlane::store_record(BranchRecord record) {
  // The old record leaves the count before the new one enters it: with 3 active, replacing an
  // active record by a deleted one gives 2, by an active one 3.
  if (const BranchRecord* previous = find_record(record.name); previous != nullptr && previous->is_active()) {
    --active_count_;
  }
  if (record.is_active()) ++active_count_;
  // The first name to take an identity keeps it: names compare in catalog
  // order only when the catalog is loaded, and afterwards the uniqueness
  // check lets no second name take a used identity.
  storage_identities_.emplace(record.storage_branch_id, record.name);
  // Copied, not moved, because the stored record must keep its own name.
  std::string name = record.name;
  catalog_.insert_or_assign(std::move(name), std::move(record));
  ++revision_;
}

EngineError branch_not_found_error(std::string_view name) {
  std::string message = "branch `";
  message.append(name);
  message.append("` does not exist");
  return EngineError::new_error("not_found.engine.branch", std::move(message));
}

}  // namespace velmor::engine
