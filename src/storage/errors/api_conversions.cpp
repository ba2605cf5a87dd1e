/*
 * Turns lifecycle, commit and branch errors into StorageApiError by testing which variant an error
 * holds and copying its facts into the matching API variant. Errors without a specific match
 * become a LowerLayer with an inner code and a shared source. The lifecycle and commit conversions
 * reach into each other: a lifecycle LowerLayer around a commit error is unwrapped and converted
 * as a commit error, and a commit budget failure is searched for a lifecycle budget error. Errors
 * are taken by value and often moved into their own result, so codes, reasons and copied facts
 * have to be read before that move.
 */
#include "storage/errors/api_conversions.h"

#include <algorithm>

#include "core/panic.h"
#include "storage/errors/storage_format_error.h"
#include "storage/errors/wal_service_error.h"
#include "storage/base/overloaded.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using A = StorageApiError;
using C = CommitRuntimeError;

StaticText code_text(std::string_view code) { return StaticText::from_static(code); }

// Lifecycle variants that the API reports as a rejected maintenance request.
bool is_maintenance_rejection(const L& e) {
  // Of the flush publication variants, just the failed one belongs here: the uncertain and
  // orphaned ones become DurableUncertain, because the caller must not take them for a plain
  // refusal. Failed rewrite and table manifest publications are absent too and become a
  // LowerLayer.
  return e.is<L::MaintenanceFailed>() || e.is<L::MaintenanceQueueFull>() || e.is<L::MaintenanceTaskFailed>() ||
         e.is<L::FlushPublicationFailed>() || e.is<L::CheckpointPublicationFailed>() ||
         e.is<L::CheckpointSnapshotOrphaned>() || e.is<L::RetentionBlocked>() || e.is<L::QuarantineProofBlocked>() ||
         e.is<L::PurgeProofBlocked>() || e.is<L::WalRetentionProofIncomplete>();
}

// Works on every variant: the requires test picks the reason member at compile time where the
// variant has one, and the others give an empty text. Renaming such a member would therefore still
// compile and silently blank the API reason.
StaticText reason_of(const L& e) {
  return std::visit(
      [](const auto& v) -> StaticText {
        if constexpr (requires { v.reason; }) {
          return v.reason;
        } else {
          return StaticText{};
        }
      },
      e.variant());
}

// The last resort of the lifecycle conversion. It walks the source chain, starting below the error
// itself, for a WAL service error; one that means lost or corrupt log state becomes
// RecoveryDegraded, so that damage is not reported as an ordinary lower-layer failure.
StorageApiError generic_from_lifecycle(L error) {
  for (const StorageError* e = error.source(); e != nullptr; e = e->source()) {
    if (const auto* wal = error_as<WalServiceError>(e)) {
      if (wal->is<WalServiceError::Format>() || wal->is<WalServiceError::DatabaseMismatch>() ||
          wal->is<WalServiceError::SegmentInventoryGap>() || wal->is<WalServiceError::ActiveObjectLost>()) {
        return A::RecoveryDegraded{"WAL durable state is lost or corrupt", share_error(std::move(error))};
      }
      // The outermost WAL error decides alone. One of another kind ends the walk, even if a
      // further WAL error lies beneath it, and the result is the LowerLayer below.
      break;
    }
  }
  // Taken first, since the next statement moves the error into the shared source and its code
  // could no longer be read from it.
  const StaticText inner = code_text(error.code());
  return A::LowerLayer{StorageApiLayer::Lifecycle, inner, "lifecycle runtime failed", share_error(std::move(error))};
}

// Keeps the whole commit error as the source under one fixed text, so the inner code is what tells
// these failures apart without walking the chain.
StorageApiError commit_lower_layer(C error, std::string_view inner_code) {
  return A::LowerLayer{StorageApiLayer::Commit, code_text(inner_code), "commit runtime failed",
                       share_error(std::move(error))};
}

// The largest WAL record a commit can use: the segment size less the frame
// overhead, clamped to what the record length field can describe.
std::uint64_t wal_record_limit(std::uint64_t segment_size) {
  constexpr std::uint64_t kFrameOverhead = 36;
  constexpr std::uint64_t kMaxRecord = 67'108'925;  // 64 MiB + 61
  // Guards the unsigned subtraction: a segment of 20 bytes would otherwise wrap to a huge limit. A
  // segment of 1,048,576 bytes gives 1,048,540, and one of 134,217,728 bytes is clamped to
  // 67,108,925.
  if (segment_size <= kFrameOverhead) return 0;
  return std::min(segment_size - kFrameOverhead, kMaxRecord);
}

// Picks out the WAL failures that the caller's own data caused, a row or a batch that is too
// large, so that they surface as argument or size errors. A null source, another error type or
// another WAL failure gives none, and the caller falls back to a LowerLayer.
std::optional<StorageApiError> wal_error_as_commit_limit(const StorageError* source) {
  const auto* wal = error_as<WalServiceError>(source);
  if (wal == nullptr) return std::nullopt;
  if (const auto* format = wal->get_if<WalServiceError::Format>()) {
    const auto* length = format->source.get_if<StorageFormatError::InvalidLength>();
    // All three conditions are needed: an invalid length found outside an append, or in another
    // field, does not speak about the row being committed. The match is on the field's text, so it
    // must stay equal to the name the encoder reports.
    if (format->operation == WalOperation::Append && length != nullptr && length->field == "row_len") {
      return A::InvalidArgument{"row", "a single committed row exceeds the maximum encodable size"};
    }
    return std::nullopt;
  }
  // The error brings the segment size rather than the limit, so the limit shown to the caller is
  // derived here from that size.
  if (const auto* too_large = wal->get_if<WalServiceError::RecordTooLarge>()) {
    return A::SizeLimitExceeded{"batch", too_large->bytes, wal_record_limit(too_large->segment_size),
                                "a commit batch exceeds the maximum encodable WAL record size"};
  }
  return std::nullopt;
}

// Expects lower to be independent of error, which several branches move away. The budget and WAL
// cases first look for a more specific API error; failing that, they pass on the lower reason and
// source directly, without the commit error around them.
StorageApiError from_commit_lower_layer(C error, const C::LowerLayer& lower) {
  switch (lower.layer) {
    case CommitLowerLayer::BranchRuntime: return commit_lower_layer(std::move(error), "internal.commit.branch_runtime");
    case CommitLowerLayer::WalFormat: return commit_lower_layer(std::move(error), "internal.commit.wal_format");
    case CommitLowerLayer::StorageBudget: {
      // A budget failure travels as a lifecycle error inside the commit error. Unwrapping it gives
      // the caller the same ResourceExhausted, with pool and byte counts, that the lifecycle path
      // yields.
      if (const auto* budget = error_as<LifecycleError>(lower.source.get())) {
        if (auto exhausted = budget_error_as_resource_exhausted(*budget)) return *std::move(exhausted);
      }
      return A::LowerLayer{StorageApiLayer::Commit, code_text("internal.commit.storage_budget"), lower.reason,
                           lower.source};
    }
    case CommitLowerLayer::WalService: {
      if (auto limit = wal_error_as_commit_limit(lower.source.get())) return *std::move(limit);
      return A::LowerLayer{StorageApiLayer::Commit, code_text("internal.commit.wal_service"), lower.reason,
                           lower.source};
    }
  }
  // Reached only for a layer value outside the four cases above, each of which returns.
  return commit_lower_layer(std::move(error), "internal.commit.branch_runtime");
}

std::string_view branch_inner_code(const BranchRuntimeError& error) {
  using B = BranchRuntimeError;
  // The visitor has to accept every alternative, so a variant added to BranchRuntimeError does not
  // compile until it gets a code here. InvalidCompaction is the one whose code depends on its
  // contents, through row_pruning_error_code.
  return std::visit(
      Overloaded{
          [](const B::InvalidConfig&) -> std::string_view { return "failed_precondition.branch.config"; },
          [](const B::InvalidBranchState&) -> std::string_view { return "failed_precondition.branch.state"; },
          [](const B::BranchNotFound&) -> std::string_view { return "not_found.branch.branch_id"; },
          [](const B::BranchAlreadyExists&) -> std::string_view { return "already_exists.branch.branch_id"; },
          [](const B::InvalidBranchRow&) -> std::string_view { return "failed_precondition.branch.row"; },
          [](const B::InvalidReadBound&) -> std::string_view { return "failed_precondition.branch.read_bound"; },
          [](const B::InsufficientTimestampHistory&) -> std::string_view {
            return "failed_precondition.branch.timestamp_history";
          },
          [](const B::InvalidInheritedLayer&) -> std::string_view {
            return "failed_precondition.branch.inherited_layer";
          },
          [](const B::InvalidReachability&) -> std::string_view { return "failed_precondition.branch.reachability"; },
          [](const B::InvalidCompaction& v) -> std::string_view { return row_pruning_error_code(v.reason); },
          [](const B::InvalidSnapshotInstall&) -> std::string_view {
            return "failed_precondition.branch.snapshot_install";
          },
          [](const B::TableRuntime&) -> std::string_view { return "failed_precondition.branch.table_runtime"; },
          [](const B::Publish&) -> std::string_view { return "failed_precondition.branch.publish"; },
      },
      error.variant());
}

}  // namespace

std::string_view row_pruning_error_code(const RowPruningError& error) {
  using K = RowPruningError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added without a code. A value outside the list leaves the switch and gets the same code
  // as Generic.
  switch (error.kind()) {
    case K::Generic: return "failed_precondition.branch.invalid_compaction";
    case K::StaleCandidate: return "failed_precondition.branch.compaction_candidate_stale";
    case K::ProofMissing: return "failed_precondition.branch.row_pruning_proof_missing";
    case K::ProofStale: return "failed_precondition.branch.row_pruning_proof_stale";
    case K::ProofBranchMismatch: return "failed_precondition.branch.row_pruning_proof_branch_mismatch";
    case K::ProofUnsafeRecoveryHealth: return "failed_precondition.branch.row_pruning_proof_unsafe_recovery_health";
    case K::ProofVisibleVersionBelowState:
      return "failed_precondition.branch.row_pruning_proof_visible_version_below_state";
    case K::RetainedFloorAboveVisible: return "failed_precondition.branch.row_pruning_retained_floor_above_visible";
    case K::TimestampFloorWithoutCoverage:
      return "failed_precondition.branch.row_pruning_timestamp_floor_without_coverage";
    case K::PinnedViewBelowFloor: return "failed_precondition.branch.row_pruning_pinned_view_below_floor";
    case K::InheritedLayerUnknown: return "failed_precondition.branch.row_pruning_inherited_layer_unknown";
    case K::InheritedLayerUnsafe: return "failed_precondition.branch.row_pruning_inherited_layer_unsafe";
    case K::SharedTableSafetyUnknown: return "failed_precondition.branch.row_pruning_shared_table_safety_unknown";
    case K::TombstoneElisionMissing: return "failed_precondition.branch.row_pruning_tombstone_elision_missing";
    case K::TombstoneElisionNotBottommost:
      return "failed_precondition.branch.row_pruning_tombstone_elision_not_bottommost";
    case K::TombstoneResurrectionRisk: return "failed_precondition.branch.row_pruning_tombstone_resurrection_risk";
    case K::TtlElisionMissing: return "failed_precondition.branch.row_pruning_ttl_elision_missing";
    case K::TtlElisionNotBottommost: return "failed_precondition.branch.row_pruning_ttl_elision_not_bottommost";
    case K::TtlCutoffExceedsTimestampFloor:
      return "failed_precondition.branch.row_pruning_ttl_cutoff_exceeds_timestamp_floor";
    case K::ProofEpochInvalid: return "failed_precondition.branch.row_pruning_proof_epoch_invalid";
    case K::ProofFingerprintInvalid: return "failed_precondition.branch.row_pruning_proof_fingerprint_invalid";
    case K::TableManifestCoverageBeyondFloor:
      return "failed_precondition.branch.row_pruning_table_manifest_coverage_beyond_floor";
    case K::RetainedTimestampFloorMissing:
      return "failed_precondition.branch.row_pruning_retained_timestamp_floor_missing";
    case K::CandidateMissingLevel: return "failed_precondition.branch.compaction_candidate_missing_level";
    case K::CandidateMissingTable: return "failed_precondition.branch.compaction_candidate_missing_table";
  }
  return "failed_precondition.branch.invalid_compaction";
}

// Shared by the lifecycle conversion and the commit conversion's budget case. With a limit of 100
// bytes, 90 used and 20 requested, the result carries those three numbers unchanged, in the order
// requested, used, limit.
std::optional<StorageApiError> budget_error_as_resource_exhausted(const LifecycleError& error) {
  const auto* budget = error.get_if<L::StorageBudgetExceeded>();
  if (budget == nullptr) return std::nullopt;
  return A::ResourceExhausted{StaticText::from_static(display_name(budget->pool)), budget->requested_bytes,
                              budget->used_bytes, budget->limit_bytes, budget->reason};
}

// When commit is set, it is copied into the commit conversion and source is not used: the result
// is built from the commit error alone. Otherwise the lifecycle wrapper is built anew around
// source, so that the inner code and the chain are those of a lifecycle error.
StorageApiError storage_api_error_from_lifecycle_commit(const CommitRuntimeError* commit, SharedError source) {
  if (commit != nullptr) return storage_api_error_from_commit(*commit);
  LifecycleError rebuilt = L::LowerLayer{LowerLayerKind::CommitRuntime, "commit runtime failed", std::move(source)};
  const StaticText inner = code_text(rebuilt.code());
  return A::LowerLayer{StorageApiLayer::Lifecycle, inner, "lifecycle commit runtime failed",
                       share_error(std::move(rebuilt))};
}

// An error holds one variant, so the single-variant tests exclude each other; what matters is that
// the generic conversion stays last, to take what nothing above has claimed. Results such as
// BranchNotFound or WriterLockHeld carry no source, so any cause beneath the lifecycle error stops
// here.
StorageApiError storage_api_error_from_lifecycle(LifecycleError error) {
  if (const auto* v = error.get_if<L::InvalidConfig>()) return A::InvalidArgument{v->field, v->reason};
  if (error.is<L::InvalidLifecycleState>() || error.is<L::PinnedViewReleaseBlocked>()) {
    return A::InvalidRuntimeState{reason_of(error)};
  }
  if (error.is<L::WriterLockHeld>()) return A::WriterLockHeld{};
  if (const auto* v = error.get_if<L::InvalidOpenPlan>()) return A::InvalidArgument{"open_options", v->reason};
  if (const auto* v = error.get_if<L::BranchAlreadyExists>()) return A::BranchAlreadyExists{v->branch_id};
  if (const auto* v = error.get_if<L::BranchNotFound>()) return A::BranchNotFound{v->branch_id};
  if (const auto* v = error.get_if<L::BranchNotWritable>()) return A::InvalidRuntimeState{v->state};
  if (const auto* v = error.get_if<L::BranchHasRecoveryDependentChildren>()) {
    return A::BranchHasDependentChildren{v->branch_id};
  }
  if (const auto* v = error.get_if<L::BranchGenerationMismatch>()) {
    return A::BranchGenerationMismatch{v->branch_id, v->expected, v->actual};
  }
  if (error.is<L::BranchGenerationExhausted>()) return A::InvalidRuntimeState{"branch generation is exhausted"};
  if (const auto* v = error.get_if<L::BranchHistoryUnavailable>()) {
    return A::RetainedHistoryUnavailable{v->branch_id, v->reason};
  }
  if (const auto* v = error.get_if<L::InsufficientTimestampHistory>()) {
    return A::TimestampHistoryUnavailable{v->branch_id, v->reason};
  }
  if (error.is<L::SourceHasUnflushedRows>()) return A::InvalidRuntimeState{"source branch has unflushed rows"};
  if (error.is<L::CapabilityMismatch>()) {
    return A::UnsupportedCapability{"backend", "backend capabilities do not satisfy storage mode"};
  }
  // Two recovery sources that disagree about a stored row are damage too.
  if (error.is<L::RecoveryFailed>() || error.is<L::RecoveryCorruption>() || error.is<L::TimelineRecoveryMismatch>() ||
      error.is<L::TableManifestCheckpointConflict>()) {
    SharedError source = error.shared_source();
    // Prefers the underlying cause as source and falls back to the error itself, so the result has
    // a source in both cases. The reason is read before the move because a braced list is
    // evaluated from left to right.
    return A::RecoveryDegraded{reason_of(error), source ? std::move(source) : share_error(std::move(error))};
  }
  if (is_maintenance_rejection(error)) return A::MaintenanceRejected{reason_of(error)};
  if (const auto* v = error.get_if<L::StoragePressureRejected>()) {
    return A::StoragePressure{v->branch_id, pressure_severity_from(v->severity), v->pressure_reason, v->reason,
                              v->retryable};
  }
  if (auto exhausted = budget_error_as_resource_exhausted(error)) return *std::move(exhausted);
  if (error.is<L::FlushPublicationUncertain>() || error.is<L::FlushPublicationOrphaned>() ||
      error.is<L::RewritePublicationUncertain>() || error.is<L::RewritePublicationOrphaned>() ||
      error.is<L::TableManifestPublicationUncertain>()) {
    // Passes on the cause beneath the lifecycle error, not the error itself. Where there is no
    // cause the source stays null, unlike in the recovery case above, and the reason is what
    // remains.
    return A::DurableUncertain{reason_of(error), error.shared_source()};
  }
  if (error.is<L::RewritePublicationFailed>() || error.is<L::TableManifestPublicationFailed>()) {
    // The lifecycle error is dropped here in favour of its cause, so its code is kept as the inner
    // code to show which publication failed.
    return A::LowerLayer{StorageApiLayer::Lifecycle, code_text(error.code()), reason_of(error),
                         error.shared_source()};
  }
  // Recognizes what wrap_commit_runtime_error builds and removes that layer. The source must be
  // non-null because it is inspected next; a commit LowerLayer without one goes to the generic
  // conversion.
  if (const auto* v = error.get_if<L::LowerLayer>(); v != nullptr && v->layer == LowerLayerKind::CommitRuntime &&
                                                      v->source != nullptr) {
    return storage_api_error_from_lifecycle_commit(error_as<CommitRuntimeError>(v->source.get()), v->source);
  }
  return generic_from_lifecycle(std::move(error));
}

// Skips the specific variants on purpose: a StorageBudgetExceeded handed in here becomes a
// LowerLayer too, not ResourceExhausted, so the text tells the caller that maintenance is what
// keeps failing.
StorageApiError storage_api_error_from_stalled_maintenance(LifecycleError error) {
  const StaticText inner = code_text(error.code());
  return A::LowerLayer{StorageApiLayer::Lifecycle, inner, "maintenance that frees memory for writes keeps failing",
                       share_error(std::move(error))};
}

// Starts at the error itself and goes down the whole chain. A format error of another kind does
// not end the search, and the outermost match wins: a FutureFormat above a PreV1Format gives
// IncompatibleFormat. The values are read out while the chain is still owned by error.
StorageApiError detect_pre_v1_object_error(LifecycleError error) {
  for (const StorageError* e = &error; e != nullptr; e = e->source()) {
    const auto* format = error_as<StorageFormatError>(e);
    if (format == nullptr) continue;
    if (format->is<StorageFormatError::PreV1Format>()) {
      return A::IncompatibleLayout{"an object carries a pre-V1 format version"};
    }
    if (const auto* future = format->get_if<StorageFormatError::FutureFormat>()) {
      return A::IncompatibleFormat{future->format, future->version, future->max_supported};
    }
  }
  return storage_api_error_from_lifecycle(std::move(error));
}

// Missing timestamp history is singled out because it answers the read's own timestamp, and the
// branch id goes with it. Other variants keep the whole error as source under the code from
// branch_inner_code.
StorageApiError storage_api_error_from_branch_read(BranchRuntimeError error) {
  if (const auto* v = error.get_if<BranchRuntimeError::InsufficientTimestampHistory>()) {
    return A::TimestampHistoryUnavailable{v->branch_id, "timestamp is outside retained branch history"};
  }
  const StaticText inner = code_text(branch_inner_code(error));
  return A::LowerLayer{StorageApiLayer::Branch, inner, "branch read failed", share_error(std::move(error))};
}

// Every CommitRuntimeError variant needs a branch in this chain. Refusals the caller can act on
// become specific API errors, while internal state failures go through commit_lower_layer with a
// code whose first part names the class of failure.
StorageApiError storage_api_error_from_commit(CommitRuntimeError error) {
  if (error.is<C::InvalidConfig>()) return commit_lower_layer(std::move(error), "invalid_argument.commit.config");
  if (error.is<C::InvalidCommitState>()) return commit_lower_layer(std::move(error), "failed_precondition.commit.state");
  if (const auto* v = error.get_if<C::InvalidCommitPhase>()) {
    // Decided by the exact reason text, so rewording it where the error is raised would turn this
    // result into the LowerLayer below.
    if (v->reason == "read-only diagnostics are disabled") {
      return A::UnsupportedCapability{"read_only_diagnostics", v->reason};
    }
    return commit_lower_layer(std::move(error), "failed_precondition.commit.phase");
  }
  if (error.is<C::InvalidVisibilityFacts>()) {
    return commit_lower_layer(std::move(error), "failed_precondition.commit.visibility_facts");
  }
  if (const auto* v = error.get_if<C::InvalidBatch>()) return A::InvalidArgument{"commit", v->reason};
  if (const auto* v = error.get_if<C::InvalidMutation>()) return A::InvalidArgument{"commit", v->reason};
  if (const auto* v = error.get_if<C::InvalidValidationFacts>()) return A::InvalidArgument{"commit", v->reason};
  if (const auto* v = error.get_if<C::InvalidTimestampPolicy>()) return A::InvalidArgument{"commit", v->reason};
  if (const auto* v = error.get_if<C::MutationTooLarge>()) {
    return A::SizeLimitExceeded{"row", v->row_len, v->max_row_len,
                                "a single committed row exceeds the maximum encodable size"};
  }
  if (const auto* v = error.get_if<C::MutationKeyTooLarge>()) {
    return A::SizeLimitExceeded{"key", v->key_len, v->max_key_len,
                                "a committed key exceeds the maximum encodable size"};
  }
  // Gives the same field and text as the oversized record case in wal_error_as_commit_limit, so
  // the caller sees one kind of error for either variant. Here the limit comes ready in the error
  // instead of being derived from a segment size.
  if (const auto* v = error.get_if<C::CommitRecordTooLarge>()) {
    return A::SizeLimitExceeded{"batch", v->record_len, v->max_record_len,
                                "a commit batch exceeds the maximum encodable WAL record size"};
  }
  if (error.is<C::InvalidTimelineFact>()) {
    return A::LowerLayer{StorageApiLayer::Commit, code_text("failed_precondition.commit.timeline_fact"),
                         "commit timeline facts are invalid", share_error(std::move(error))};
  }
  // Shares its text with the previous case, so callers have to tell a conflict from an invalid
  // fact by the inner code.
  if (error.is<C::TimelineConflict>()) {
    return A::LowerLayer{StorageApiLayer::Commit, code_text("conflict.commit.timeline"),
                         "commit timeline facts are invalid", share_error(std::move(error))};
  }
  if (error.is<C::DuplicateMutationKey>()) {
    return A::InvalidArgument{"mutations", "commit batch must not contain duplicate keys"};
  }
  if (error.is<C::BranchMismatch>()) {
    return commit_lower_layer(std::move(error), "invalid_argument.commit.branch_mismatch");
  }
  if (const auto* v = error.get_if<C::BranchAlreadyExists>()) return A::BranchAlreadyExists{v->branch_id};
  if (const auto* v = error.get_if<C::BranchNotFound>()) return A::BranchNotFound{v->branch_id};
  if (const auto* v = error.get_if<C::BranchNotWritable>()) return A::InvalidRuntimeState{v->reason};
  if (const auto* v = error.get_if<C::BranchGuardUnavailable>()) return A::InvalidRuntimeState{v->reason};
  if (const auto* v = error.get_if<C::CommitQuiesceUnavailable>()) return A::InvalidRuntimeState{v->reason};
  if (const auto* v = error.get_if<C::BranchUnavailable>()) return A::InvalidRuntimeState{v->reason};
  if (const auto* v = error.get_if<C::BranchGenerationMismatch>()) {
    return A::BranchGenerationMismatch{v->branch_id, v->expected, v->actual};
  }
  if (error.is<C::BranchGenerationExhausted>()) {
    return commit_lower_layer(std::move(error), "resource_exhausted.commit.branch_generation");
  }
  // Identifies the key by fingerprint and length; the key bytes themselves are not put into the
  // API error.
  if (const auto* v = error.get_if<C::CommitConflict>()) {
    return A::Conflict{v->conflict.branch_id, v->conflict.storage_space_id.value, v->conflict.key_fingerprint,
                       v->conflict.user_key_len, "commit condition was not satisfied"};
  }
  // The four variants from here on become DurableUncertain, not a failure: the caller must not
  // conclude that the commit left no trace. The last two pass a null source, so their reason is
  // all the detail there is.
  if (const auto* v = error.get_if<C::DurabilityUncertain>()) return A::DurableUncertain{v->reason, v->source};
  if (const auto* v = error.get_if<C::DurableButNotVisible>()) return A::DurableUncertain{v->reason, v->source};
  if (const auto* v = error.get_if<C::UnresolvedDurableCommit>()) return A::DurableUncertain{v->reason, nullptr};
  if (const auto* v = error.get_if<C::AppliedButNotVisible>()) return A::DurableUncertain{v->reason, nullptr};
  if (error.is<C::StorageOwnedMutationSpace>()) {
    return A::InvalidArgument{"storage_space", "storage-owned commit spaces are not accepted by the API"};
  }
  if (const auto* v = error.get_if<C::DurabilityUnavailable>()) {
    return A::UnsupportedCapability{"commit_durability", v->reason};
  }
  if (error.is<C::VersionAllocatorOverflow>()) {
    return commit_lower_layer(std::move(error), "resource_exhausted.commit.version_allocator");
  }
  if (error.is<C::TimestampUnavailable>()) return commit_lower_layer(std::move(error), "unavailable.commit.timestamp");
  if (const auto* v = error.get_if<C::LowerLayer>()) {
    // Copied out because v points into error, which is moved into the call on the next line;
    // passing *v itself would leave the callee reading a moved-from object.
    const C::LowerLayer lower = *v;
    return from_commit_lower_layer(std::move(error), lower);
  }
  // A variant added without a branch above ends here at run time. Unlike the visitor in
  // branch_inner_code, this chain gives no compile error for it.
  velmor::panic("commit runtime error variant has no storage API conversion");
}

// Runs the full conversion on a copy, so the caller's error stays intact and the code and class
// match what the API would return for it.
std::optional<std::pair<std::string_view, StorageErrorClass>> storage_api_error_code(const LifecycleError* error) {
  if (error == nullptr) return std::nullopt;
  const StorageApiError converted = storage_api_error_from_lifecycle(*error);
  return std::pair{converted.code(), converted.error_class()};
}

// The inverse of the unwrapping in storage_api_error_from_lifecycle: a wrapped commit
// BranchNotFound converts back to the API's BranchNotFound with the same branch id, not to a
// LowerLayer. The layer kind has to stay CommitRuntime for that to work.
LifecycleError wrap_commit_runtime_error(CommitRuntimeError error) {
  return L::LowerLayer{LowerLayerKind::CommitRuntime, "commit runtime failed", share_error(std::move(error))};
}

}  // namespace velmor::storage
