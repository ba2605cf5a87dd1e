#pragma once
// Reconciliation: compares what the quarantine family holds with the
// inventories (every entry has its copy, every copy is listed, every name
// has the quarantine shape). It only reads and reports; its observation is
// applied to the recorded recovery health by the caller.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/reclaim/quarantine_store.h"

namespace velmor::storage {

enum class QuarantineBranchVerdict : std::uint8_t {
  Empty = 0,
  Consistent = 1,
  InventoryUnusable = 2,
  UnlistedCopies = 3,
  MissingCopies = 4,
  MalformedNames = 5,
  BackendUnavailable = 6,
};

struct QuarantineReconciliation {
  std::optional<LifecycleError> error;
  std::optional<RecoveryHealth> observed_health;
  std::uint64_t branches_checked = 0;
  std::uint64_t unattributed_names = 0;
  std::uint64_t inventories_present = 0;
  std::uint64_t matched_entries = 0;
  std::uint64_t entries_without_copy = 0;
  std::uint64_t copies_without_entry = 0;
  std::uint64_t malformed_name_count = 0;
  QuarantineBranchVerdict worst = QuarantineBranchVerdict::Empty;
};

// One branch, or every branch that has quarantine objects (`branch` empty).
// InvalidConfig ("database_id", "must not be zero") for a zero database id.
std::expected<QuarantineReconciliation, LifecycleError> reconcile_quarantine_inventory(
    const ObjectBackend& backend, std::optional<BranchId> branch, const DatabaseId& database_id,
    std::string_view codec_id);

// Completed without observation; completed with "quarantine reconciliation
// reported health debt" for a mismatch; failed with "quarantine
// reconciliation backend unavailable" when the backend could not be read.
MaintenancePassReport quarantine_reconcile_report(const QuarantineReconciliation& reconciliation);

}  // namespace velmor::storage
