/*
 * Pins the text, kinds and source chains of the backend, publish, delete and WAL service errors,
 * and the bit test behind capability masks. The errors nest: a backend error is carried by a
 * publish or delete error, and a WAL error can carry any of several causes, with the inner message
 * appended to the outer one. A change of wording at a lower level therefore shows up in the texts
 * above it.
 */
#include <gtest/gtest.h>

#include "storage/errors/backend_error.h"
#include "storage/errors/wal_service_error.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

TEST(BackendErrorText, MessageAloneAndKindInDebug) {
  // An empty message stays empty and the kind is not put in its place. The kind appears in
  // debug_string(), so logs that need it must use that form.
  const BackendError empty(BackendErrorKind::NotFound, "");
  EXPECT_EQ(empty.message(), "");
  EXPECT_EQ(BackendError(BackendErrorKind::NotFound, "gone").debug_string(),
            "BackendError { kind: NotFound, message: \"gone\" }");
  EXPECT_EQ(BackendError::unsupported(BackendCapability::DurablePublish).message(),
            "backend does not support durable_publish");
  EXPECT_EQ(BackendError::unsupported(BackendCapability::DurablePublish).kind(), BackendErrorKind::UnsupportedOperation);
}

TEST(BackendCapabilities, MaskBitsFollowOrdinals) {
  // 0x3F sets bits 0 to 5, so a capability whose ordinal is 6 or higher is absent. 0x107F below
  // sets bits 0 to 6 and bit 12. Reordering the enum would change the meaning of such masks.
  constexpr CapabilityMask memory = 0x3F;
  EXPECT_TRUE(has_capability(memory, BackendCapability::ObjectMetadata));
  EXPECT_FALSE(has_capability(memory, BackendCapability::DurablePublish));
  EXPECT_FALSE(has_capability(memory, BackendCapability::DurableSync));
  EXPECT_TRUE(has_capability(0x107F, BackendCapability::SingleWriterLock));
  EXPECT_EQ(display_name(BackendCapability::ReadObject), "read_object");
  EXPECT_EQ(display_name(BackendCapability::DurableLink), "durable_link");
}

TEST(PublishAndDeleteErrorText, KindObjectAndBackendMessage) {
  const PublishError before(name("manifest/current"), PublishErrorKind::FailedBeforeVisibility,
                            BackendError(BackendErrorKind::Unknown, "M"));
  EXPECT_EQ(before.message(), "publish failed_before_visibility failed for manifest/current: M");
  const PublishError precondition(name("manifest/current"), PublishErrorKind::PreconditionFailed,
                                  BackendError(BackendErrorKind::AlreadyExists, "M"));
  EXPECT_EQ(precondition.message(), "publish precondition_failed failed for manifest/current: M");
  // The backend error is reachable as the source as well as being quoted in the message, so code
  // can inspect it without parsing text.
  ASSERT_NE(precondition.source(), nullptr);
  EXPECT_EQ(precondition.source()->message(), "M");

  const DeleteError removal(name("wal/0000000000000001"), DeleteErrorKind::RemovalUnknown,
                            BackendError(BackendErrorKind::Interrupted, "EINTR"));
  EXPECT_EQ(removal.message(), "delete removal_unknown failed for wal/0000000000000001: EINTR");
  EXPECT_EQ(before.debug_string(),
            "PublishError { object: ObjectName(\"manifest/current\"), kind: FailedBeforeVisibility, source: "
            "BackendError { kind: Unknown, message: \"M\" } }");
}

TEST(WalServiceErrorText, OperationsAndFieldOrderInSentences) {
  using W = WalServiceError;
  const ObjectName seg = name("wal/0000000000000003");
  // Fields are given as expected, then actual, but the sentence names the actual value first:
  // {4096, 4100} reads "started at offset 4100, expected 4096". Using two different numbers makes
  // a swap visible.
  EXPECT_EQ(WalServiceError(W::UnexpectedAppendOffset{seg, 4096, 4100}).message(),
            "WAL append at wal/0000000000000003 started at offset 4100, expected 4096");
  EXPECT_EQ(WalServiceError(W::UnexpectedAppendLength{seg, 10, 8}).message(),
            "WAL append at wal/0000000000000003 wrote 8 bytes, expected 10");
  EXPECT_EQ(WalServiceError(W::UnexpectedObjectSize{seg, 10, 8}).message(),
            "WAL object wal/0000000000000003 has size 8, expected 10");
  // Equality is the edge of the strict rule: an end offset of 10 in a 10-byte object leaves
  // nothing to cut off.
  EXPECT_EQ(WalServiceError(W::InvalidTruncation{3, 10, 10}).message(),
            "invalid WAL truncation fact for segment 3: valid_end_offset 10 must be strictly less than object_size 10");
  EXPECT_EQ(WalServiceError(W::Backend{WalOperation::Append, seg, BackendError(BackendErrorKind::NoSpace, "full")})
                .message(),
            "failed to append WAL record at wal/0000000000000003: full");
  const PublishError publish(seg, PublishErrorKind::Unsupported,
                             BackendError::unsupported(BackendCapability::DurablePublish));
  // The prefix does not name the object, because the publish error's own message already does.
  EXPECT_EQ(WalServiceError(W::Publish{WalOperation::CreateSegment, publish}).message(),
            "failed to create WAL segment: " + publish.message());
  EXPECT_EQ(WalServiceError(W::UnsupportedCapability{BackendCapability::AppendObject}).message(),
            "backend does not support WAL capability append_object");
  EXPECT_EQ(WalServiceError(W::ActiveObjectLost{4}).message(),
            "active WAL segment 4 vanished under a live writer; the log cannot be synced again");
}

TEST(WalServiceErrorSource, OnlyWrappingVariantsExposeTheirCause) {
  using W = WalServiceError;
  const ObjectName seg = name("wal/0000000000000003");
  // These variants hold plain numbers and wrap no other error, so source() must be null for them.
  EXPECT_EQ(WalServiceError(W::RecordTooLarge{100, 50}).source(), nullptr);
  EXPECT_EQ(WalServiceError(W::RepairUncertain{1}).source(), nullptr);
  EXPECT_EQ(WalServiceError(W::ActiveObjectLost{1}).source(), nullptr);

  const WalServiceError format = W::Format{WalOperation::Read, seg, StorageFormatError::InvalidMagic{"wal"}};
  EXPECT_EQ(format.message(), "failed to read WAL segment bytes at wal/0000000000000003: wal magic is invalid");
  const StorageError* source = format.source();
  ASSERT_NE(source, nullptr);
  EXPECT_NE(error_as<StorageFormatError>(source), nullptr);
  EXPECT_EQ(source->source(), nullptr);
  // The cause is printed twice, since the outer message already includes the inner one and the
  // chain text then adds each source again. The null source checked above is what ends the chain.
  EXPECT_EQ(error_chain_text(format),
            "failed to read WAL segment bytes at wal/0000000000000003: wal magic is invalid; caused by: wal magic is "
            "invalid");
}

}  // namespace
}  // namespace velmor::storage
