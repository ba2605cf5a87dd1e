#pragma once
// Purge: deletes for good what one branch's quarantine inventory lists,
// under a proof made just before (the recorded recovery health allows it,
// and the proof's token names the exact inventory it was made for). An
// inventory that changed since the proof defers the purge untouched.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storage/lifecycle/maintenance_pass_report.h"
#include "storage/lifecycle/maintenance_task.h"
#include "storage/reclaim/quarantine_store.h"

namespace velmor::storage {

enum class PurgeProofState : std::uint8_t { Fresh = 0, Stale = 1, ProofIncomplete = 2, RecoveryBlocked = 3 };

struct PurgeProof {
  BranchId branch_id;
  RecoveryHealth recovery_health;
  PurgeProofState state = PurgeProofState::Fresh;
  std::optional<InventoryToken> inventory_token;
};

// Healthy: fresh. Degraded: blocked when a fault names the branch, else
// fresh at level 2 and blocked at levels 0 and 1. Failed: blocked.
PurgeProofState purge_proof_state(const RecoveryHealth& health, const BranchId& branch);

// Kind must be purge ("purge request requires purge task"); scope Quarantine
// targets `default_branch`, Branch its branch, others "purge task scope is invalid".
std::expected<PurgeProof, LifecycleError> check_purge_request(const MaintenanceTaskRequest& request,
                                                              const RecoveryHealth& recovery_health,
                                                              const BranchId& default_branch,
                                                              const InventoryToken& inventory_token);

enum class PurgeState : std::uint8_t {
  Purged = 0,
  NothingToPurge = 1,
  HealthDebt = 2,
  DeferredProofIncomplete = 3,
  DeferredRecoveryHealth = 4,
  DeferredStaleProof = 5,
  DeferredInventoryAdvanced = 6,
  PurgeFailed = 7,
};

struct QuarantinePurgeResult {
  std::optional<LifecycleError> error;
  std::vector<std::string> removed_objects;
  std::vector<std::string> absent_objects;
  std::vector<std::string> failed_objects;
  std::vector<QuarantineInventoryEntry> kept_entries;
  std::optional<ObjectName> inventory_object;
  std::optional<RecoveryHealth> observed_health;
  BranchId branch_id;
  std::uint64_t bytes_reclaimed = 0;
  PurgeState state = PurgeState::NothingToPurge;
};

// InvalidConfig for a zero database id or a fresh proof without a token;
// every other outcome is in the result.
std::expected<QuarantinePurgeResult, LifecycleError> purge_quarantine(ObjectBackend& backend, const BranchId& branch_id,
                                                                      const DatabaseId& database_id,
                                                                      std::string_view codec_id,
                                                                      const PurgeProof& proof);

// The pass report of a purge (outcome, note as its deferral text, objects,
// counts); the observation is applied by the caller.
MaintenancePassReport purge_outcome_report(const QuarantinePurgeResult& result);

}  // namespace velmor::storage
