/*
 * Carries out and reports the permanent delete of one branch's quarantined copies.
 * check_purge_request turns a task and the recorded health into a proof, purge_quarantine acts on
 * that proof, and purge_outcome_report folds the result into a maintenance pass. The delete path
 * resolves the names first, then deletes the copies, then publishes the inventory again with just
 * the entries whose copies could not be removed. A stop halfway therefore leaves entries without
 * copies, which a later purge counts as already absent and drops. Nothing is kept between calls;
 * the inventory token ties a proof to its purge.
 */
#include "storage/keys/byte_order.h"
#include "core/saturating.h"
#include "storage/reclaim/quarantine_purge.h"

#include "storage/errors/lifecycle_conversions.h"

namespace velmor::storage {
namespace {

using Q = QuarantineError;
using L = LifecycleError;

// The fault names no branch, so a purge's own trouble does not by itself make purge_proof_state
// block the next purge of that branch.
RecoveryHealth purge_observation(StaticText reason) {
  return reclaim_fault_observation(reason, std::nullopt, kQuarantineDebtFaultKind);
}

QuarantinePurgeResult deferred(const BranchId& branch, PurgeState state, std::optional<RecoveryHealth> observed) {
  QuarantinePurgeResult r;
  r.branch_id = branch;
  r.state = state;
  r.observed_health = std::move(observed);
  return r;
}

QuarantinePurgeResult failed_purge_result(const BranchId& branch, Q error) {
  QuarantinePurgeResult r;
  r.branch_id = branch;
  r.state = PurgeState::PurgeFailed;
  r.error = quarantine_error_to_lifecycle(std::move(error));
  r.observed_health = purge_observation("quarantine purge failed");
  return r;
}

}  // namespace

PurgeProofState purge_proof_state(const RecoveryHealth& health, const BranchId& branch) {
  switch (health.kind) {
    case RecoveryHealth::Kind::Healthy: return PurgeProofState::Fresh;
    case RecoveryHealth::Kind::Degraded: {
      // reclaim_fault_observation writes a branch's to_string text into detail and sets flag to 1,
      // so the same text form is compared here. At level 2, a fault naming some other branch
      // leaves this one fresh.
      const std::string subject = branch.to_string();
      for (const auto& f : health.faults) {
        if (f.flag != 0 && f.detail == subject) return PurgeProofState::RecoveryBlocked;
      }
      return health.level == 2 ? PurgeProofState::Fresh : PurgeProofState::RecoveryBlocked;
    }
    case RecoveryHealth::Kind::Failed: return PurgeProofState::RecoveryBlocked;
  }
  // Reached with a kind that no case names; blocking is the answer that deletes nothing.
  return PurgeProofState::RecoveryBlocked;
}

std::expected<PurgeProof, LifecycleError> check_purge_request(const MaintenanceTaskRequest& request,
                                                              const RecoveryHealth& recovery_health,
                                                              const BranchId& default_branch,
                                                              const InventoryToken& inventory_token) {
  if (request.kind != MaintenanceTaskKind::Purge) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"purge request requires purge task"}});
  }
  BranchId target;
  if (request.scope.tag == MaintenanceScope::Tag::Quarantine) {
    target = default_branch;
  } else if (request.scope.tag == MaintenanceScope::Tag::Branch) {
    target = request.scope.branch;
  } else {
    return std::unexpected(L{L::MaintenanceTaskFailed{"purge task scope is invalid"}});
  }
  // The state is worked out for the target, not for the database as a whole. The health is carried
  // along because a RecoveryBlocked proof hands it back as the observation of the deferred purge.
  return PurgeProof{target, recovery_health, purge_proof_state(recovery_health, target), inventory_token};
}

std::expected<QuarantinePurgeResult, LifecycleError> purge_quarantine(ObjectBackend& backend, const BranchId& branch_id,
                                                                      const DatabaseId& database_id,
                                                                      std::string_view codec_id,
                                                                      const PurgeProof& proof) {
  if (database_id == DatabaseId{}) return std::unexpected(L{L::InvalidConfig{"database_id", "must not be zero"}});
  // The token comparison further down dereferences the token, so a fresh proof has to carry one.
  // Other proof states return before that point and may lack it.
  if (proof.state == PurgeProofState::Fresh && !proof.inventory_token) {
    return std::unexpected(
        L{L::InvalidConfig{"inventory_token", "fresh purge proof requires an inventory token"}});
  }
  // All deferrals on the proof's state return before the backend is touched.
  switch (proof.state) {
    case PurgeProofState::Stale:
      return deferred(branch_id, PurgeState::DeferredStaleProof, purge_observation("purge proof is not safe"));
    case PurgeProofState::ProofIncomplete:
      return deferred(branch_id, PurgeState::DeferredProofIncomplete, purge_observation("purge proof is not safe"));
    case PurgeProofState::RecoveryBlocked:
      return deferred(branch_id, PurgeState::DeferredRecoveryHealth, proof.recovery_health);
    case PurgeProofState::Fresh: break;
  }
  auto loaded = load_quarantine_inventory(backend, branch_id, database_id, codec_id);
  if (!loaded) return failed_purge_result(branch_id, std::move(loaded.error()));
  // The token is a digest of the inventory's bytes, so one entry added by a move since the proof
  // is enough to differ. This is ordinary concurrency rather than a fault, hence the deferral
  // without a health observation.
  if (loaded->inventory_token != *proof.inventory_token) {
    return deferred(branch_id, PurgeState::DeferredInventoryAdvanced, std::nullopt);
  }
  QuarantinePurgeResult r;
  r.branch_id = branch_id;
  // Leaves before the capability check, so a backend that cannot delete still reports
  // NothingToPurge for an empty quarantine.
  if (loaded->inventory.entries.empty()) {
    r.state = PurgeState::NothingToPurge;
    r.inventory_object = loaded->object;
    return r;
  }
  const CapabilityMask caps = backend.capabilities();
  // Publishing is checked along with deleting, and before the first delete, because removed copies
  // must afterwards be taken out of the inventory.
  for (BackendCapability c :
       {BackendCapability::DeleteObject, BackendCapability::DurablePublish, BackendCapability::DurableSync}) {
    if (!has_capability(caps, c)) return failed_purge_result(branch_id, Q{Q::UnsupportedCapability{c}});
  }
  std::optional<DeleteError> first_failure;
  std::vector<ObjectName> names;
  names.reserve(loaded->inventory.entries.size());
  // A name that cannot be built ends the purge here, while every copy is still in place. names[i]
  // stays paired with entries[i], and the loop over the answers relies on that.
  for (const auto& entry : loaded->inventory.entries) {
    auto name = quarantine_object_name_for_branch(branch_id, entry.object_id);
    if (!name) return failed_purge_result(branch_id, std::move(name.error()));
    names.push_back(std::move(*name));
  }
  // Deleted together: a backend may sync their directory once for all.
  auto deleted = backend.delete_objects(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& entry = loaded->inventory.entries[i];
    const ObjectName& name = names[i];
    ObjectCleanup cleanup = durable_cleanup_of(name, std::move(deleted[i]));
    if (cleanup.deleted || cleanup.already_absent) {
      (cleanup.deleted ? r.removed_objects : r.absent_objects).push_back(name.text());
      // A copy that was already gone counts its bytes too: its entry leaves the inventory in this
      // pass. With entries of 100, 50 and 30 bytes, one removed, one absent and one failed, the
      // total is 150 and the 30-byte entry is kept.
      r.bytes_reclaimed = saturating_add(r.bytes_reclaimed, entry.byte_count);
    } else {
      r.failed_objects.push_back(name.text());
      r.kept_entries.push_back(entry);
      if (!first_failure) first_failure = std::move(cleanup.error);
    }
  }
  // Rebuilt from the failed entries alone; with no failures this publishes an empty inventory in
  // place of the old one.
  auto inventory = new_sorted_quarantine_inventory(database_id, branch_id, std::string(codec_id), r.kept_entries);
  if (!inventory) return failed_purge_result(branch_id, Q{Q::InvalidRequest{"inventory"}});
  std::optional<Q> rewrite_failure;
  if (auto published = publish_quarantine_inventory(backend, *inventory); !published) {
    // A failed publication is held back so that the result can still tell which copies went. Other
    // errors end as PurgeFailed.
    if (!published.error().is<Q::Publish>()) return failed_purge_result(branch_id, std::move(published.error()));
    rewrite_failure = std::move(published.error());
  }
  r.inventory_object = loaded->object;
  if (r.failed_objects.empty() && !rewrite_failure) {
    r.state = PurgeState::Purged;
    return r;
  }
  r.state = PurgeState::HealthDebt;
  r.observed_health = purge_observation("quarantine purge has health debt");
  // When both the rewrite and some deletes failed, the rewrite's error is the one reported; the
  // failed deletes still show in failed_objects. In the else branch first_failure is set, because
  // each failed object came with an error from durable_cleanup_of.
  if (rewrite_failure) {
    r.error = L{L::QuarantinePublicationFailed{"quarantine purge inventory rewrite failed",
                                               share_error(std::move(*rewrite_failure))}};
  } else {
    r.error = lifecycle_lower_layer(LowerLayerKind::Backend, "quarantine purge delete failed", std::move(*first_failure));
  }
  return r;
}

// Starts from what was reclaimed, then lets the state override it: PurgeFailed and the deferrals
// replace the outcome, while HealthDebt adds only a text. A purge that removed two copies and
// failed on one is thus Reclaimed with a deferral text and no deferral reason.
MaintenancePassReport purge_outcome_report(const QuarantinePurgeResult& result) {
  MaintenancePassReport report;
  struct Deferral {
    PurgeState state;
    StaticText note;
    DeferralReason reason;
  };
  static constexpr Deferral kDeferrals[] = {
      {PurgeState::DeferredProofIncomplete, "purge proof is incomplete", DeferralReason::IncompleteProof},
      {PurgeState::DeferredRecoveryHealth, "recovery health blocks purge", DeferralReason::RecoveryHealth},
      {PurgeState::DeferredStaleProof, "purge proof is stale", DeferralReason::StaleProof},
      {PurgeState::DeferredInventoryAdvanced, "quarantine inventory advanced past the purge proof",
       DeferralReason::InventoryAdvanced},
  };
  report.outcome = result.bytes_reclaimed > 0 || !result.removed_objects.empty() || !result.absent_objects.empty()
                       ? MaintenanceOutcome::Reclaimed
                       : MaintenanceOutcome::Nothing;
  if (result.state == PurgeState::HealthDebt) report.deferral = StaticText("quarantine purge has health debt");
  if (result.state == PurgeState::PurgeFailed) {
    report.outcome = MaintenanceOutcome::Failed;
    report.failure_message = StaticText("quarantine inventory rewrite failed");
  }
  // The table holds each deferred state once, so at most one row applies.
  for (const Deferral& d : kDeferrals) {
    if (d.state != result.state) continue;
    report.outcome = MaintenanceOutcome::Deferred;
    report.deferral = d.note;
    report.deferral_reason = d.reason;
  }
  if (result.inventory_object) report.objects.push_back(result.inventory_object->text());
  for (const auto* list : {&result.removed_objects, &result.absent_objects, &result.failed_objects}) {
    report.objects.insert(report.objects.end(), list->begin(), list->end());
  }
  // Counts the inventory object as well: two removed and one failed copy give 4 objects affected
  // but 2 state changes.
  report.objects_affected = report.objects.size();
  report.bytes_reclaimed = result.bytes_reclaimed;
  report.state_changes = result.removed_objects.size() + result.absent_objects.size();
  report.error = result.error;
  report.observed_health = result.observed_health;
  report.pass_counters[2] = 1;
  // Relies on the numeric order of PurgeState: values from 3 up are the deferrals and PurgeFailed,
  // those below are purges that ran through. A new state must be numbered with this in mind.
  report.pass_counters[3] = result.state >= PurgeState::DeferredProofIncomplete ? 1 : 0;
  report.kind = MaintenanceTaskKind::Purge;
  return report;
}

}  // namespace velmor::storage
