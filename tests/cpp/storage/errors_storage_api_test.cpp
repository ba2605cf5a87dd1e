/*
 * Pins the public storage API errors: code, class, text and source. The main table pairs one value
 * per variant with the expected results, and the loop compares them by position. Lower-layer
 * errors are then tested across the layers to show that an inner code never changes the outer
 * classification. The last tests cover the retry suffix and the sharing of a source between
 * copies.
 */
#include <gtest/gtest.h>

#include "core/branch_id.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/storage_api_error.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

using A = StorageApiError;
using ErrorClass = StorageErrorClass;

TEST(StorageApiErrorCodes, FixedClassAndCodePerVariant) {
  const BranchId b = sample_branch();
  // Code and class are separate columns because they are read through separate calls, and the two
  // must agree on the leading word of the code.
  struct Case {
    StorageApiError error;
    std::string code;
    ErrorClass cls;
    std::string text;
  };
  // Rows follow variant order, as the loop relies on index(). A code need not identify one
  // variant: InvalidArgument and SizeLimitExceeded share invalid_argument.storage_api.argument, so
  // telling them apart takes the index or the text. The last part can also differ from the
  // variant's name, as with ResourceExhausted and memory_budget. Pressure severity and reason
  // print as enumerator names, Blocking and FrozenBacklog, whereas the lifecycle errors spell them
  // out in words.
  const std::vector<Case> cases = {
      {A::InvalidArgument{"f", "r"}, "invalid_argument.storage_api.argument", ErrorClass::InvalidArgument,
       "invalid storage API argument f: r"},
      {A::SizeLimitExceeded{"row", 1234567, 1000000, "r"}, "invalid_argument.storage_api.argument",
       ErrorClass::InvalidArgument, "invalid storage API argument row: r (1234567 bytes, limit 1000000)"},
      {A::UnsupportedCapability{"c", "r"}, "unsupported.storage_api.capability", ErrorClass::Unsupported,
       "unsupported storage capability c: r"},
      {A::InvalidRuntimeState{"r"}, "failed_precondition.storage_api.state", ErrorClass::FailedPrecondition,
       "invalid storage runtime state: r"},
      {A::WriterLockHeld{}, "failed_precondition.storage_api.writer_lock", ErrorClass::FailedPrecondition,
       "the database writer lock is held by another opener"},
      {A::BranchNotFound{b}, "not_found.storage_api.branch", ErrorClass::NotFound,
       "branch 00112233-4455-6677-8899-aabbccddeeff not found"},
      {A::BranchAlreadyExists{b}, "already_exists.storage_api.branch", ErrorClass::AlreadyExists,
       "branch 00112233-4455-6677-8899-aabbccddeeff already exists"},
      {A::BranchGenerationMismatch{b, 1, 2}, "failed_precondition.storage_api.branch_generation",
       ErrorClass::FailedPrecondition,
       "branch 00112233-4455-6677-8899-aabbccddeeff generation mismatch: expected 1, actual 2"},
      {A::BranchHasDependentChildren{b}, "failed_precondition.storage_api.branch_dependent_children",
       ErrorClass::FailedPrecondition,
       "branch 00112233-4455-6677-8899-aabbccddeeff is the source of a live fork whose recovery depends on it"},
      {A::Conflict{b, std::nullopt, std::nullopt, std::nullopt, "r"}, "conflict.storage_api.conflict", ErrorClass::Conflict,
       "branch 00112233-4455-6677-8899-aabbccddeeff commit conflict: r"},
      {A::RetainedHistoryUnavailable{b, "r"}, "history_unavailable.storage_api.retained", ErrorClass::HistoryUnavailable,
       "branch 00112233-4455-6677-8899-aabbccddeeff retained history unavailable: r"},
      {A::TimestampHistoryUnavailable{b, "r"}, "history_unavailable.storage_api.timestamp", ErrorClass::HistoryUnavailable,
       "branch 00112233-4455-6677-8899-aabbccddeeff timestamp history unavailable: r"},
      {A::DurableUncertain{"r", nullptr}, "ambiguous_commit.storage_api.durable_uncertain", ErrorClass::AmbiguousCommit,
       "storage durability is uncertain: r"},
      {A::RecoveryDegraded{"r"}, "failed_precondition.storage_api.recovery_degraded", ErrorClass::FailedPrecondition,
       "storage recovery is degraded: r"},
      {A::MaintenanceRejected{"r"}, "failed_precondition.storage_api.maintenance", ErrorClass::FailedPrecondition,
       "storage maintenance rejected: r"},
      {A::StoragePressure{b, PressureSeverity::Blocking, PressureReason::FrozenBacklog, "r", true},
       "failed_precondition.storage_api.storage_pressure", ErrorClass::FailedPrecondition,
       "branch 00112233-4455-6677-8899-aabbccddeeff commit rejected by Blocking storage pressure from FrozenBacklog: r "
       "(retryable after maintenance)"},
      {A::ResourceExhausted{"active_mutable", 1, 2, 3, "r"}, "resource_exhausted.storage_api.memory_budget",
       ErrorClass::ResourceExhausted, "storage resource active_mutable exhausted: r (requested 1 bytes, used 2, limit 3)"},
      {A::IncompatibleLayout{"r"}, "failed_precondition.storage_api.incompatible_layout", ErrorClass::FailedPrecondition,
       "incompatible storage layout: r"},
      {A::IncompatibleFormat{"F", 4, 3}, "failed_precondition.storage_api.incompatible_format", ErrorClass::FailedPrecondition,
       "this database was written by a newer version of Velmor (F format 4; this build reads up to 3)"},
      {A::LowerLayer{StorageApiLayer::Commit, StaticText("not_found.branch.branch_id"), "r", nullptr},
       "internal.storage_api.commit", ErrorClass::Internal, "storage lower layer Commit failed: r"},
  };
  // The count check is fatal, so a missing row is reported once instead of as a run of shifted
  // mismatches.
  ASSERT_EQ(cases.size(), A::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.index(), i);
    // The row number is streamed because two rows may expect the same code, and the values alone
    // would not show which one failed.
    EXPECT_EQ(cases[i].error.code(), cases[i].code) << i;
    EXPECT_EQ(cases[i].error.error_class(), cases[i].cls) << i;
    // The text is read through the free display function, which for these values must give the
    // complete sentence, including sizes and the retry note.
    EXPECT_EQ(storage_error_display(cases[i].error), cases[i].text) << i;
  }
}

TEST(StorageApiErrorCodes, LowerLayerIsInternalWhateverItsInnerCode) {
  const std::vector<std::pair<StorageApiLayer, std::string>> layers = {
      {StorageApiLayer::Backend, "internal.storage_api.backend"},
      {StorageApiLayer::Layout, "internal.storage_api.layout"},
      {StorageApiLayer::Format, "internal.storage_api.format"},
      {StorageApiLayer::Service, "internal.storage_api.service"},
      {StorageApiLayer::Table, "internal.storage_api.table"},
      {StorageApiLayer::Branch, "internal.storage_api.branch"},
      {StorageApiLayer::Commit, "internal.storage_api.commit"},
      {StorageApiLayer::Lifecycle, "internal.storage_api.lifecycle"},
  };
  for (const auto& [layer, code] : layers) {
    // The inner code claims not_found on purpose. If the wrapper copied its class from there, the
    // code and class checks below would both fail; instead the layer picks the last part of the
    // code and the class stays Internal.
    const StorageApiError e = A::LowerLayer{layer, StaticText("not_found.branch.branch_id"), "r", nullptr};
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.error_class(), ErrorClass::Internal);
    // The inner code must not leak into the sentence, which names just the layer and the reason.
    EXPECT_EQ(e.message().find("not_found"), std::string::npos);
  }
  // The class name is the same word that opens codes such as
  // history_unavailable.storage_api.retained.
  EXPECT_EQ(class_name(ErrorClass::HistoryUnavailable), "history_unavailable");
}

TEST(StorageApiErrorText, PressureWithoutRetryStopsAtReason) {
  // The last argument, false, turns off the retry note, so the sentence must end with the caller's
  // reason.
  const StorageApiError e = A::StoragePressure{sample_branch(), PressureSeverity::Urgent,
                                               PressureReason::ActiveMutableBytes, "slow down", false};
  EXPECT_TRUE(e.message().ends_with("from ActiveMutableBytes: slow down"));
  // The outer A(...) converts the empty variant value to the error type, which is what offers
  // debug_string().
  EXPECT_EQ(A(A::WriterLockHeld{}).debug_string(), "WriterLockHeld");
}

TEST(StorageApiErrorSource, OnlyDurableUncertainAndLowerLayerHoldOne) {
  // The test keeps its own share of the inner error, so the raw pointers compared below stay
  // valid.
  const SharedError inner = share_error(CommitRuntimeError(CommitRuntimeError::InvalidBatch{"x"}));
  const StorageApiError uncertain = A::DurableUncertain{"r", inner};
  EXPECT_EQ(uncertain.source(), inner.get());
  // Copying the API error copies the shared handle, so both copies lead to the same commit error.
  const StorageApiError copy = uncertain;
  EXPECT_EQ(copy.source(), inner.get());
  // A variant with no lower error returns null, so callers must test source() before using it.
  EXPECT_EQ(StorageApiError(A::InvalidArgument{"f", "r"}).source(), nullptr);
}

}  // namespace
}  // namespace velmor::storage
