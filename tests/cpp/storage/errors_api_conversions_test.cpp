/*
 * Checks how errors change as they climb the storage stack: commit, branch, WAL, manifest, backend
 * and quarantine errors turn into a LifecycleError or a StorageApiError, and a LifecycleError
 * turns into a StorageApiError. Some tests feed one conversion's result into the next. Codes,
 * messages and source pointers are compared exactly, so rewording a message or renaming a code in
 * a converter breaks them. Two outcomes recur: a recognised cause gets a specific API variant,
 * while others become a LowerLayer holding an inner code and a reason. The tests share no state
 * beyond the sample ids.
 */
#include <gtest/gtest.h>

#include "core/branch_id.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

using A = StorageApiError;
using L = LifecycleError;
using C = CommitRuntimeError;

// Several variants fold into one API code. A deleting branch, an exhausted generation and
// unflushed source rows all give failed_precondition.storage_api.state, so after conversion the
// message is what still tells them apart.
TEST(LifecycleToApi, SpecificVariantsMapToSpecificApiErrors) {
  const BranchId b = sample_branch();
  struct Case {
    LifecycleError from;
    std::string code;
    std::string text;
  };
  // Payload text does not always survive. InvalidConfig prints both its strings, InvalidOpenPlan
  // gets the fixed argument name open_options, and CloseTimeout's "slow" gives way to a fixed
  // sentence. In the budget row 10 requested on top of 20 used makes 30, above the limit of 25;
  // those three numbers are printed and the 1, 2, 3 after them are not.
  const std::vector<Case> cases = {
      {L::InvalidConfig{"path", "missing"}, "invalid_argument.storage_api.argument",
       "invalid storage API argument path: missing"},
      {L::InvalidOpenPlan{"bad"}, "invalid_argument.storage_api.argument",
       "invalid storage API argument open_options: bad"},
      {L::BranchNotWritable{b, "branch is deleting"}, "failed_precondition.storage_api.state",
       "invalid storage runtime state: branch is deleting"},
      {L::BranchGenerationExhausted{b, 5}, "failed_precondition.storage_api.state",
       "invalid storage runtime state: branch generation is exhausted"},
      {L::SourceHasUnflushedRows{b}, "failed_precondition.storage_api.state",
       "invalid storage runtime state: source branch has unflushed rows"},
      {L::CapabilityMismatch{StorageMode::Cache, {}, {}}, "unsupported.storage_api.capability",
       "unsupported storage capability backend: backend capabilities do not satisfy storage mode"},
      {L::RecoveryCorruption{"torn", nullptr}, "failed_precondition.storage_api.recovery_degraded",
       "storage recovery is degraded: torn"},
      {L::CheckpointSnapshotOrphaned{std::nullopt, "lost"}, "failed_precondition.storage_api.maintenance",
       "storage maintenance rejected: lost"},
      {L::BranchHistoryUnavailable{b, "pruned"}, "history_unavailable.storage_api.retained",
       "branch 00112233-4455-6677-8899-aabbccddeeff retained history unavailable: pruned"},
      {L::StorageBudgetExceeded{BudgetPool::FrozenMutable, 10, 20, 25, 1, 2, 3, "too big"},
       "resource_exhausted.storage_api.memory_budget",
       "storage resource frozen_mutable exhausted: too big (requested 10 bytes, used 20, limit 25)"},
      {L::RewritePublicationOrphaned{{name("a")}, "orphan", nullptr}, "ambiguous_commit.storage_api.durable_uncertain",
       "storage durability is uncertain: orphan"},
      {L::TableManifestPublicationFailed{"publish failed", nullptr}, "internal.storage_api.lifecycle",
       "storage lower layer Lifecycle failed: publish failed"},
      {L::CloseTimeout{ClosePhase::StopMaintenance, "slow"}, "internal.storage_api.lifecycle",
       "storage lower layer Lifecycle failed: lifecycle runtime failed"},
  };
  for (const auto& c : cases) {
    const StorageApiError api = storage_api_error_from_lifecycle(c.from);
    // The debug string names the input error, since the line number alone would not show which row
    // failed. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(api.code(), c.code) << c.from.debug_string();
    EXPECT_EQ(api.message(), c.text) << c.from.debug_string();
  }
  // The table compares outer codes, and there this variant looks the same as CloseTimeout. The
  // inner code is what keeps them distinct. It is present although the source is nullptr, so it
  // comes from the lifecycle error itself and not from its cause.
  const StorageApiError published =
      storage_api_error_from_lifecycle(L::TableManifestPublicationFailed{"publish failed", nullptr});
  ASSERT_TRUE(published.get_if<A::LowerLayer>()->inner_code.has_value());
  EXPECT_EQ(published.get_if<A::LowerLayer>()->inner_code->view(),
            "failed_precondition.lifecycle.table_manifest_publication");
}

TEST(LifecycleToApi, StoragePressureKeepsSeverityNumberAndRetry) {
  const BranchId b = sample_branch();
  // The enum values reach the message in different forms: BlockMutatingAdmission is reported as
  // "Blocking", FrozenBacklog keeps its name, and the true flag adds the closing "(retryable after
  // maintenance)".
  const StorageApiError api = storage_api_error_from_lifecycle(
      L::StoragePressureRejected{b, WriteAdmission::BlockMutatingAdmission, PressureReason::FrozenBacklog, true,
                                 "mutating commit admission requires maintenance progress"});
  EXPECT_EQ(api.message(),
            "branch 00112233-4455-6677-8899-aabbccddeeff commit rejected by Blocking storage pressure from "
            "FrozenBacklog: mutating commit admission requires maintenance progress (retryable after maintenance)");
  EXPECT_EQ(api.code(), "failed_precondition.storage_api.storage_pressure");
  EXPECT_EQ(api.error_class(), StorageErrorClass::FailedPrecondition);
}

TEST(LifecycleToApi, GenericRuleRecognisesLostWalState) {
  // Both inputs in this test have the same layer and the same "WAL service failed" text and differ
  // just in their source. The conversion must therefore look into the source: a lost active object
  // means degraded recovery, while an oversized record stays a plain lower-layer failure.
  const SharedError lost = share_error(WalServiceError(WalServiceError::ActiveObjectLost{3}));
  const StorageApiError degraded =
      storage_api_error_from_lifecycle(L::LowerLayer{LowerLayerKind::Service, "WAL service failed", lost});
  EXPECT_EQ(degraded.message(), "storage recovery is degraded: WAL durable state is lost or corrupt");

  const SharedError too_large = share_error(WalServiceError(WalServiceError::RecordTooLarge{10, 5}));
  const StorageApiError lower =
      storage_api_error_from_lifecycle(L::LowerLayer{LowerLayerKind::Service, "WAL service failed", too_large});
  const auto* v = lower.get_if<A::LowerLayer>();
  // ASSERT stops the test here on a null pointer, which the lines below would otherwise
  // dereference. The pointer refers into `lower`, so `lower` has to outlive it.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->layer, StorageApiLayer::Lifecycle);
  EXPECT_EQ(v->inner_code->view(), "failed_precondition.lifecycle.service");
  // The wrapper's own "WAL service failed" is replaced by a fixed reason. Callers who need the
  // detail have to follow the source chain.
  EXPECT_EQ(v->reason.view(), "lifecycle runtime failed");
  // The whole lifecycle error is kept as the source, its own chain below it.
  const auto* kept = error_as<LifecycleError>(lower.source());
  ASSERT_NE(kept, nullptr);
  // Comparing addresses proves that the original shared error is still referenced, not an equal
  // copy of it.
  EXPECT_EQ(kept->source(), too_large.get());
}

TEST(LifecycleToApi, CommitRuntimeSourcePassesThroughWithItsOwnCode) {
  const CommitConflict conflict{CommitConflictKind::ReadSet, sample_branch(), StorageSpaceId{40}, 99, 3,
                                ObservedVersion::at(CommitVersion{1}), ObservedVersion::at(CommitVersion{2})};
  // Wrapping hides the conflict behind the generic commit_runtime code. The API conversion has to
  // unpack the source to get back to conflict.storage_api.conflict; if it went by the lifecycle
  // code, a caller would see an internal failure in place of a conflict.
  const LifecycleError wrapped = lifecycle_error_from_commit_error(C::CommitConflict{conflict});
  EXPECT_EQ(wrapped.code(), "failed_precondition.lifecycle.commit_runtime");
  const StorageApiError api = storage_api_error_from_lifecycle(wrapped);
  EXPECT_EQ(api.code(), "conflict.storage_api.conflict");
  EXPECT_EQ(api.message(), "branch 00112233-4455-6677-8899-aabbccddeeff commit conflict: commit condition was not "
                           "satisfied");
  const auto* c = api.get_if<A::Conflict>();
  ASSERT_NE(c, nullptr);
  // The space id 40, fingerprint 99 and key length 3 come through both conversions unchanged. The
  // message mentions none of them, so these fields are how a caller learns which key was in
  // conflict.
  EXPECT_EQ(c->storage_space, 40);
  EXPECT_EQ(c->key_fingerprint, 99u);
  EXPECT_EQ(c->user_key_len, 3u);

  // A source of another type is rebuilt as a lifecycle error under the API's lifecycle layer.
  const SharedError other = share_error(BackendError(BackendErrorKind::Unknown, "x"));
  const StorageApiError rebuilt =
      storage_api_error_from_lifecycle(L::LowerLayer{LowerLayerKind::CommitRuntime, "something else", other});
  const auto* lower = rebuilt.get_if<A::LowerLayer>();
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower->inner_code->view(), "failed_precondition.lifecycle.commit_runtime");
  EXPECT_EQ(lower->reason.view(), "lifecycle commit runtime failed");
  const auto* inner = error_as<LifecycleError>(rebuilt.source());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->message(), "lifecycle lower layer commit-runtime failed: commit runtime failed");
  EXPECT_EQ(inner->source(), other.get());
}

TEST(CommitToApi, LimitsAndPassThroughs) {
  EXPECT_EQ(storage_api_error_from_commit(C::MutationTooLarge{1234567, 1000000}).message(),
            "invalid storage API argument row: a single committed row exceeds the maximum encodable size (1234567 "
            "bytes, limit 1000000)");
  // The same variant is used twice with different text, and the text decides the result. This
  // exact sentence becomes an unsupported capability, while "other" becomes an internal error.
  // Changing the sentence where it is produced would silently change the API code.
  const StorageApiError diagnostics =
      storage_api_error_from_commit(C::InvalidCommitPhase{"read-only diagnostics are disabled"});
  EXPECT_EQ(diagnostics.code(), "unsupported.storage_api.capability");
  EXPECT_EQ(diagnostics.message(),
            "unsupported storage capability read_only_diagnostics: read-only diagnostics are disabled");
  const StorageApiError phase = storage_api_error_from_commit(C::InvalidCommitPhase{"other"});
  EXPECT_EQ(phase.code(), "internal.storage_api.commit");
  // The class follows the outer code. The inner code still says failed_precondition, but a caller
  // who looks at error_class() sees Internal.
  EXPECT_EQ(phase.error_class(), StorageErrorClass::Internal);
  EXPECT_EQ(phase.message(), "storage lower layer Commit failed: commit runtime failed");
  EXPECT_EQ(phase.get_if<A::LowerLayer>()->inner_code->view(), "failed_precondition.commit.phase");

  EXPECT_EQ(storage_api_error_from_commit(C::DuplicateMutationKey{StorageSpaceId{33}}).message(),
            "invalid storage API argument mutations: commit batch must not contain duplicate keys");
  EXPECT_EQ(storage_api_error_from_commit(C::BranchNotFound{sample_branch()}).code(), "not_found.storage_api.branch");
  // On this path a timeline conflict gets no API variant of its own. Its conflict class is visible
  // through the inner code alone.
  EXPECT_EQ(storage_api_error_from_commit(C::TimelineConflict{"x"}).get_if<A::LowerLayer>()->inner_code->view(),
            "conflict.commit.timeline");

  const SharedError wal = share_error(WalServiceError(WalServiceError::ActiveObjectLost{1}));
  const StorageApiError uncertain =
      storage_api_error_from_commit(C::DurabilityUncertain{sample_branch(), CommitVersion{4}, "sync unknown", wal});
  EXPECT_EQ(uncertain.message(), "storage durability is uncertain: sync unknown");
  // The WAL error is the direct source, with no commit error in between. Copying the API error
  // keeps the same pointer, so the cause is shared between copies and not cloned.
  EXPECT_EQ(uncertain.source(), wal.get());
  const StorageApiError copy = uncertain;
  EXPECT_EQ(copy.source(), wal.get());
}

TEST(CommitToApi, LowerLayerByLayer) {
  // A WAL record too large: the limit is the segment size less 36, clamped.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> limits = {
      {1000, 964}, {20, 0}, {128ull << 20, 67'108'925}};
  for (const auto& [segment, limit] : limits) {
    // The record size stays at 5000 in each round, even where the limit is larger than that. The
    // conversion reports what the WAL error says and does not check the size again.
    const C lower = C::LowerLayer{CommitLowerLayer::WalService, "WAL append failed before commit visibility",
                                  share_error(WalServiceError(WalServiceError::RecordTooLarge{5000, segment}))};
    const StorageApiError api = storage_api_error_from_commit(lower);
    const auto* size = api.get_if<A::SizeLimitExceeded>();
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->limit_bytes, limit);
    EXPECT_EQ(size->actual_bytes, 5000u);
    EXPECT_EQ(size->field.view(), "batch");
  }

  // A bad row_len is also read as an oversized row, but the format error carries no sizes. The
  // message is therefore the MutationTooLarge sentence without its "(… bytes, limit …)" ending.
  const C row_len = C::LowerLayer{
      CommitLowerLayer::WalService, "r",
      share_error(WalServiceError(WalServiceError::Format{WalOperation::Append, name("wal/0000000000000001"),
                                                          StorageFormatError::InvalidLength{"row_len"}}))};
  EXPECT_EQ(storage_api_error_from_commit(row_len).message(),
            "invalid storage API argument row: a single committed row exceeds the maximum encodable size");

  // A WAL failure the limit rule does not recognise keeps the commit error's own source, one level down.
  const SharedError lost = share_error(WalServiceError(WalServiceError::ActiveObjectLost{1}));
  const StorageApiError other =
      storage_api_error_from_commit(C::LowerLayer{CommitLowerLayer::WalService, "WAL append durability is uncertain", lost});
  EXPECT_EQ(other.get_if<A::LowerLayer>()->inner_code->view(), "internal.commit.wal_service");
  EXPECT_EQ(other.message(), "storage lower layer Commit failed: WAL append durability is uncertain");
  EXPECT_EQ(other.source(), lost.get());

  // A lifecycle error can sit inside a commit error. Here 900 used plus 51 requested is 951, one
  // byte over the limit of 950, and the conversion must reach through the commit wrapper to report
  // those figures as resource exhaustion.
  const SharedError budget = share_error(LifecycleError(
      L::StorageBudgetExceeded{BudgetPool::ActiveMutable, 51, 900, 950, 0, 0, std::nullopt,
                               "commit would exceed active mutable storage budget"}));
  const StorageApiError exhausted = storage_api_error_from_commit(
      C::LowerLayer{CommitLowerLayer::StorageBudget, "storage budget rejected commit rows", budget});
  EXPECT_EQ(exhausted.message(),
            "storage resource active_mutable exhausted: commit would exceed active mutable storage budget (requested "
            "51 bytes, used 900, limit 950)");

  const StorageApiError branch = storage_api_error_from_commit(C::LowerLayer{
      CommitLowerLayer::BranchRuntime, "branch state rejected commit rows",
      share_error(BranchRuntimeError(BranchRuntimeError::InvalidBranchRow{"x"}))});
  EXPECT_EQ(branch.get_if<A::LowerLayer>()->inner_code->view(), "internal.commit.branch_runtime");
  // Unlike the WAL case above, the source here is the commit error itself, so code that walks the
  // chain must not expect the branch error at the first step.
  EXPECT_NE(error_as<CommitRuntimeError>(branch.source()), nullptr);
}

TEST(BranchReadToApi, NotFoundStaysALowerLayerWithTheBranchCode) {
  // The commit path maps a missing branch to not_found.storage_api.branch, but a read reports it
  // as internal. Code that tests for a missing branch after a read has to look at the inner code.
  const StorageApiError api =
      storage_api_error_from_branch_read(BranchRuntimeError::BranchNotFound{sample_branch()});
  EXPECT_EQ(api.code(), "internal.storage_api.branch");
  EXPECT_EQ(api.message(), "storage lower layer Branch failed: branch read failed");
  EXPECT_EQ(api.get_if<A::LowerLayer>()->inner_code->view(), "not_found.branch.branch_id");
  EXPECT_NE(error_as<BranchRuntimeError>(api.source()), nullptr);

  const StorageApiError history = storage_api_error_from_branch_read(BranchRuntimeError::InsufficientTimestampHistory{
      sample_branch(), Timestamp{1}, Timestamp{5}, TimestampHistorySource::OwnState});
  EXPECT_EQ(history.message(),
            "branch 00112233-4455-6677-8899-aabbccddeeff timestamp history unavailable: timestamp is outside retained "
            "branch history");
  // Unavailable history is a complete answer in itself, so no source is attached and the chain
  // ends here.
  EXPECT_EQ(history.source(), nullptr);

  const StorageApiError pruning = storage_api_error_from_branch_read(
      BranchRuntimeError::InvalidCompaction{RowPruningError(RowPruningError::Kind::TombstoneResurrectionRisk)});
  // The pruning kind is built into the branch code, so a new kind brings a new code string.
  EXPECT_EQ(pruning.get_if<A::LowerLayer>()->inner_code->view(),
            "failed_precondition.branch.row_pruning_tombstone_resurrection_risk");
}

TEST(OpenPathToApi, PreV1AndFutureFormatsAnywhereInTheChain) {
  // The format error lies two levels down, inside a manifest error inside a lifecycle error.
  // detect_pre_v1_object_error has to search the chain to find it.
  const ManifestStoreError manifest = ManifestStoreError::Decode{
      ManifestRole::Database, name("manifest/current"), StorageFormatError::PreV1Format{"database_manifest", 0}};
  const LifecycleError open = lifecycle_error_from_database_manifest_error(manifest);
  EXPECT_EQ(detect_pre_v1_object_error(open).message(),
            "incompatible storage layout: an object carries a pre-V1 format version");
  // The ordinary conversion does not make that search and reports the same error as internal. The
  // open path needs the detecting function to tell the user about an incompatible layout.
  EXPECT_EQ(storage_api_error_from_lifecycle(open).code(), "internal.storage_api.lifecycle");

  const LifecycleError future = lifecycle_lower_layer(LowerLayerKind::Format, "format failed",
                                                      StorageFormatError(StorageFormatError::FutureFormat{"F", 4, 3}));
  EXPECT_EQ(detect_pre_v1_object_error(future).message(),
            "this database was written by a newer version of Velmor (F format 4; this build reads up to 3)");
  // With no format error in the chain, the result is the same code that the ordinary mapping
  // gives.
  EXPECT_EQ(detect_pre_v1_object_error(L::WriterLockHeld{}).code(), "failed_precondition.storage_api.writer_lock");
}

TEST(StorageApiErrorCode, OfLifecycleErrors) {
  // Null is valid input and yields an empty optional, so the result must be checked before it is
  // dereferenced.
  EXPECT_FALSE(storage_api_error_code(nullptr).has_value());
  const LifecycleError lock = L::WriterLockHeld{};
  auto code = storage_api_error_code(&lock);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->first, "failed_precondition.storage_api.writer_lock");
  EXPECT_EQ(code->second, StorageErrorClass::FailedPrecondition);
  const LifecycleError timeout = L::CloseTimeout{ClosePhase::Closed, "x"};
  code = storage_api_error_code(&timeout);
  EXPECT_EQ(code->first, "internal.storage_api.lifecycle");
  EXPECT_EQ(code->second, StorageErrorClass::Internal);
}

TEST(LowerToLifecycle, ConversionTexts) {
  // A timeline conflict becomes a recovery mismatch: its class changes from conflict to
  // corruption, the text "R" is copied into the message, and the commit error is not kept as a
  // source.
  const LifecycleError timeline = lifecycle_error_from_commit_error(C::TimelineConflict{"R"});
  EXPECT_EQ(timeline.message(), "timeline recovery mismatch: R");
  EXPECT_EQ(timeline.code(), "corruption.lifecycle.timeline");
  EXPECT_EQ(timeline.source(), nullptr);

  const ManifestStoreError precondition = ManifestStoreError::Publish{
      ManifestRole::Database, PublishError(name("manifest/current"), PublishErrorKind::PreconditionFailed,
                                           BackendError(BackendErrorKind::AlreadyExists, "exists"))};
  const LifecycleError manifest = lifecycle_error_from_database_manifest_error(precondition);
  EXPECT_EQ(manifest.message(), "lifecycle lower layer service failed: database manifest create precondition failed");
  EXPECT_NE(error_as<ManifestStoreError>(manifest.source()), nullptr);

  // While opening, the backend kind alone picks the explanation, and the backend's "x" is left out
  // of the path messages. AlreadyExists means that another writer holds the lock, and
  // PermissionDenied stays an I/O error.
  EXPECT_EQ(lifecycle_error_from_backend_open_error(BackendError(BackendErrorKind::NotFound, "x")).message(),
            "invalid lifecycle config path: database path or a parent directory does not exist");
  EXPECT_EQ(lifecycle_error_from_backend_open_error(BackendError(BackendErrorKind::Corruption, "x")).message(),
            "invalid lifecycle config path: database path is not a directory");
  EXPECT_TRUE(lifecycle_error_from_backend_open_error(BackendError(BackendErrorKind::AlreadyExists, "x"))
                  .is<L::WriterLockHeld>());
  EXPECT_EQ(lifecycle_error_from_backend_open_error(BackendError(BackendErrorKind::PermissionDenied, "x")).code(),
            "io.lifecycle.backend");

  // One gap, two meanings: found while opening the log it is corruption, but through the service
  // converter it is a generic failure. Callers must pick the converter that fits the stage they
  // are in.
  const WalServiceError gap = WalServiceError::SegmentInventoryGap{2};
  EXPECT_EQ(lifecycle_error_from_wal_open_error(gap).code(), "corruption.lifecycle.recovery_corruption");
  EXPECT_EQ(lifecycle_error_from_wal_service_error(gap).message(),
            "lifecycle lower layer service failed: WAL service failed");
  EXPECT_EQ(lifecycle_error_from_branch_lifecycle_error(BranchRuntimeError::BranchNotFound{sample_branch()}).message(),
            "lifecycle lower layer branch-runtime failed: branch lifecycle branch runtime failed");
}

TEST(LowerToLifecycle, QuarantineServiceExit) {
  using Q = QuarantineError;
  const LifecycleError mismatch =
      quarantine_error_to_lifecycle(Q::InventoryTokenMismatch{name("quarantine/b/manifest")});
  EXPECT_EQ(mismatch.message(), "quarantine inventory mismatch: quarantine inventory mismatch");
  EXPECT_NE(error_as<QuarantineError>(mismatch.source()), nullptr);

  // An invalid request turns into a config error that names the argument and drops the cause,
  // whereas the token mismatch above keeps the quarantine error as its source.
  const LifecycleError invalid = quarantine_error_to_lifecycle(Q::InvalidRequest{"branch"});
  EXPECT_EQ(invalid.message(), "invalid lifecycle config branch: quarantine request is invalid");
  EXPECT_EQ(invalid.source(), nullptr);

  EXPECT_EQ(quarantine_error_to_lifecycle(Q::UnsafeGate{QuarantineGate::Referenced}).message(),
            "quarantine proof blocked: quarantine proof is not safe");
  EXPECT_EQ(quarantine_error_to_lifecycle(Q::Missing{name("tables/b/l0000/t")}).message(),
            "lifecycle lower layer service failed: quarantine service failed");
}

TEST(WrapCommitRuntimeError, KeepsTheCommitErrorAsSource) {
  const LifecycleError wrapped = wrap_commit_runtime_error(C::InvalidBatch{"x"});
  EXPECT_EQ(wrapped.code(), "failed_precondition.lifecycle.commit_runtime");
  EXPECT_NE(error_as<CommitRuntimeError>(wrapped.source()), nullptr);
  // The "x" can still be printed because wrapping kept the commit error; the API conversion reads
  // it from the source.
  EXPECT_EQ(storage_api_error_from_lifecycle(wrapped).message(), "invalid storage API argument commit: x");
}

}  // namespace
}  // namespace velmor::storage
