// The retention proof, the retention plans and their reports, and snapshot
// pruning under a proof over an object backend.

#include <algorithm>

#include "core/saturating.h"
#include "storage/names/object_layout.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/format/snapshot_container.h"
#include "storage/format/timeline_segment.h"
#include "storage/keys/byte_order.h"
#include "storage/checkpoint/retention.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using Tag = ReclaimScope::Tag;

constexpr std::uint8_t kFailureKindStorage = 9;
constexpr StaticText kIncompleteProof{"retention proof is incomplete"};

// The health shown when a plan or pruning pass lacks a fact. It is built afresh and does not carry
// over the faults of the proof's own recovery health.
RecoveryHealth incomplete_proof_health() {
  RecoveryHealth health;
  health.kind = RecoveryHealth::Kind::Degraded;
  health.level = 2;
  health.faults.push_back(RecoveryFault{kIncompleteProof, {}, 0, kFailureKindStorage});
  return health;
}

// Healthy passes; failed and degraded level 0 never; level 2 with the
// tolerance; other degraded levels with the tolerance and only for the
// scopes whose objects are not snapshots.
bool health_allows(const RecoveryHealth& health, const RetentionRequest& options) {
  switch (health.kind) {
    case RecoveryHealth::Kind::Healthy: return true;
    case RecoveryHealth::Kind::Failed: return false;
    case RecoveryHealth::Kind::Degraded:
      if (health.level == 0) return false;
      if (!options.tolerate_degraded) return false;
      if (health.level == 2) return true;
      // Global is left out because it covers snapshots too: at degraded level 1 with the
      // tolerance, a WAL request passes while a global one is blocked.
      return options.scope.tag == Tag::TableObjects || options.scope.tag == Tag::WalObjects ||
             options.scope.tag == Tag::QuarantineObjects;
  }
  // Reached only if the kind holds a value outside its enumerators; such health blocks.
  return false;
}

// Sets the outcome and its explanation together and leaves counts, object names and observed
// health as they were, so a report can be filled first and deferred afterwards.
void defer(MaintenancePassReport& report, StaticText message, std::optional<DeferralReason> reason) {
  report.outcome = MaintenanceOutcome::Deferred;
  report.deferral = message;
  report.deferral_reason = reason;
  report.note_kind = kNoteDeferral;
}

// Either number is enough. Deleting an object that was already gone records one state change and 0
// bytes, and the pass still counts as Reclaimed.
MaintenanceOutcome completed(std::uint64_t bytes, std::uint64_t state_changes) {
  return bytes != 0 || state_changes != 0 ? MaintenanceOutcome::Reclaimed : MaintenanceOutcome::Nothing;
}

// Puts one common message over the failures of the pruning steps and keeps the original error as
// its source.
std::unexpected<LifecycleError> pruning_failed(LifecycleError source) {
  return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "snapshot pruning failed", std::move(source)));
}

}  // namespace

// Every byte above 1 selects AllButLive, the mode that deletes most when a live snapshot is known;
// 2 and 255 act alike.
SnapshotPruneMode snapshot_prune_mode(std::uint8_t byte) {
  if (byte == 0) return SnapshotPruneMode::KeepNewest;
  if (byte == 1) return SnapshotPruneMode::OlderThanLive;
  return SnapshotPruneMode::AllButLive;
}

// --- the proof -------------------------------------------------------------------

RetentionProof missing_retention_fact(const RetentionRequest& options, std::optional<std::uint64_t> snapshot_id,
                                      std::optional<std::uint64_t> snapshot_watermark,
                                      std::optional<std::uint64_t> flushed_through_commit_id,
                                      const RecoveryHealth& health) {
  // Builds the complete proof, not just the name of the gap. The manifest facts are copied in
  // before any check, so a blocked or incomplete proof still shows what was known.
  RetentionProof proof;
  proof.snapshot_id = snapshot_id;
  proof.snapshot_watermark = snapshot_watermark;
  proof.flushed_through_commit_id = flushed_through_commit_id;
  proof.recovery_health = health;
  // Health comes before the scope's facts: with blocking health the proof is HealthBlocked even if
  // the manifest's snapshot facts are all present.
  if (!health_allows(health, options)) {
    proof.state = RetentionProofState::HealthBlocked;
    proof.missing_fact = "recovery_health";
    return proof;
  }
  switch (options.scope.tag) {
    case Tag::Global:
    case Tag::SnapshotObjects:
      // Both values are needed; an id without its watermark leaves the proof short of Complete.
      if (snapshot_id && snapshot_watermark) {
        proof.state = RetentionProofState::Complete;
      } else {
        proof.missing_fact = "manifest_snapshot";
      }
      break;
    // These facts are never known to this builder: their passes prove them
    // on their own.
    case Tag::TableObjects: proof.missing_fact = "table_reachability"; break;
    // Like the table and quarantine scopes, this one never becomes Complete here, whatever the
    // manifest holds.
    case Tag::WalObjects: proof.missing_fact = "wal_retention_proof"; break;
    case Tag::QuarantineObjects: proof.missing_fact = "quarantine_inventory"; break;
  }
  return proof;
}

RetentionProof validate_retention_proof(const RetentionRequest& options, const ManifestDurability& durability,
                                        const RecoveryHealth& health) {
  // A proven or absent manifest goes through the common builder, which also judges health. Proven
  // requires that the manifest is set, as it is dereferenced without a check.
  switch (durability.kind) {
    case ManifestDurability::Kind::Proven: {
      const DatabaseManifest& m = *durability.manifest;
      return missing_retention_fact(options, m.snapshot_id, m.snapshot_watermark, m.flushed_through_commit_id, health);
    }
    case ManifestDurability::Kind::Absent:
      // An absent manifest is a known state, unlike an unproven one. For a global or snapshot
      // scope with allowed health it yields the missing fact manifest_snapshot, which
      // prune_snapshots_with_proof looks for before it cleans segments without a live snapshot.
      return missing_retention_fact(options, std::nullopt, std::nullopt, std::nullopt, health);
    case ManifestDurability::Kind::Unproven: break;
  }
  // The manifest's values are left out because they cannot be relied on yet. Health is recorded
  // but not judged, so even failed recovery gives Incomplete here rather than HealthBlocked.
  RetentionProof proof;
  proof.recovery_health = health;
  proof.missing_fact = "manifest_durability";
  proof.state = RetentionProofState::Incomplete;
  return proof;
}

// --- plans -------------------------------------------------------------------------

std::vector<RetentionTarget> snapshot_retention_targets(const RetentionProof& proof,
                                                        const std::vector<SnapshotObjectEntry>& snapshots,
                                                        std::uint64_t keep, std::uint8_t mode_byte) {
  std::vector<RetentionTarget> targets;
  // Without a complete proof there are no targets at all, not even Keep verdicts, so nothing can
  // be deleted on the strength of this list.
  if (proof.state != RetentionProofState::Complete) return targets;
  // Works on a sorted copy because the keep count goes by position, and callers may pass the
  // entries in any order.
  std::vector<SnapshotObjectEntry> sorted = snapshots;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.snapshot_id < b.snapshot_id; });
  // A keep count of 0 is raised to 1, so the newest snapshot survives KeepNewest. The comparison
  // below also prevents the unsigned subtraction from wrapping when fewer snapshots exist than are
  // to be kept.
  const std::uint64_t kept = std::max<std::uint64_t>(1, keep);
  const std::uint64_t deletable = sorted.size() > kept ? sorted.size() - kept : 0;
  const SnapshotPruneMode mode = snapshot_prune_mode(mode_byte);
  const std::optional<std::uint64_t> live = proof.snapshot_id;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::uint64_t id = sorted[i].snapshot_id;
    RetentionTarget t{RetentionTargetClass::SnapshotObject, sorted[i].name.text(), RetentionVerdict::Keep,
                      RetentionReason::WithinKeepCount};
    // The live snapshot is tested first and so survives every mode. With ids 3, 5, 7, 9, keep 2
    // and live 3, KeepNewest has two deletable positions, 3 and 5; 3 is spared as live, only 5
    // goes, and three snapshots remain.
    if (live && id == *live) {
      t.reason = RetentionReason::LiveSnapshot;
    } else if (mode == SnapshotPruneMode::KeepNewest) {
      if (i < deletable) {
        t.verdict = RetentionVerdict::Delete;
        t.reason = RetentionReason::BeyondKeepCount;
      }
    } else if (!live) {
      t.reason = RetentionReason::NoLiveSnapshotKnown;
    } else if (mode == SnapshotPruneMode::OlderThanLive) {
      // With live 7, ids 3 and 5 are deleted while 9 stays as NewerThanLive.
      t.verdict = id < *live ? RetentionVerdict::Delete : RetentionVerdict::Keep;
      t.reason = id < *live ? RetentionReason::OlderThanLive : RetentionReason::NewerThanLive;
    } else {
      t.verdict = RetentionVerdict::Delete;
      t.reason = RetentionReason::NotLive;
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

RetentionPlan plan_retention(const RetentionProof& proof, std::vector<RetentionTarget> targets, std::uint64_t bytes) {
  // Gives the plan a fixed order, by class, then name, then verdict. Within a class, targets
  // without a name come first; the name test must handle a missing name on either side to remain a
  // strict ordering, which the sort requires.
  std::stable_sort(targets.begin(), targets.end(), [](const RetentionTarget& a, const RetentionTarget& b) {
    if (a.target_class != b.target_class) return a.target_class < b.target_class;
    if (a.name != b.name) return !a.name || (b.name && *a.name < *b.name);
    return a.verdict < b.verdict;
  });
  RetentionPlan plan;
  plan.proof = proof;
  plan.bytes = bytes;
  // Counted before the move below, which empties the local vector.
  for (const RetentionTarget& t : targets) {
    switch (t.verdict) {
      case RetentionVerdict::Keep: plan.keep_count += 1; break;
      case RetentionVerdict::Delete: plan.delete_count += 1; break;
      case RetentionVerdict::Delegate: plan.delegate_count += 1; break;
    }
  }
  plan.targets = std::move(targets);
  // The plan's state follows the proof's. Targets and counts are filled in for every state, so a
  // reader must check the state before acting on them.
  switch (proof.state) {
    case RetentionProofState::Complete: plan.state = RetentionPlanState::Planned; break;
    case RetentionProofState::Incomplete:
      plan.state = RetentionPlanState::Incomplete;
      plan.health_observation = incomplete_proof_health();
      break;
    case RetentionProofState::HealthBlocked:
      plan.state = RetentionPlanState::HealthBlocked;
      // A blocked plan shows the health that blocked it, while an incomplete one gets the generic
      // incomplete-proof health.
      plan.health_observation = proof.recovery_health;
      break;
  }
  return plan;
}

namespace {
// Stands for the whole WAL family: it has no name and a Delegate verdict, because this planner
// does not judge single WAL objects.
RetentionTarget wal_target() {
  return {RetentionTargetClass::WalObjects, std::nullopt, RetentionVerdict::Delegate, RetentionReason::WalObjects};
}
RetentionTarget quarantine_target() {
  return {RetentionTargetClass::QuarantineObjects, std::nullopt, RetentionVerdict::Delegate,
          RetentionReason::QuarantineObjects};
}
}  // namespace

RetentionPlan plan_retention_for_scope(const RetentionRequest& options, const RetentionProof& proof,
                                       const std::vector<SnapshotObjectEntry>& snapshots) {
  std::vector<RetentionTarget> targets;
  switch (options.scope.tag) {
    case Tag::Global:
      targets = snapshot_retention_targets(proof, snapshots, options.keep_count, options.pruning_mode);
      // The two delegated families are added whatever the proof's state, so an incomplete global
      // plan still lists them although its snapshot targets are empty.
      targets.push_back(wal_target());
      targets.push_back(quarantine_target());
      break;
    case Tag::SnapshotObjects:
      targets = snapshot_retention_targets(proof, snapshots, options.keep_count, options.pruning_mode);
      break;
    // Returns before plan_retention, so an unsupported scope is reported as such for any proof
    // state, with no targets and no health observation.
    case Tag::TableObjects: {
      RetentionPlan plan;
      plan.proof = proof;
      plan.state = RetentionPlanState::UnsupportedScope;
      return plan;
    }
    case Tag::WalObjects: targets.push_back(wal_target()); break;
    case Tag::QuarantineObjects: targets.push_back(quarantine_target()); break;
  }
  // Object sizes are not looked up while planning, so the bytes are 0 and the outcome later rests
  // on the delete count.
  return plan_retention(proof, std::move(targets), 0);
}

RetentionPlan plan_global_retention(const RetentionProof& proof) {
  // Leaves snapshots out, for use beside a pruning pass that reports them itself;
  // retention_run_outcome then finds no names to add from this plan.
  return plan_retention(proof, {wal_target(), quarantine_target()}, 0);
}

// Reports a plan without deleting anything. The object list holds every named target, kept ones
// included, whereas state changes count Delete verdicts only: 5 snapshots with 2 to delete give 5
// objects and 2 changes.
MaintenancePassReport retention_pass_outcome(const RetentionPlan& plan) {
  MaintenancePassReport report;
  for (const RetentionTarget& t : plan.targets) {
    if (t.name) report.objects.push_back(*t.name);
  }
  report.objects_affected = report.objects.size();
  report.bytes_reclaimed = plan.bytes;
  report.state_changes = plan.delete_count;
  report.kind = MaintenanceTaskKind::Retention;
  report.observed_health = plan.health_observation;
  switch (plan.state) {
    case RetentionPlanState::Planned: report.outcome = completed(plan.bytes, plan.delete_count); break;
    case RetentionPlanState::Incomplete:
      defer(report, kIncompleteProof, DeferralReason::IncompleteProof);
      break;
    case RetentionPlanState::UnsupportedScope:
      defer(report, "retention scope not supported by generic path", DeferralReason::UnsupportedScope);
      break;
    case RetentionPlanState::HealthBlocked:
      defer(report, "recovery health blocks retention", DeferralReason::RecoveryHealth);
      break;
  }
  return report;
}

// --- snapshot pruning -------------------------------------------------------------------

std::expected<SnapshotPruningPlan, LifecycleError> snapshot_pruning_plan(const RetentionProof& proof,
                                                                         const RetentionRequest& options) {
  // Id 0 is refused in any proof state, as listings and deletions here treat it as invalid too.
  if (proof.snapshot_id && *proof.snapshot_id == 0) {
    return std::unexpected(L{L::InvalidConfig{"live_snapshot_id", "live snapshot id must be nonzero"}});
  }
  // Proofs from missing_retention_fact meet this for the snapshot scopes; the check covers proofs
  // put together elsewhere. Proofs that are not Complete pass through, and
  // prune_snapshots_with_proof turns them into deferrals.
  if (proof.state == RetentionProofState::Complete && (!proof.snapshot_id || !proof.snapshot_watermark)) {
    return std::unexpected(L{L::RetentionBlocked{"snapshot pruning requires manifest snapshot proof"}});
  }
  return SnapshotPruningPlan{proof, options.keep_count, options.pruning_mode};
}

std::expected<std::vector<SnapshotObjectEntry>, LifecycleError> list_snapshot_objects(const ObjectBackend& backend) {
  if (!has_capability(backend.capabilities(), BackendCapability::ListPrefix)) {
    return std::unexpected(L{L::RetentionBlocked{"backend does not support list_prefix"}});
  }
  auto prefix = family_prefix(ObjectFamily::Snapshots);
  if (!prefix) return std::unexpected(lifecycle_error_from_layout_error(prefix.error()));
  auto names = backend.list_prefix(*prefix);
  if (!names) {
    // A missing family means that no snapshot was written yet, which is an empty listing and no
    // failure.
    if (names.error().kind() == BackendErrorKind::NotFound) return std::vector<SnapshotObjectEntry>{};
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Backend, "snapshot listing failed", names.error()));
  }
  std::vector<SnapshotObjectEntry> out;
  for (const ObjectName& name : *names) {
    auto parsed = parse_snapshot_object_name(name.view());
    // One malformed name or an id of 0 fails the whole listing, so pruning never decides from a
    // list with an unexplained gap.
    if (!parsed || (*parsed && **parsed == 0)) {
      return std::unexpected(L{L::RecoveryCorruption{"invalid snapshot object name in listing", {}}});
    }
    // The parser accepted the name but found no snapshot id in it, so it is passed over.
    if (!*parsed) continue;
    out.push_back(SnapshotObjectEntry{name, **parsed});
  }
  // Orders by the numeric id, so the result does not depend on the order in which the backend
  // lists names.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.snapshot_id < b.snapshot_id; });
  return out;
}

namespace {

// Deletes one object; the outcome goes into `deleted` or `failed`. Only a
// durable removal (or an object already gone) counts as deleted.
void delete_one(ObjectBackend& backend, const ObjectName& name, std::vector<DeletedObject>& deleted,
                std::vector<FailedDeletion>& failed, std::uint64_t& bytes) {
  // The size has to be read before the delete, as the object is gone afterwards. If the metadata
  // cannot be read, the delete still goes ahead and counts 0 bytes.
  std::uint64_t size = 0;
  if (auto meta = backend.object_metadata(name)) size = meta->size_bytes;
  auto removed = backend.delete_object(name);
  if (!removed) {
    // Something else removed the object first. The goal is reached, but this pass freed nothing,
    // hence 0 bytes; the absent case below is treated alike.
    if (removed.error().backend_error().kind() == BackendErrorKind::NotFound) {
      deleted.push_back(DeletedObject{name.text(), 0});
    } else {
      failed.push_back(FailedDeletion{name.text(), removed.error().message()});
    }
    return;
  }
  if (removed->absent) {
    deleted.push_back(DeletedObject{name.text(), 0});
  } else if (removed->durability == PublishDurability::Durable) {
    deleted.push_back(DeletedObject{name.text(), size});
    bytes = saturating_add(bytes, size);
  } else {
    // A removal that is not durable could be undone by a crash, so it is listed as failed and its
    // bytes are not counted.
    failed.push_back(FailedDeletion{name.text(), "durable cleanup requires a durable delete outcome"});
  }
}

}  // namespace

std::expected<SnapshotPruningResult, LifecycleError> delete_superseded_snapshots(
    ObjectBackend& backend, std::optional<std::uint64_t> live_snapshot_id, std::uint8_t mode, std::uint64_t keep) {
  // The id and the delete capability are checked before the listing, so a refused call has changed
  // nothing.
  if (live_snapshot_id && *live_snapshot_id == 0) {
    return std::unexpected(L{L::InvalidConfig{"snapshot_id", "live snapshot id must be nonzero"}});
  }
  if (!has_capability(backend.capabilities(), BackendCapability::DeleteObject)) {
    return std::unexpected(L{L::RetentionBlocked{"backend does not support delete_object"}});
  }
  auto listed = list_snapshot_objects(backend);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // A proof made up for the target function, which reads only the state and the live id; no
  // watermark is needed. Without a live id, KeepNewest still deletes by count, while the other
  // modes retain everything.
  RetentionProof proof;
  proof.state = RetentionProofState::Complete;
  proof.snapshot_id = live_snapshot_id;
  SnapshotPruningResult result;
  for (const RetentionTarget& t : snapshot_retention_targets(proof, *listed, keep, mode)) {
    if (t.verdict != RetentionVerdict::Delete) {
      result.retained_snapshots.push_back(*t.name);
      continue;
    }
    // The text was taken from a listed ObjectName, so it is not parsed again. A failed delete is
    // noted in the result and the loop goes on to the next snapshot.
    delete_one(backend, ObjectName::from_trusted(*t.name), result.deleted_snapshots, result.failed,
               result.bytes_reclaimed);
  }
  return result;
}

std::expected<std::optional<std::vector<TimelineSegmentKey>>, LifecycleError> live_timeline_segment_refs(
    const ObjectBackend& backend, std::optional<std::uint64_t> live_snapshot_id) {
  // None means that no live snapshot is known and differs from an empty list, which says that the
  // live snapshot references no segments. prune_snapshots_with_proof cleans segments only when it
  // is given a list.
  if (!live_snapshot_id || *live_snapshot_id == 0) return std::optional<std::vector<TimelineSegmentKey>>{};
  auto name = snapshot_object_name(*live_snapshot_id);
  if (!name) return std::unexpected(lifecycle_error_from_layout_error(name.error()));
  auto bytes = backend.read_object(*name);
  // A read or decode failure must end in an error. Returning an empty list instead would make
  // every segment look unreferenced and open to deletion.
  if (!bytes) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "snapshot service failed", bytes.error()));
  }
  // Only the segments section is read: the row payload stays in the bytes.
  auto container = decode_checked_snapshot_view(*bytes, *live_snapshot_id);
  if (!container) return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Format, "format failed", container.error()));
  std::vector<TimelineSegmentKey> refs;
  for (const SnapshotSectionView& section : container->sections) {
    // Other sections are skipped undecoded, and references from several segment sections would be
    // gathered together.
    if (section.kind != static_cast<std::uint8_t>(SnapshotSectionKind::TimelineSegments)) continue;
    auto groups = decode_timeline_segments_section(section.payload);
    if (!groups) return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Format, "format failed", groups.error()));
    for (const TimelineSegmentGroup& group : *groups) {
      for (const StoredTimelineSegmentRef& ref : group.refs) refs.emplace_back(ref.sealing_snapshot_id, ref.ordinal);
    }
  }
  // delete_unreferenced_segments searches this list by bisection, so it must be sorted in the
  // key's own order. Duplicates are dropped, as a segment referenced twice is still one object.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return std::optional<std::vector<TimelineSegmentKey>>(std::move(refs));
}

namespace {

// Deletes every timeline segment the live snapshot does not reference;
// with `below` only those a smaller snapshot id sealed.
std::expected<void, LifecycleError> delete_unreferenced_segments(ObjectBackend& backend,
                                                                 const std::vector<TimelineSegmentKey>& live,
                                                                 std::optional<std::uint64_t> below,
                                                                 SnapshotPruningResult& result) {
  // Also reached without a snapshot pass before it (no live snapshot yet):
  // a store that cannot delete is refused here, not object by object.
  if (!has_capability(backend.capabilities(), BackendCapability::DeleteObject)) {
    return std::unexpected(L{L::RetentionBlocked{"backend does not support delete_object"}});
  }
  auto listed = list_timeline_segment_objects(backend);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const ListedTimelineSegment& segment : *listed) {
    // Requires a sorted list; in an unsorted one the search could miss a live segment, which would
    // then be deleted.
    if (std::binary_search(live.begin(), live.end(), TimelineSegmentKey{segment.sealing_snapshot_id, segment.ordinal})) {
      continue;
    }
    // The bound is exclusive: with 7, an unreferenced segment sealed by 5 goes, while those sealed
    // by 7 or 9 stay.
    if (below && segment.sealing_snapshot_id >= *below) continue;
    delete_one(backend, segment.object, result.deleted_segments, result.failed, result.bytes_reclaimed);
  }
  return {};
}

}  // namespace

std::expected<SnapshotPruningResult, LifecycleError> prune_snapshots_with_proof(
    ObjectBackend& backend, const SnapshotPruningPlan& plan,
    const std::optional<std::vector<TimelineSegmentKey>>& live_refs) {
  // The plan's proof decides how far the pass goes. The given references must belong to the live
  // snapshot the proof names and be sorted; neither is checked here.
  const RetentionProof& proof = plan.proof;
  const SnapshotPruneMode mode = snapshot_prune_mode(plan.pruning_mode);
  SnapshotPruningResult result;
  switch (proof.state) {
    // Deferrals are successful results with their own state, not errors, so the caller can report
    // them as a pass.
    case RetentionProofState::HealthBlocked:
      result.state = SnapshotPruningResult::State::DeferredRecoveryHealth;
      result.health_observation = proof.recovery_health;
      return result;
    case RetentionProofState::Incomplete:
      // With no live snapshot at all, an all-but-live pass may still clean
      // segments nothing references; every other incomplete proof defers.
      if (mode == SnapshotPruneMode::AllButLive && !proof.snapshot_watermark &&
          proof.missing_fact == std::optional<std::string_view>("manifest_snapshot")) {
        // A list is required even here. An empty one lets every listed segment go, since no bound
        // is passed, while an absent one defers the pass.
        if (live_refs) {
          if (auto ok = delete_unreferenced_segments(backend, *live_refs, std::nullopt, result); !ok) {
            return pruning_failed(std::move(ok.error()));
          }
          return result;
        }
        result.health_observation = incomplete_proof_health();
      } else {
        result.health_observation = incomplete_proof_health();
      }
      result.state = SnapshotPruningResult::State::DeferredIncompleteProof;
      return result;
    case RetentionProofState::Complete: break;
  }
  // Snapshots go before their segments. An error at this step ends the pass with no segment
  // touched, whereas single failed deletes are only collected in the result.
  auto deleted = delete_superseded_snapshots(backend, proof.snapshot_id, plan.pruning_mode,
                                             std::max<std::uint64_t>(1, plan.keep_count));
  if (!deleted) return pruning_failed(std::move(deleted.error()));
  result = std::move(*deleted);
  // KeepNewest may retain several snapshots, but the references describe just the live one, so
  // segments are left alone in that mode.
  if (mode != SnapshotPruneMode::KeepNewest && proof.snapshot_id && live_refs) {
    std::optional<std::uint64_t> below;
    // OlderThanLive also keeps snapshots newer than the live one, so segments sealed at or above
    // the live id stay. AllButLive sets no bound.
    if (mode == SnapshotPruneMode::OlderThanLive) below = *proof.snapshot_id;
    if (auto ok = delete_unreferenced_segments(backend, *live_refs, below, result); !ok) {
      return pruning_failed(std::move(ok.error()));
    }
  }
  // Adds one fault for each failed delete to a copy of the already degraded health. If recovery
  // was healthy, the failures appear only in the result's failed list.
  if (!result.failed.empty() && proof.recovery_health.kind == RecoveryHealth::Kind::Degraded) {
    RecoveryHealth health = proof.recovery_health;
    for (std::size_t i = 0; i < result.failed.size(); ++i) {
      health.faults.push_back(RecoveryFault{"snapshot pruning delete failure", result.failed[i].name, 0,
                                            kFailureKindStorage});
    }
    result.health_observation = std::move(health);
  }
  return result;
}

namespace {

// Failed deletions are named as well, but retained snapshots are not.
void add_result_names(const SnapshotPruningResult& result, MaintenancePassReport& report) {
  for (const DeletedObject& d : result.deleted_snapshots) report.objects.push_back(d.name);
  for (const DeletedObject& d : result.deleted_segments) report.objects.push_back(d.name);
  for (const FailedDeletion& f : result.failed) report.objects.push_back(f.name);
}

}  // namespace

MaintenancePassReport snapshot_pruning_outcome(const SnapshotPruningResult& result) {
  MaintenancePassReport report;
  add_result_names(result, report);
  // Counts attempts, while state changes count successes: 2 snapshots and 1 segment deleted with 1
  // failure give 4 objects and 3 changes.
  report.objects_affected = report.objects.size();
  report.bytes_reclaimed = result.bytes_reclaimed;
  report.state_changes = result.deleted_snapshots.size() + result.deleted_segments.size();
  report.kind = MaintenanceTaskKind::SnapshotPruning;
  report.observed_health = result.health_observation;
  switch (result.state) {
    case SnapshotPruningResult::State::Pruned:
      report.outcome = completed(report.bytes_reclaimed, report.state_changes);
      // The failure does not alter the outcome: if every delete failed, the pass is Nothing with
      // this message, and if some worked it is Reclaimed with it.
      if (!result.failed.empty()) report.failure_message = StaticText{"snapshot pruning delete failure"};
      break;
    case SnapshotPruningResult::State::DeferredIncompleteProof:
      defer(report, kIncompleteProof, DeferralReason::IncompleteProof);
      break;
    case SnapshotPruningResult::State::DeferredRecoveryHealth:
      defer(report, "recovery health blocks retention", DeferralReason::RecoveryHealth);
      break;
  }
  return report;
}

MaintenancePassReport retention_run_outcome(const SnapshotPruningResult& result, const RetentionPlan& plan) {
  // Starts from the pruning report, then adds the plan's names. The object count must be taken
  // again afterwards to include them.
  MaintenancePassReport report = snapshot_pruning_outcome(result);
  for (const RetentionTarget& t : plan.targets) {
    if (t.name) report.objects.push_back(*t.name);
  }
  report.objects_affected = report.objects.size();
  report.kind = MaintenanceTaskKind::Retention;
  // Health seen by the pruning itself takes precedence; the plan's observation only fills a gap.
  if (!report.observed_health) report.observed_health = plan.health_observation;
  // Either half can defer the whole, even if the pruning half deleted objects; its names, bytes
  // and state changes then remain in the deferred report.
  const bool deferred = result.state != SnapshotPruningResult::State::Pruned ||
                        plan.state != RetentionPlanState::Planned;
  if (deferred) {
    // The combined pass names no single reason.
    defer(report, kIncompleteProof, std::nullopt);
  } else {
    report.outcome = completed(report.bytes_reclaimed, report.state_changes);
    report.deferral.reset();
  }
  return report;
}

MaintenancePassReport attach_outcome_error(MaintenancePassReport report, const std::optional<LifecycleError>& error) {
  // Without an error the report passes through unchanged.
  if (!error) return report;
  return replace_pass_report(std::move(report), *error);
}

}  // namespace velmor::storage
