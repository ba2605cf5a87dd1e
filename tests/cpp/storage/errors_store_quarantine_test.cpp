/*
 * Checks the errors of the manifest, checkpoint, snapshot, table object and quarantine stores.
 * Each test builds values with fixed object names and compares whole sentences, since the order of
 * ids and names in the text varies between errors. Where a lower error is wrapped, the test also
 * looks for it by type through source(). The checkpoint test goes deepest, following one failure
 * down to the backend.
 */
#include <gtest/gtest.h>

#include <memory>

#include "storage/errors/checkpoint_error.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/errors/quarantine_error.h"
#include "storage/errors/snapshot_store_error.h"
#include "storage/errors/table_object_errors.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

// Fills the sixteen bytes with 0 to 15, so that a printed id shows its byte order and cannot be
// confused with the all-zero id used beside it.
DatabaseId counting_database_id() {
  DatabaseId id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(ManifestStoreErrorText, RolesAndFixedDatabaseManifestCodecText) {
  using M = ManifestStoreError;
  EXPECT_EQ(ManifestStoreError(M::Missing{ManifestRole::BranchCatalog, name("manifest/branch-catalog")}).message(),
            "branch catalog manifest object manifest/branch-catalog is missing");
  // CodecMismatch takes no role, so its text says "database manifest" even for an object under
  // tables/. The variants around it name the role they are given.
  EXPECT_EQ(ManifestStoreError(M::CodecMismatch{name("tables/b/manifest"), "a", "b"}).message(),
            "database manifest tables/b/manifest codec mismatch: expected a, found b");
  // The backend's own words, "denied", end the sentence; the error kind is not printed. The
  // backend error also stays reachable as the source.
  const ManifestStoreError read = M::Read{ManifestRole::Table, name("tables/b/manifest"),
                                          BackendError(BackendErrorKind::PermissionDenied, "denied")};
  EXPECT_EQ(read.message(), "failed to read table manifest object tables/b/manifest: denied");
  EXPECT_NE(error_as<BackendError>(read.source()), nullptr);
  // The "x" is plain text describing the fact, not an error, so there is no source to return.
  EXPECT_EQ(ManifestStoreError(M::InvalidRecoveryFact{ManifestRole::Database, name("manifest/current"), "x"}).source(),
            nullptr);
}

TEST(CheckpointErrorText, ManifestStepAndOrphanedSnapshots) {
  using M = ManifestStoreError;
  // This is the lower part of the chain: a backend error with text "M" inside a publish error,
  // which the manifest error wraps next.
  const PublishError publish(name("manifest/current"), PublishErrorKind::VisibilityUnknown,
                             BackendError(BackendErrorKind::Interrupted, "M"));
  // Held by shared pointer to const because two checkpoint errors below refer to this same
  // manifest error.
  auto manifest = std::make_shared<const ManifestStoreError>(M::Publish{ManifestRole::Database, publish});
  const CheckpointError persist =
      CheckpointError::Manifest{CheckpointManifestOperation::PersistActiveWalSegment, manifest};
  // Three prefixes stack up in front of the backend's "M": the checkpoint step, the manifest role
  // and the publish kind, which prints in snake case.
  EXPECT_EQ(persist.message(),
            "checkpoint failed to persist active WAL segment: failed to publish database manifest: publish "
            "visibility_unknown failed for manifest/current: M");
  // The chain leads on to the publish error and its backend error.
  ASSERT_NE(persist.source(), nullptr);
  // Fatal like the check above it, because the next line goes one step further through this
  // pointer.
  ASSERT_NE(persist.source()->source(), nullptr);
  // Three steps down: the first source is the manifest error, the second the publish error, the
  // third the backend error.
  EXPECT_NE(error_as<BackendError>(persist.source()->source()->source()), nullptr);

  // Snapshot id 42 is 2a in hex, and the object name carries it padded to sixteen digits. The
  // message below prints the id in decimal.
  auto snapshot = std::make_shared<const CheckpointSnapshot>(CheckpointSnapshot{
      42, CommitVersion{9}, Timestamp{1}, name("snapshots/000000000000002a"), 3, 100,
      PublishOutcome{name("snapshots/000000000000002a"), BackendMetadata{100, std::nullopt}, PublishDurability::Durable}});
  // Appending manifest->message() keeps this check on the checkpoint's own prefix, as the manifest
  // text is already pinned above.
  EXPECT_EQ(CheckpointError(CheckpointError::OrphanSnapshot{snapshot, manifest}).message(),
            "checkpoint published orphan snapshot 42 before manifest update failed: " + manifest->message());
  // The expected id comes first and the found one second. Ids print as decimal byte lists.
  EXPECT_EQ(CheckpointError(CheckpointError::DatabaseMismatch{DatabaseId{}, counting_database_id()}).message(),
            "checkpoint database mismatch: expected [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], found [0, 1, 2, "
            "3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]");
}

TEST(SnapshotAndTableObjectErrorText, ObjectFirstOrIdFirstAsTheTextSays) {
  // A mismatch leads with the object name, while the missing case below leads with the snapshot
  // id, although both take the name as their first field.
  EXPECT_EQ(SnapshotStoreError(SnapshotStoreError::SnapshotIdMismatch{name("snapshots/0000000000000001"), 1, 2})
                .message(),
            "snapshot object snapshots/0000000000000001 id mismatch: expected 1, found 2");
  EXPECT_EQ(SnapshotStoreError(SnapshotStoreError::Missing{name("snapshots/0000000000000001"), 1}).message(),
            "snapshot 1 object snapshots/0000000000000001 is missing");
  // Source holds a text reason despite its name, so source() is null. The Table variant below
  // wraps a real error and returns it.
  EXPECT_EQ(TableObjectReadError(TableObjectReadError::Source{name("tables/b/l0000/t"), "short"}).source(), nullptr);
  EXPECT_EQ(TableObjectReadError(TableObjectReadError::FactMismatch{name("tables/b/l0000/t"), "row_count"}).message(),
            "immutable table object tables/b/l0000/t decoded facts mismatch field row_count");
  const TableObjectReadError table =
      TableObjectReadError::Table{name("tables/b/l0000/t"), TableRuntimeError::Cache{"x"}};
  EXPECT_NE(error_as<TableRuntimeError>(table.source()), nullptr);

  // Listing covers many objects, so the error carries a prefix, printed with its trailing slash,
  // instead of one object name.
  const TableObjectStoreError list = TableObjectStoreError::List{ObjectPrefix::from_trusted("tables/b/"),
                                                                 BackendError(BackendErrorKind::Unknown, "M")};
  EXPECT_EQ(list.message(), "failed to list immutable table objects under tables/b/: M");
  EXPECT_EQ(TableObjectStoreError(TableObjectStoreError::InvalidPublishMetadata{name("tables/b/l0000/t"), "F"})
                .message(),
            "immutable table object tables/b/l0000/t has invalid publish metadata F");
  // The format error is built in place and converted; its sentence ends the message and it remains
  // available as the source.
  const TableObjectStoreError decode =
      TableObjectStoreError::Decode{name("tables/b/l0000/t"), StorageFormatError::InvalidMagic{"table"}};
  EXPECT_EQ(decode.message(), "failed to decode immutable table object tables/b/l0000/t: table magic is invalid");
  EXPECT_NE(error_as<StorageFormatError>(decode.source()), nullptr);
}

TEST(QuarantineErrorText, OrderAndIdentityTexts) {
  using Q = QuarantineError;
  // The sentence does not follow the field order: the quarantine name is given before the table
  // name but printed after it.
  EXPECT_EQ(QuarantineError(Q::InventoryMismatch{"obj1", name("quarantine/b/obj1"), name("tables/b/l0000/t"),
                                                  "size differs"})
                .message(),
            "quarantine inventory entry obj1 for tables/b/l0000/t disagrees with quarantine/b/obj1: size differs");
  // The first 91 characters end right after the 6. That is enough to show that the counting id is
  // printed as the expected one, since the all-zero id would differ from its second byte on.
  EXPECT_EQ(QuarantineError(Q::DatabaseMismatch{name("quarantine/b/manifest"), counting_database_id(), DatabaseId{}})
                .message()
                .substr(0, 91),
            "quarantine inventory quarantine/b/manifest database mismatch: expected [0, 1, 2, 3, 4, 5, 6");
  // The gate prints as a phrase, "unsafe recovery", that completes the sentence.
  EXPECT_EQ(QuarantineError(Q::UnsafeGate{QuarantineGate::UnsafeRecovery}).message(),
            "quarantine request is blocked by unsafe recovery");
  // The read error says simply "object", without a role or kind, and still exposes the backend
  // error below it.
  const QuarantineError read = Q::Read{name("tables/b/l0000/t"), BackendError(BackendErrorKind::NotFound, "M")};
  EXPECT_EQ(read.message(), "failed to read object tables/b/l0000/t: M");
  EXPECT_NE(error_as<BackendError>(read.source()), nullptr);
  EXPECT_EQ(QuarantineError(Q::InvalidRequest{"branch"}).source(), nullptr);
}

}  // namespace
}  // namespace velmor::storage
