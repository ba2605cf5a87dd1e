/*
 * Checks the codes, messages and source handling of lifecycle errors. A shared table supplies one
 * value per variant with its expected code, and the first test walks it to verify index, code and
 * message. Lower-layer errors get a separate test because their code depends on the layer they
 * name. The remaining tests cover text that appears or disappears with optional fields, and the
 * shared ownership of a lower error across copies.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/branch_id.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/lifecycle_error.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// One value of every variant, in declaration order, with its code.
std::vector<std::pair<LifecycleError, std::string>> every_variant() {
  const BranchId b = sample_branch();
  // Keep the rows in variant order, since the row number is compared with index(). Codes have
  // three parts: a class, the word lifecycle, and a subject. Among the publication variants, a
  // Failed one is a failed_precondition, while Uncertain and Orphaned ones are ambiguous_commit.
  // Reasons are cut to "r" and sources are null so that the variant alone decides the code.
  // LowerLayer appears just once, with Backend; its other layers are tested separately.
  return {
      {L::InvalidConfig{"f", "r"}, "invalid_argument.lifecycle.config"},
      {L::InvalidLifecycleState{"r"}, "failed_precondition.lifecycle.state"},
      {L::WriterLockHeld{}, "failed_precondition.lifecycle.writer_lock"},
      {L::InvalidOpenPlan{"r"}, "invalid_argument.lifecycle.open_plan"},
      {L::BranchAlreadyExists{b}, "already_exists.lifecycle.branch"},
      {L::BranchNotFound{b}, "not_found.lifecycle.branch"},
      {L::BranchNotWritable{b, "deleting"}, "failed_precondition.lifecycle.branch"},
      {L::BranchHasRecoveryDependentChildren{b}, "failed_precondition.lifecycle.branch_dependent_children"},
      {L::BranchGenerationMismatch{b, 1, 2}, "failed_precondition.lifecycle.branch_generation"},
      {L::BranchGenerationExhausted{b, 9}, "resource_exhausted.lifecycle.branch_generation"},
      {L::BranchHistoryUnavailable{b, "r"}, "failed_precondition.lifecycle.branch_history"},
      {L::InsufficientTimestampHistory{b, "r"}, "failed_precondition.lifecycle.timestamp_history"},
      {L::PinnedViewReleaseBlocked{b, "r"}, "failed_precondition.lifecycle.pinned_view_release"},
      {L::SourceHasUnflushedRows{b}, "failed_precondition.lifecycle.fork_source_unflushed"},
      {L::BranchStateMismatch{b, b}, "failed_precondition.lifecycle.branch_state"},
      {L::CapabilityMismatch{StorageMode::Cache, {}, {}}, "failed_precondition.lifecycle.capability"},
      {L::RecoveryFailed{"r"}, "corruption.lifecycle.recovery"},
      {L::RecoveryCorruption{"r", nullptr}, "corruption.lifecycle.recovery_corruption"},
      {L::MaintenanceFailed{"r"}, "failed_precondition.lifecycle.maintenance"},
      {L::MaintenanceQueueFull{"r"}, "resource_exhausted.lifecycle.maintenance_queue"},
      {L::MaintenanceTaskFailed{"r"}, "failed_precondition.lifecycle.maintenance_task"},
      {L::StoragePressureRejected{b, WriteAdmission::Urgent, PressureReason::FrozenBacklog, false, "r"},
       "failed_precondition.lifecycle.storage_pressure"},
      {L::StorageBudgetExceeded{BudgetPool::BlockCache, 1, 2, 3, 0, 0, std::nullopt, "r"},
       "resource_exhausted.lifecycle.storage_budget"},
      {L::FlushPublicationFailed{"r"}, "failed_precondition.lifecycle.flush_publication"},
      {L::FlushPublicationUncertain{"r", nullptr}, "ambiguous_commit.lifecycle.flush_publication"},
      {L::FlushPublicationOrphaned{std::nullopt, "r", nullptr}, "ambiguous_commit.lifecycle.flush_publication_orphan"},
      {L::RewritePublicationFailed{"r", nullptr}, "failed_precondition.lifecycle.rewrite_publication"},
      {L::RewritePublicationUncertain{{}, "r", nullptr}, "ambiguous_commit.lifecycle.rewrite_publication"},
      {L::RewritePublicationOrphaned{{}, "r", nullptr}, "ambiguous_commit.lifecycle.rewrite_publication_orphan"},
      {L::TableManifestPublicationFailed{"r", nullptr}, "failed_precondition.lifecycle.table_manifest_publication"},
      {L::TableManifestPublicationUncertain{"r", nullptr}, "ambiguous_commit.lifecycle.table_manifest_publication"},
      {L::TableManifestRecoveryMismatch{"r", nullptr}, "corruption.lifecycle.table_manifest"},
      {L::TableManifestBranchInstallFailed{"r", nullptr},
       "failed_precondition.lifecycle.table_manifest_branch_install"},
      {L::TableManifestCheckpointConflict{"r"}, "failed_precondition.lifecycle.table_manifest_checkpoint_conflict"},
      {L::RewriteOutputRacedSweep{name("tables/b/l0000/t")}, "unavailable.lifecycle.rewrite_output_sweep_race"},
      {L::CheckpointPublicationFailed{"r"}, "failed_precondition.lifecycle.checkpoint_publication"},
      {L::CheckpointSnapshotOrphaned{std::nullopt, "r"}, "ambiguous_commit.lifecycle.checkpoint_snapshot"},
      {L::RetentionBlocked{"r"}, "failed_precondition.lifecycle.retention"},
      {L::QuarantineProofBlocked{"r"}, "failed_precondition.lifecycle.quarantine"},
      {L::QuarantineInventoryMismatch{"r", nullptr}, "corruption.lifecycle.quarantine"},
      {L::QuarantinePublicationFailed{"r", nullptr}, "failed_precondition.lifecycle.quarantine_publication"},
      {L::QuarantinePublicationUncertain{"r", nullptr}, "ambiguous_commit.lifecycle.quarantine_publication"},
      {L::PurgeProofBlocked{"r"}, "failed_precondition.lifecycle.purge"},
      {L::QuarantineRepairInconclusive{"r", nullptr}, "failed_precondition.lifecycle.quarantine_repair"},
      {L::WalRetentionProofIncomplete{"r"}, "failed_precondition.lifecycle.wal_retention"},
      {L::CloseFailed{"r"}, "failed_precondition.lifecycle.close"},
      {L::CloseTimeout{ClosePhase::DrainMaintenance, "r"}, "failed_precondition.lifecycle.close_timeout"},
      {L::TimelineRecoveryMismatch{"r"}, "corruption.lifecycle.timeline"},
      {L::WalTailRepairRejected{"r"}, "failed_precondition.lifecycle.wal_tail_repair"},
      {L::RecoveryVisibilityFailed{CommitVersion{5}, "r", nullptr}, "failed_precondition.lifecycle.recovery_visibility"},
      {L::LowerLayer{LowerLayerKind::Backend, "backend failed", nullptr}, "io.lifecycle.backend"},
  };
}

TEST(LifecycleErrorCodes, OneCodePerVariantInDeclarationOrder) {
  const auto cases = every_variant();
  // A variant added without a row makes the counts differ, and the test stops before comparing
  // misaligned rows.
  ASSERT_EQ(cases.size(), L::kVariantCount);
  // A set drops duplicates, so two variants with the same sentence would leave it smaller than the
  // table. As most rows share the reason "r", the fixed words around it must tell the variants
  // apart.
  std::set<std::string> texts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(cases[i].first.code(), cases[i].second);
    const std::string text = cases[i].first.message();
    EXPECT_FALSE(text.empty());
    // Messages carry no closing full stop. The text is streamed so that a failure shows which
    // sentence broke the rule.
    EXPECT_NE(text.back(), '.') << text;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), cases.size());  // every variant reads differently
}

// The layer selects the class as well as the last part of the code: Backend is io, Layout
// internal, Format serialization, and the other four failed_precondition.
TEST(LifecycleErrorCodes, LowerLayerCodeFollowsTheLayer) {
  const std::vector<std::pair<LowerLayerKind, std::string>> layers = {
      {LowerLayerKind::Backend, "io.lifecycle.backend"},
      {LowerLayerKind::Layout, "internal.lifecycle.layout"},
      {LowerLayerKind::Format, "serialization.lifecycle.format"},
      {LowerLayerKind::Service, "failed_precondition.lifecycle.service"},
      {LowerLayerKind::TableRuntime, "failed_precondition.lifecycle.table_runtime"},
      {LowerLayerKind::BranchRuntime, "failed_precondition.lifecycle.branch_runtime"},
      {LowerLayerKind::CommitRuntime, "failed_precondition.lifecycle.commit_runtime"},
  };
  for (const auto& [layer, code] : layers) {
    const LifecycleError e = L::LowerLayer{layer, "step failed", nullptr};
    EXPECT_EQ(e.code(), code);
    // The free function must agree with the member, so callers can use either one.
    EXPECT_EQ(lifecycle_error_code(e), code);
  }
  // The layer name in the sentence is hyphenated, while the code writes commit_runtime with an
  // underscore.
  EXPECT_EQ(LifecycleError(L::LowerLayer{LowerLayerKind::CommitRuntime, "commit runtime failed", nullptr}).message(),
            "lifecycle lower layer commit-runtime failed: commit runtime failed");
}

TEST(LifecycleErrorText, ConditionalParts) {
  const BranchId b = sample_branch();
  // The final true marks the rejection as retryable, which appends the closing parenthesis about
  // maintenance. Severity and pressure reason are spelled as words here, not as enumerator names.
  const LifecycleError pressure = L::StoragePressureRejected{
      b, WriteAdmission::Urgent, PressureReason::FrozenBacklog, true,
      "mutating commit admission requires maintenance progress"};
  EXPECT_EQ(pressure.message(),
            "branch 00112233-4455-6677-8899-aabbccddeeff commit rejected by urgent storage pressure from frozen table "
            "backlog: mutating commit admission requires maintenance progress (retryable after maintenance)");
  const LifecycleError not_retryable = L::StoragePressureRejected{
      b, WriteAdmission::Urgent, PressureReason::FrozenBacklog, false,
      "mutating commit admission requires maintenance progress"};
  // Comparing the end of the string proves that the retry note is gone and nothing takes its
  // place.
  EXPECT_TRUE(not_retryable.message().ends_with("maintenance progress"));

  // The fields run pool, requested, used and limit bytes, then requested count, used count and an
  // optional count limit. The sentence regroups them as bytes/count pairs: 10/1 requested, 90/3
  // used. With no count limit, the last pair shrinks to "95 bytes".
  EXPECT_EQ(LifecycleError(L::StorageBudgetExceeded{BudgetPool::MaintenanceQueue, 10, 90, 95, 1, 3, std::nullopt, "R"})
                .message(),
            "storage budget exceeded for maintenance_queue: requested 10 bytes/1 count, used 90 bytes/3 count, limit "
            "95 bytes: R");
  // The same values with a count limit of 4 change just the limit part, to "95 bytes/4 count".
  EXPECT_EQ(LifecycleError(L::StorageBudgetExceeded{BudgetPool::MaintenanceQueue, 10, 90, 95, 1, 3, 4, "R"}).message(),
            "storage budget exceeded for maintenance_queue: requested 10 bytes/1 count, used 90 bytes/3 count, limit "
            "95 bytes/4 count: R");

  // The empty braces stand for the required capabilities, and an empty set reads as "none" rather
  // than leaving a gap. Missing capabilities are joined by a comma and a space.
  EXPECT_EQ(LifecycleError(L::CapabilityMismatch{StorageMode::DurableLocalStandard, {},
                                                 {BackendCapability::DurablePublish, BackendCapability::DurableSync}})
                .message(),
            "storage capability mismatch for durable-local-standard: required none; missing durable_publish, "
            "durable_sync");
  // Object names are joined by a bare comma, unlike the capability list above.
  EXPECT_EQ(LifecycleError(L::RewritePublicationUncertain{{name("a"), name("b")}, "R", nullptr}).message(),
            "table rewrite publication uncertain at a,b: R");
  // With an empty list the " at ..." part is dropped entirely, so the text does not end up with a
  // dangling "at".
  EXPECT_EQ(LifecycleError(L::RewritePublicationOrphaned{{}, "R", nullptr}).message(),
            "table rewrite publication orphaned: R");
  // An absent optional name has the same effect as an empty list. The snapshot case below shows
  // the form with a name present.
  EXPECT_EQ(LifecycleError(L::FlushPublicationOrphaned{std::nullopt, "R", nullptr}).message(),
            "flush publication orphaned: R");
  EXPECT_EQ(LifecycleError(L::CheckpointSnapshotOrphaned{name("snapshots/0000000000000001"), "R"}).message(),
            "checkpoint snapshot orphaned at snapshots/0000000000000001: R");
  // The close phase keeps its enumerator spelling, in contrast to the layer and pressure names.
  EXPECT_EQ(LifecycleError(L::CloseTimeout{ClosePhase::SyncDurableState, "R"}).message(),
            "close timed out during SyncDurableState: R");
  EXPECT_EQ(LifecycleError(L::WriterLockHeld{}).message(), "the database writer lock is held by another opener");
  // A variant without fields prints as its bare name, with no braces.
  EXPECT_EQ(LifecycleError(L::WriterLockHeld{}).debug_string(), "WriterLockHeld");
  EXPECT_EQ(LifecycleError(L::WriterLockHeld{}).source(), nullptr);
}

TEST(LifecycleErrorSource, CloneSharesTheLowerErrorAndNeverPrintsIt) {
  const SharedError commit = share_error(CommitRuntimeError(CommitRuntimeError::InvalidBatch{"empty"}));
  // An optional holds the first error so that it can be destroyed partway through while the clone
  // lives on.
  std::optional<LifecycleError> original =
      LifecycleError(L::LowerLayer{LowerLayerKind::CommitRuntime, "commit runtime failed", commit});
  const LifecycleError clone = *original;
  // The three owners are commit, the original and the clone. A deep copy would leave the count at
  // 2.
  EXPECT_EQ(commit.use_count(), 3);
  EXPECT_EQ(clone.source(), commit.get());
  original.reset();
  // Resetting the original releases its share, so commit and the clone remain as owners.
  EXPECT_EQ(commit.use_count(), 2);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(clone.source(), nullptr);
  EXPECT_EQ(clone.source()->message(), "commit batch is invalid: empty");
  // The word "empty" occurs in the lower error alone, so its absence shows that message() does not
  // pull in the source text. The debug string below does include it.
  EXPECT_EQ(clone.message().find("empty"), std::string::npos);
  EXPECT_EQ(clone.debug_string(),
            "LowerLayer { layer: CommitRuntime, reason: \"commit runtime failed\", source: Some(InvalidBatch { reason: "
            "\"empty\" }) }");
}

}  // namespace
}  // namespace velmor::storage
