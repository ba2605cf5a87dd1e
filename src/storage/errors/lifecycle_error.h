/*
 * Defines one closed sum type for the failures of the storage lifecycle, with a small struct per
 * failure holding just the data its text and handling need. Callers tell failures apart by variant
 * or by dotted code, and follow the source handle for the lower cause. A variant's position in the
 * list is significant, because the implementation looks up names, codes and message prefixes by
 * that index. Field names matter as well, since debug output and source access find fields by
 * name.
 */
#pragma once
// LifecycleError: the one error of the storage lifecycle layer (open,
// recovery, close, branch operations, commit admission under pressure and
// budget, flush, checkpoint, rewrite publication, retention, quarantine,
// purge, the maintenance queue). Lower errors are kept as a shared source and
// never printed in the display text. Each variant has a stable dotted code
// "<class>.lifecycle.<detail>"; LowerLayer's follows its layer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/branch_id.h"
#include "storage/names/object_name.h"
#include "storage/errors/backend_error.h"
#include "storage/errors/lifecycle_enums.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/base/variant_error.h"
#include "storage/ids/commit_version.h"

namespace velmor::storage {

// The number beside each struct is its index in Variant. To add a variant, put it in the same
// place in Variant, kNames and kCodes, raise kVariantCount, and give it either a case in prefix_of
// or its own branch in message(). A held lower error must be called source, or source() and
// shared_source() will not find it.
class LifecycleError final : public StorageError {
 public:
  struct InvalidConfig {  // 0
    StaticText field{};
    StaticText reason{};
  };
  struct InvalidLifecycleState {  // 1
    StaticText reason{};
  };
  // Carries no data; the message is a fixed sentence.
  struct WriterLockHeld {};  // 2
  struct InvalidOpenPlan {   // 3
    StaticText reason{};
  };
  struct BranchAlreadyExists {  // 4
    BranchId branch_id{};
  };
  struct BranchNotFound {  // 5
    BranchId branch_id{};
  };
  struct BranchNotWritable {  // 6
    BranchId branch_id{};
    StaticText state{};
  };
  struct BranchHasRecoveryDependentChildren {  // 7
    BranchId branch_id{};
  };
  // Holds generation numbers of one branch, whereas BranchStateMismatch compares two branch ids.
  struct BranchGenerationMismatch {  // 8
    BranchId branch_id{};
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct BranchGenerationExhausted {  // 9
    BranchId branch_id{};
    std::uint64_t generation = 0;
  };
  struct BranchHistoryUnavailable {  // 10
    BranchId branch_id{};
    StaticText reason{};
  };
  struct InsufficientTimestampHistory {  // 11
    BranchId branch_id{};
    StaticText reason{};
  };
  struct PinnedViewReleaseBlocked {  // 12
    BranchId branch_id{};
    StaticText reason{};
  };
  struct SourceHasUnflushedRows {  // 13
    BranchId branch_id{};
  };
  struct BranchStateMismatch {  // 14
    BranchId expected{};
    BranchId actual{};
  };
  // Both lists appear in the message, and an empty one prints as "none".
  struct CapabilityMismatch {  // 15
    StorageMode storage_mode = StorageMode::Cache;
    std::vector<BackendCapability> required{};
    std::vector<BackendCapability> missing{};
  };
  struct RecoveryFailed {  // 16
    StaticText reason{};
  };
  // The source is optional: the handle stays empty when the corruption was found without a lower
  // error to blame.
  struct RecoveryCorruption {  // 17
    StaticText reason{};
    SharedError source{};
  };
  struct MaintenanceFailed {  // 18
    StaticText reason{};
  };
  struct MaintenanceQueueFull {  // 19
    StaticText reason{};
  };
  struct MaintenanceTaskFailed {  // 20
    StaticText reason{};
  };
  struct StoragePressureRejected {  // 21
    BranchId branch_id{};
    // The default None would print as "healthy" in the rejection text, so set a real level when
    // building this error.
    WriteAdmission severity = WriteAdmission::None;
    PressureReason pressure_reason = PressureReason::None;
    bool retryable = false;
    StaticText reason{};
  };
  struct StorageBudgetExceeded {  // 22
    BudgetPool pool = BudgetPool::BlockCache;
    std::uint64_t requested_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t limit_bytes = 0;
    std::uint64_t requested_count = 0;
    std::uint64_t used_count = 0;
    // Empty means the pool has no count limit to report, which differs from a limit of 0.
    std::optional<std::uint64_t> limit_count{};
    StaticText reason{};
  };
  struct FlushPublicationFailed {  // 23
    StaticText reason{};
  };
  // The three flush outcomes differ in code class: Failed is "failed_precondition", while
  // Uncertain and Orphaned are "ambiguous_commit". Callers that branch on the class therefore see
  // the last two alike. The rewrite variants follow the same split.
  struct FlushPublicationUncertain {  // 24
    StaticText reason{};
    SharedError source{};
  };
  struct FlushPublicationOrphaned {  // 25
    std::optional<ObjectName> object{};
    StaticText reason{};
    SharedError source{};
  };
  struct RewritePublicationFailed {  // 26
    StaticText reason{};
    SharedError source{};
  };
  struct RewritePublicationUncertain {  // 27
    std::vector<ObjectName> objects{};
    StaticText reason{};
    SharedError source{};
  };
  struct RewritePublicationOrphaned {  // 28
    std::vector<ObjectName> objects{};
    StaticText reason{};
    SharedError source{};
  };
  struct TableManifestPublicationFailed {  // 29
    StaticText reason{};
    SharedError source{};
  };
  struct TableManifestPublicationUncertain {  // 30
    StaticText reason{};
    SharedError source{};
  };
  struct TableManifestRecoveryMismatch {  // 31
    StaticText reason{};
    SharedError source{};
  };
  struct TableManifestBranchInstallFailed {  // 32
    StaticText reason{};
    SharedError source{};
  };
  struct TableManifestCheckpointConflict {  // 33
    StaticText reason{};
  };
  // The only variant whose code class is "unavailable". It has neither reason nor source, so the
  // object name is the sole detail.
  struct RewriteOutputRacedSweep {  // 34
    ObjectName object;
  };
  struct CheckpointPublicationFailed {  // 35
    StaticText reason{};
  };
  // Unlike the flush and rewrite orphan variants, this one holds no source, so source() returns
  // null for it.
  struct CheckpointSnapshotOrphaned {  // 36
    std::optional<ObjectName> object{};
    StaticText reason{};
  };
  struct RetentionBlocked {  // 37
    StaticText reason{};
  };
  struct QuarantineProofBlocked {  // 38
    StaticText reason{};
  };
  struct QuarantineInventoryMismatch {  // 39
    StaticText reason{};
    SharedError source{};
  };
  struct QuarantinePublicationFailed {  // 40
    StaticText reason{};
    SharedError source{};
  };
  struct QuarantinePublicationUncertain {  // 41
    StaticText reason{};
    SharedError source{};
  };
  struct PurgeProofBlocked {  // 42
    StaticText reason{};
  };
  // Its code class is "failed_precondition", not the "corruption" used for
  // QuarantineInventoryMismatch.
  struct QuarantineRepairInconclusive {  // 43
    StaticText reason{};
    SharedError source{};
  };
  struct WalRetentionProofIncomplete {  // 44
    StaticText reason{};
  };
  struct CloseFailed {  // 45
    StaticText reason{};
  };
  struct CloseTimeout {  // 46
    // The phase in progress when time ran out, printed by its enumerator name.
    ClosePhase phase = ClosePhase::QuiesceCommits;
    StaticText reason{};
  };
  // Holds no source, so a commit error converted to this variant keeps only the reason text.
  struct TimelineRecoveryMismatch {  // 47
    StaticText reason{};
  };
  struct WalTailRepairRejected {  // 48
    StaticText reason{};
  };
  struct RecoveryVisibilityFailed {  // 49
    CommitVersion recovered_visible_version{};
    StaticText reason{};
    SharedError source{};
  };
  // The general wrapper for a lower error without a variant of its own. The layer decides the
  // code, so a wrong layer misreports the error's class as well as its text.
  struct LowerLayer {  // 50
    LowerLayerKind layer = LowerLayerKind::Backend;
    StaticText reason{};
    SharedError source{};
  };

  using Variant = std::variant<
      InvalidConfig, InvalidLifecycleState, WriterLockHeld, InvalidOpenPlan, BranchAlreadyExists, BranchNotFound,
      BranchNotWritable, BranchHasRecoveryDependentChildren, BranchGenerationMismatch, BranchGenerationExhausted,
      BranchHistoryUnavailable, InsufficientTimestampHistory, PinnedViewReleaseBlocked, SourceHasUnflushedRows,
      BranchStateMismatch, CapabilityMismatch, RecoveryFailed, RecoveryCorruption, MaintenanceFailed,
      MaintenanceQueueFull, MaintenanceTaskFailed, StoragePressureRejected, StorageBudgetExceeded,
      FlushPublicationFailed, FlushPublicationUncertain, FlushPublicationOrphaned, RewritePublicationFailed,
      RewritePublicationUncertain, RewritePublicationOrphaned, TableManifestPublicationFailed,
      TableManifestPublicationUncertain, TableManifestRecoveryMismatch, TableManifestBranchInstallFailed,
      TableManifestCheckpointConflict, RewriteOutputRacedSweep, CheckpointPublicationFailed,
      CheckpointSnapshotOrphaned, RetentionBlocked, QuarantineProofBlocked, QuarantineInventoryMismatch,
      QuarantinePublicationFailed, QuarantinePublicationUncertain, PurgeProofBlocked, QuarantineRepairInconclusive,
      WalRetentionProofIncomplete, CloseFailed, CloseTimeout, TimelineRecoveryMismatch, WalTailRepairRejected,
      RecoveryVisibilityFailed, LowerLayer>;
  // Must equal the number of alternatives in Variant: the last index is 50, hence 51. It sizes the
  // name and code tables, which are read by index without a bounds check.
  static constexpr std::size_t kVariantCount = 51;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(LifecycleError)

  // The stable dotted code "<class>.lifecycle.<detail>".
  std::string_view code() const;
  // The variant name (debug name), e.g. "BranchNotFound".
  std::string_view variant_name() const;

  // Display text for people; it can change with wording, so match on code() or the variant
  // instead.
  std::string message() const override;
  std::string debug_string() const override;
  // The held source for the sixteen source-carrying variants, when present.
  const StorageError* source() const override;
  // The same source as a shared handle (empty when none).
  SharedError shared_source() const;
};

// The code of `error`; the same as error.code().
std::string_view lifecycle_error_code(const LifecycleError& error);
// The code of a LowerLayer error of `kind`.
std::string_view lifecycle_lower_layer_code(LowerLayerKind kind);

}  // namespace velmor::storage
