// Every storage failure becomes an engine error with a fixed engine code and
// message, the storage error's fields as details, at most one hint, and the
// storage error itself as the cause.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/error/engine_error.h"
#include "storage/errors/backend_error.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/errors/storage_api_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/errors/wal_service_error.h"

namespace velmor::engine {
namespace {

using storage::StorageApiError;

// The 16 bytes all differ, so a swapped or dropped byte would change the identifier. Expected
// details use its to_string() form instead of a spelled-out text.
const BranchId kMappedBranch{BranchId::Bytes{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

// Details and hints are compared as whole vectors, so their order counts and an empty list means
// that none may be present.
struct Expected {
  std::string_view code;
  std::string_view message;
  std::vector<ErrorDetail> details;
  std::vector<std::string> hints;
};

// Runs one storage error through from_storage and compares every visible part of the result. A
// failed ASSERT here returns from this helper only, so the calling test goes on with its next
// mapping.
void expect_mapping(StorageApiError error, const Expected& expected) {
  // The text must be copied before the error is moved into from_storage, because the moved-from
  // object can no longer be relied on to give it.
  const std::string cause_text = error.message();
  const EngineError mapped = EngineError::from_storage(std::move(error));
  EXPECT_EQ(mapped.code(), expected.code);
  EXPECT_EQ(mapped.message(), expected.message);
  EXPECT_EQ(mapped.details(), expected.details);
  EXPECT_EQ(mapped.hints(), expected.hints);
  // Stops before the next line would dereference a null source.
  ASSERT_NE(mapped.source(), nullptr);
  EXPECT_EQ(mapped.source()->display(), cause_text);
}

TEST(StorageErrorMapping, KindByKind) {
  const std::string id = kMappedBranch.to_string();
  // Shared by the three refusals that map to the same "temporarily unable" message: a wrong
  // runtime state, rejected maintenance and storage pressure.
  const std::string wait = "Wait for the database to become ready, then retry.";
  expect_mapping(StorageApiError::InvalidArgument{"key", "component must not be empty"},
                 {"invalid_argument.engine.persistence", "persistence request was invalid",
                  {{"field", "key"}, {"reason", "component must not be empty"}}, {}});
  // This shares its code with the invalid argument above, but the message also carries the field
  // name and both sizes. The storage reason "too big" appears only in the details.
  expect_mapping(StorageApiError::SizeLimitExceeded{"value", 300, 256, "too big"},
                 {"invalid_argument.engine.persistence",
                  "persistence request was invalid: the value is too large to encode (300 bytes; the limit is 256)",
                  {{"field", "value"}, {"reason", "too big"}, {"actual_bytes", "300"}, {"limit_bytes", "256"}},
                  {}});
  expect_mapping(StorageApiError::UnsupportedCapability{"footprint", "cache"},
                 {"unsupported.engine.persistence_capability", "requested persistence capability is unavailable",
                  {{"capability", "footprint"}, {"reason", "cache"}}, {}});
  expect_mapping(StorageApiError::InvalidRuntimeState{"read requires an open runtime"},
                 {"failed_precondition.engine.persistence", "persistence is temporarily unable to accept the request",
                  {{"reason", "read requires an open runtime"}}, {wait}});
  // This error has no fields, so its reason detail is a fixed text supplied by the mapping or by
  // the storage error's own wording.
  expect_mapping(StorageApiError::WriterLockHeld{},
                 {"failed_precondition.engine.writer_lock", "the database is open by another process or handle",
                  {{"reason", "the database writer lock is held by another opener"}}, {}});
  expect_mapping(StorageApiError::BranchNotFound{kMappedBranch},
                 {"not_found.engine.persistence", "persistence target was not found", {{"branch_id", id}},
                  {"Target an existing branch before retrying."}});
  expect_mapping(StorageApiError::BranchAlreadyExists{kMappedBranch},
                 {"already_exists.engine.persistence", "persistence target already exists", {{"branch_id", id}}, {}});
  // The order of the two numbers matters: the first is the expected generation, 4, and the second
  // the actual one, 5.
  expect_mapping(StorageApiError::BranchGenerationMismatch{kMappedBranch, 4, 5},
                 {"conflict.engine.branch_generation", "branch generation changed before the write could commit",
                  {{"branch_id", id}, {"expected_generation", "4"}, {"actual_generation", "5"}},
                  {"Reload the branch state before retrying this write."}});
  expect_mapping(StorageApiError::BranchHasDependentChildren{kMappedBranch},
                 {"failed_precondition.engine.branch_has_children",
                  "branch is the source of a fork that still depends on it", {{"branch_id", id}}, {}});
  // The branch is not listed here, unlike in the branch errors above; only the reason becomes a
  // detail. The timestamp variant below maps to the same code and message, so the two can be told
  // apart only by the reason or the source.
  expect_mapping(StorageApiError::RetainedHistoryUnavailable{kMappedBranch, "old"},
                 {"history_unavailable.engine.persistence_history", "requested persistence history is unavailable",
                  {{"reason", "old"}}, {}});
  expect_mapping(StorageApiError::TimestampHistoryUnavailable{kMappedBranch, "undated"},
                 {"history_unavailable.engine.persistence_history", "requested persistence history is unavailable",
                  {{"reason", "undated"}}, {}});
  // With a null source there is no "cause" detail and the message stays bare. The same error with
  // a source is checked in LowerLayerFailuresNameTheirCause.
  expect_mapping(StorageApiError::DurableUncertain{"fsync", nullptr},
                 {"ambiguous_commit.engine.persistence", "persistence could not prove whether the commit succeeded",
                  {{"reason", "fsync"}}, {}});
  expect_mapping(StorageApiError::RecoveryDegraded{"torn"},
                 {"corruption.engine.persistence_recovery", "persistence recovery reported degraded state",
                  {{"reason", "torn"}}, {}});
  expect_mapping(StorageApiError::MaintenanceRejected{"busy"},
                 {"failed_precondition.engine.persistence", "persistence is temporarily unable to accept the request",
                  {{"reason", "busy"}}, {wait}});
  // The enum values appear under their own names and the bool as the word "false". The reason and
  // the pressure reason are separate details.
  expect_mapping(StorageApiError::StoragePressure{kMappedBranch, storage::PressureSeverity::Blocking,
                                                  storage::PressureReason::FrozenBacklog, "backlog", false},
                 {"failed_precondition.engine.persistence", "persistence is temporarily unable to accept the request",
                  {{"branch_id", id},
                   {"severity", "Blocking"},
                   {"pressure_reason", "FrozenBacklog"},
                   {"reason", "backlog"},
                   {"retryable", "false"}},
                  {wait}});
  // The numbers describe a request that does not fit: 20 bytes used plus 10 requested is 30, over
  // the limit of 25. The mapping passes them on as decimal text without adding them up.
  expect_mapping(StorageApiError::ResourceExhausted{"active_mutable", 10, 20, 25, "full"},
                 {"resource_exhausted.engine.persistence_budget", "persistence resource budget is exhausted",
                  {{"resource", "active_mutable"},
                   {"requested_bytes", "10"},
                   {"used_bytes", "20"},
                   {"limit_bytes", "25"},
                   {"reason", "full"}},
                  {}});
  // The storage reason is not repeated as a detail here, so the detail list is empty.
  expect_mapping(StorageApiError::IncompatibleLayout{"directory holds a pre-V1 database layout"},
                 {"failed_precondition.engine.layout_version",
                  "this directory holds a database from a pre-V1 version of Velmor", {}, {}});
  // The stored format version 3 comes before the highest supported version 2; swapping them would
  // make the details contradict the message about a newer version.
  expect_mapping(StorageApiError::IncompatibleFormat{"manifest", 3, 2},
                 {"failed_precondition.engine.format_version", "this database was written by a newer version of Velmor",
                  {{"format", "manifest"}, {"format_version", "3"}, {"max_supported_version", "2"}}, {}});
  // The empty optional adds no detail, and without a source nothing refines the code, so the error
  // keeps the general "unavailable" mapping.
  expect_mapping(StorageApiError::LowerLayer{storage::StorageApiLayer::Table, std::nullopt, "reader failed", nullptr},
                 {"unavailable.engine.persistence", "persistence lower layer is unavailable",
                  {{"layer", "Table"}, {"reason", "reader failed"}}, {}});
}

TEST(StorageErrorMapping, ConflictListsOnlyThePresentFacts) {
  // The three absent facts are left out altogether, not listed with empty values.
  expect_mapping(StorageApiError::Conflict{kMappedBranch, std::nullopt, std::nullopt, std::nullopt, "cas"},
                 {"conflict.engine.persistence", "persistence target conflicted with existing state",
                  {{"branch_id", kMappedBranch.to_string()}, {"reason", "cas"}}, {}});
  // The space 0x20 must appear as the decimal number 32. Written to a stream as a plain
  // std::uint8_t it would come out as a blank character instead.
  expect_mapping(StorageApiError::Conflict{kMappedBranch, std::uint8_t{0x20}, std::uint64_t{77}, std::uint64_t{5}, "cas"},
                 {"conflict.engine.persistence", "persistence target conflicted with existing state",
                  {{"branch_id", kMappedBranch.to_string()},
                   {"space_id", "32"},
                   {"key_fingerprint", "77"},
                   {"user_key_len", "5"},
                   {"reason", "cas"}},
                  {}});
}

// The kind can be finer than the first part of the code: an incompatible layout has a
// failed_precondition code but its own kind. The held writer lock is checked through
// error_class(), which gives the general class.
TEST(StorageErrorMapping, KindsFollowTheEngineCode) {
  EXPECT_EQ(EngineError::from_storage(StorageApiError::BranchNotFound{kMappedBranch}).kind(), EngineErrorKind::NotFound);
  EXPECT_EQ(EngineError::from_storage(StorageApiError::RecoveryDegraded{"x"}).kind(), EngineErrorKind::Corruption);
  EXPECT_EQ(EngineError::from_storage(StorageApiError::IncompatibleLayout{"x"}).kind(),
            EngineErrorKind::IncompatibleLayout);
  EXPECT_EQ(EngineError::from_storage(StorageApiError::WriterLockHeld{}).error_class(), ErrorClass::FailedPrecondition);
}

// A lower-layer failure whose chain names its cause: the message ends with
// it (the object, the file and the operating system's reason, or the damage
// found), it is repeated as the "cause" detail, and the code follows it.
TEST(StorageErrorMapping, LowerLayerFailuresNameTheirCause) {
  using storage::BackendError;
  using storage::BackendErrorKind;
  const auto name = storage::ObjectName::from_trusted("tables/l0000/t1");
  // Wraps a source in the same outer error each time, so differences between the mapped results
  // can only come from the source chain.
  const auto lower = [](storage::SharedError source) {
    return StorageApiError::LowerLayer{storage::StorageApiLayer::Lifecycle, std::nullopt, "flush failed",
                                       std::move(source)};
  };
  // Puts the backend error two levels down, inside a publish error inside a lifecycle error. The
  // mapping has to follow the chain to its end to find the kind and the text that names the file.
  const auto published = [&](BackendErrorKind kind, std::string text) {
    return storage::share_error(storage::lifecycle_lower_layer(
        storage::LowerLayerKind::Service, "table object publish failed",
        storage::PublishError(name, storage::PublishErrorKind::FailedBeforeVisibility,
                              BackendError(kind, std::move(text)))));
  };
  // message_start fixes the wording up to the colon, while cause_part may stand anywhere in the
  // message and in the "cause" detail, so the texts added by the levels in between are not pinned
  // down.
  struct Case {
    storage::SharedError source;
    std::string_view code;
    std::string_view message_start;
    std::string_view cause_part;
    RetryPolicy retry;
  };
  // The three publish failures differ only in backend kind and text, yet each gets its own code. A
  // full disk or a missing permission is worth retrying only after something changes, an unknown
  // I/O error may be retried with the same request, and damaged data is not to be retried.
  const Case cases[] = {
      {published(BackendErrorKind::NoSpace, "/db/tables/t1.object@: No space left on device"),
       "resource_exhausted.engine.persistence_budget", "persistence resource budget is exhausted: ",
       "/db/tables/t1.object@: No space left on device", RetryPolicy::AfterStateChange},
      {published(BackendErrorKind::PermissionDenied, "/db/tables/t1.object@: Permission denied"),
       "failed_precondition.engine.persistence", "persistence may not write the database directory: ",
       "/db/tables/t1.object@: Permission denied", RetryPolicy::AfterStateChange},
      {published(BackendErrorKind::Unknown, "/db/tables/t1.object@: Input/output error"),
       "unavailable.engine.persistence", "persistence lower layer is unavailable: ",
       "/db/tables/t1.object@: Input/output error", RetryPolicy::SameRequest},
      {storage::share_error(storage::lifecycle_lower_layer(
           storage::LowerLayerKind::Service, "table object read failed",
           storage::StorageFormatError{storage::StorageFormatError::ChecksumMismatch{"table object", 1, 2}})),
       "corruption.engine.persistence_recovery", "persistence found damaged stored data: ",
       "table object checksum mismatch", RetryPolicy::Never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const EngineError mapped = EngineError::from_storage(lower(c.source));
    EXPECT_EQ(mapped.code(), c.code);
    EXPECT_TRUE(mapped.message().starts_with(c.message_start)) << mapped.message();
    EXPECT_NE(mapped.message().find(c.cause_part), std::string::npos) << mapped.message();
    // back() on an empty vector is undefined, so this check has to precede the next lines. The
    // cause is expected as the last detail, after the fields of the error itself.
    ASSERT_FALSE(mapped.details().empty());
    EXPECT_EQ(mapped.details().back().key, "cause");
    EXPECT_NE(mapped.details().back().value.find(c.cause_part), std::string::npos);
    EXPECT_EQ(mapped.retry_policy(), c.retry);
  }
  // A refusal of storage's own, with no disk or damage behind it, keeps its
  // code and says what stood in the way.
  const EngineError refused = EngineError::from_storage(StorageApiError::LowerLayer{
      storage::StorageApiLayer::Lifecycle, std::nullopt, "lifecycle runtime failed",
      storage::share_error(storage::LifecycleError{
          storage::LifecycleError::CloseFailed{"unresolved durable commit prevents clean close"}})});
  // Without a recognised disk or damage cause the code is the same as for a lower-layer error that
  // has no source.
  EXPECT_EQ(refused.code(), "unavailable.engine.persistence");
  // The whole message is compared: the text after the colon comes from the close failure, and the
  // outer reason "lifecycle runtime failed" does not appear in it.
  EXPECT_EQ(refused.message(),
            "persistence lower layer is unavailable: close failed: unresolved durable commit prevents clean close");
  ASSERT_FALSE(refused.details().empty());
  EXPECT_EQ(refused.details().back().key, "cause");

  // An uncertain commit keeps its code and says why.
  const EngineError uncertain = EngineError::from_storage(StorageApiError::DurableUncertain{
      "WAL append failed", published(BackendErrorKind::NoSpace, "/db/wal/1.object@: No space left on device")});
  // The source is the same kind of full-disk failure that gives resource_exhausted for a
  // lower-layer error. Here it must not replace the code, because the caller still has to learn
  // that the commit may have succeeded.
  EXPECT_EQ(uncertain.code(), "ambiguous_commit.engine.persistence");
  EXPECT_NE(uncertain.message().find("No space left on device"), std::string::npos) << uncertain.message();
}

}  // namespace
}  // namespace velmor::engine

namespace velmor::engine {
namespace {

// Follows a log decoding failure through recovery: the object, the offset and the failed check
// from the nested error each become a separate detail of the engine error.
TEST(StorageErrorMapping, ARecoveryRefusalNamesTheObjectTheOffsetAndTheCheck) {
  // The record needs 208 bytes and 38 were found, at offset 17858 of the named object. These
  // values are distinct, so a mix-up between the offset and the two sizes would show in the
  // details.
  storage::WalServiceError found(storage::WalServiceError::Format{
      storage::WalOperation::Read, storage::ObjectName::from_trusted("wal/0000000000000002"),
      storage::StorageFormatError::InsufficientBytes{"wal_record_envelope", 208, 38}, 17858});
  const EngineError mapped = EngineError::from_storage(
      StorageApiError::RecoveryDegraded{"WAL segment failed to decode during recovery", storage::share_error(std::move(found))});
  EXPECT_EQ(mapped.code(), "corruption.engine.persistence_recovery");
  // The message stays fixed even though a source is present, unlike for lower-layer failures and
  // uncertain commits; what was found is told in the details only.
  EXPECT_EQ(mapped.message(), "persistence recovery reported degraded state");
  // The order is part of the check: the error's own reason first, then the facts taken from the
  // source, then the full cause text. That text repeats the object and the check but not the
  // offset, so the offset can be read only from its own detail.
  const std::vector<ErrorDetail> expected = {
      {"reason", "WAL segment failed to decode during recovery"},
      {"object", "wal/0000000000000002"},
      {"offset", "17858"},
      {"check", "wal_record_envelope needs 208 bytes; found 38"},
      {"cause", "failed to read WAL segment bytes at wal/0000000000000002: wal_record_envelope needs 208 bytes; found 38"}};
  EXPECT_EQ(mapped.details(), expected);
}

}  // namespace
}  // namespace velmor::engine
