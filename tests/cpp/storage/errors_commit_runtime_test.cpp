/*
 * Pins the wording of commit runtime errors and the way they carry a lower error. Numbers are
 * formatted by field: space ids and key fingerprints in padded hex, sizes and versions in decimal.
 * The source tests build one shared WAL error and follow its pointer through an error and a copy
 * of it.
 */
#include <gtest/gtest.h>

#include "core/branch_id.h"
#include "storage/errors/commit_runtime_error.h"
#include "storage/errors/wal_service_error.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

using C = CommitRuntimeError;

TEST(CommitRuntimeErrorText, HexFieldsAreZeroPadded) {
  // One hex digit is padded to two, so 5 becomes 0x05, while 255 fills both digits as 0xff.
  EXPECT_EQ(CommitRuntimeError(C::DuplicateMutationKey{StorageSpaceId{5}}).message(),
            "commit mutation has a duplicate physical key in storage space 0x05");
  EXPECT_EQ(CommitRuntimeError(C::DuplicateMutationKey{StorageSpaceId{255}}).message(),
            "commit mutation has a duplicate physical key in storage space 0xff");
  EXPECT_EQ(CommitRuntimeError(C::StorageOwnedMutationSpace{StorageSpaceId{1}}).message(),
            "commit caller key targets storage-owned space 0x01");

  // Space 32 prints as 0x20 and fingerprint 31 as 1f padded to sixteen digits. The 4 is a key
  // length and stays decimal. The first observed version is the expected one, the second the
  // actual.
  const CommitConflict conflict{CommitConflictKind::Cas, sample_branch(), StorageSpaceId{32}, 31, 4,
                                ObservedVersion::at(CommitVersion{7}), ObservedVersion::missing()};
  EXPECT_EQ(CommitRuntimeError(C::CommitConflict{conflict}).message(),
            "commit Cas conflict for branch 00112233-4455-6677-8899-aabbccddeeff storage space 0x20 key fingerprint "
            "0x000000000000001f user key bytes 4: expected present(7), actual missing");
  // The message writes present(7), whereas the debug form names the version type as well.
  EXPECT_EQ(ObservedVersion::at(CommitVersion{7}).debug_string(), "Present(CommitVersion(7))");
}

TEST(CommitRuntimeErrorText, LimitsAndVersions) {
  EXPECT_EQ(CommitRuntimeError(C::MutationTooLarge{10, 5}).message(),
            "commit mutation encodes to 10 bytes, above the 5-byte row limit");
  EXPECT_EQ(CommitRuntimeError(C::CommitRecordTooLarge{10, 5}).message(),
            "commit batch encodes to a 10-byte WAL record, above the 5-byte record limit");
  // The largest version is 2^64 - 1, printed in full as an unsigned number.
  EXPECT_EQ(CommitRuntimeError(C::VersionAllocatorOverflow{CommitVersion::max()}).message(),
            "commit version allocator overflowed after version 18446744073709551615");
  EXPECT_EQ(CommitRuntimeError(C::BranchGenerationMismatch{sample_branch(), 2, 3}).message(),
            "commit branch 00112233-4455-6677-8899-aabbccddeeff generation mismatch: expected 2, actual 3");
}

TEST(CommitRuntimeErrorSource, OnlyFourVariantsCarryOne) {
  const SharedError wal = share_error(WalServiceError(WalServiceError::RecordTooLarge{10, 5}));
  const CommitRuntimeError lower = C::LowerLayer{CommitLowerLayer::WalService,
                                                 "WAL append failed before commit visibility", wal};
  EXPECT_EQ(lower.message(), "commit lower layer wal service failed: WAL append failed before commit visibility");
  EXPECT_EQ(lower.source(), wal.get());

  // A variant that has a source field may hold null there. source() then returns null, just as it
  // does for InvalidBatch below.
  const CommitRuntimeError uncertain = C::DurabilityUncertain{sample_branch(), CommitVersion{3}, "sync failed", nullptr};
  EXPECT_EQ(uncertain.source(), nullptr);
  EXPECT_EQ(uncertain.message(),
            "commit version 3 for branch 00112233-4455-6677-8899-aabbccddeeff has uncertain durability: sync failed");
  EXPECT_EQ(CommitRuntimeError(C::InvalidBatch{"empty"}).source(), nullptr);

  // A copy shares the same source.
  const CommitRuntimeError copy = lower;
  // Pointer equality, not equal text, proves that copying did not clone the WAL error.
  EXPECT_EQ(copy.source(), wal.get());
  // The debug form expands the nested error inside Some(...), so the 10 and 5 show up here
  // although the message leaves them out.
  EXPECT_EQ(lower.debug_string(),
            "LowerLayer { layer: WalService, reason: \"WAL append failed before commit visibility\", source: "
            "Some(RecordTooLarge { bytes: 10, segment_size: 5 }) }");
}

}  // namespace
}  // namespace velmor::storage
