#include "storage/compaction/streamed_rewrite_output.h"

#include <algorithm>

#include "storage/backend/object_publication.h"
#include "storage/base/byte_io.h"
#include "storage/format/table_frame.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

constexpr std::uint64_t kReadBackChunk = 256 * 1024;

L written_failed(const ObjectName& name, StaticText reason, BackendError e) {
  return L{L::RewritePublicationOrphaned{{name}, reason, share_error(std::move(e))}};
}

// The builder's first write (the header's room, then the first blocks)
// lands at 0, where the handle starts.
class StreamedTableObject final : public RewriteOutputStream {
 public:
  StreamedTableObject(BackendHandle backend, ObjectName name, std::unique_ptr<ObjectAppender> appender)
      : backend_(std::move(backend)), name_(std::move(name)), appender_(std::move(appender)) {}

  bool write(std::uint64_t offset, BytesView bytes) override {
    if (failure_) return false;
    if (offset != position_) {
      return fail("table rewrite output stream write failed",
                  BackendError(BackendErrorKind::MetadataMismatch, "table object stream write out of order"));
    }
    auto appended = appender_->append(bytes);
    if (!appended) return fail("table rewrite output stream write failed", std::move(appended.error()));
    position_ = appended->position_after;
    return true;
  }

  bool finish(BytesView header, std::uint64_t byte_count) override {
    if (failure_) return false;
    if (byte_count != position_ || header.size() > position_) {
      return fail("table rewrite output stream write failed",
                  BackendError(BackendErrorKind::MetadataMismatch, "table object stream size differs from its writes"));
    }
    // A second handle writes the header in place; the data sync of either
    // handle covers the whole file.
    auto head = backend_->open_append(name_, 0);
    if (!head || !*head) {
      return fail("table rewrite output stream header write failed",
                  head ? BackendError(BackendErrorKind::UnsupportedOperation, "append handle lost") : std::move(head.error()));
    }
    if (auto wrote = (*head)->append(header); !wrote) {
      return fail("table rewrite output stream header write failed", std::move(wrote.error()));
    }
    // The file and its directory entry, which its creation left unsynced,
    // become durable together here, before anything can name the object.
    if (auto synced = backend_->durable_sync(name_); !synced) {
      return fail("table rewrite output stream sync failed", std::move(synced.error()));
    }
    auto named = appender_->still_named();
    if (!named) return fail("table rewrite output stream sync failed", std::move(named.error()));
    if (*named == ObjectAppender::Named::No) {
      return fail("table rewrite output stream sync failed",
                  BackendError(BackendErrorKind::NotFound, "table object was unlinked while it was written"));
    }
    finished_ = true;
    return true;
  }

  const std::optional<LifecycleError>& failure() const override { return failure_; }

  void abandon() override {
    if (finished_ || abandoned_) return;
    abandoned_ = true;
    appender_.reset();
    (void)backend_->delete_object(name_);
  }

 private:
  bool fail(StaticText reason, BackendError e) {
    failure_ = written_failed(name_, reason, std::move(e));
    return false;
  }

  BackendHandle backend_;
  ObjectName name_;
  std::unique_ptr<ObjectAppender> appender_;
  std::uint64_t position_ = 0;
  std::optional<LifecycleError> failure_;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace

std::expected<std::shared_ptr<RewriteOutputStream>, LifecycleError> open_streamed_table_object(
    const BackendHandle& backend, const ObjectName& name) {
  const CapabilityMask caps = backend->capabilities();
  for (BackendCapability needed : {BackendCapability::DurablePublish, BackendCapability::DurableSync,
                                   BackendCapability::ReadRange}) {
    if (!has_capability(caps, needed)) return std::shared_ptr<RewriteOutputStream>{};
  }
  // Created without a sync, never over an object already there: until the
  // stream's finish syncs the file and its directory, nothing names the
  // object, and a crash leaves at most an unreferenced file for the sweep.
  // Syncing the creation as well cost each output two more syncs (the room's
  // bytes and the directory), waited for before the first row was merged.
  // The zeros are the header's room.
  const Bytes room(kTableHeaderSize, 0);
  auto created = backend->write_object(name, room);
  if (!created) {
    const PublishErrorKind kind = created.error().kind() == BackendErrorKind::AlreadyExists
                                      ? PublishErrorKind::PreconditionFailed
                                      : PublishErrorKind::FailedBeforeVisibility;
    return std::unexpected(L{L::RewritePublicationFailed{"table rewrite output stream open failed",
                                                         share_error(PublishError(name, kind, std::move(created.error())))}});
  }
  // The header is written over its room at the end: a handle that cannot
  // write over bytes already there (one that only appends at the object's
  // end) is found out here, by writing the room again, and the output is
  // then built in memory. Any other failure shows again when it is.
  std::unique_ptr<ObjectAppender> appender;
  if (auto probe = backend->open_append(name, 0); probe && *probe && (*probe)->append(room)) {
    if (auto opened = backend->open_append(name, 0); opened) appender = std::move(*opened);
  }
  if (!appender) {
    (void)backend->delete_object(name);
    return std::shared_ptr<RewriteOutputStream>{};
  }
  auto stream = std::make_shared<StreamedTableObject>(backend, name, std::move(appender));
  return std::shared_ptr<RewriteOutputStream>(std::move(stream));
}

std::expected<void, LifecycleError> verify_streamed_table_object(const ObjectBackend& backend, const ObjectName& name,
                                                                 std::uint64_t byte_count, std::uint32_t crc32) {
  auto meta = backend.object_metadata(name);
  if (!meta) return std::unexpected(written_failed(name, "table rewrite output read-back failed", std::move(meta.error())));
  auto mismatch = [&](const char* what) {
    return std::unexpected(written_failed(name, "table rewrite output read-back differs from the built table",
                                          BackendError(BackendErrorKind::MetadataMismatch, what)));
  };
  if (meta->size_bytes != byte_count) return mismatch("stored table object size differs from the built table");
  std::uint32_t crc = 0;
  for (std::uint64_t at = 0; at < byte_count; at += kReadBackChunk) {
    const std::uint64_t n = std::min(kReadBackChunk, byte_count - at);
    auto part = backend.read_range(name, at, n);
    if (!part) return std::unexpected(written_failed(name, "table rewrite output read-back failed", std::move(part.error())));
    if (part->size() != n) return mismatch("stored table object is shorter than the built table");
    crc = crc32_update(crc, *part);
  }
  if (crc != crc32) return mismatch("stored table object bytes differ from the built table");
  return {};
}

}  // namespace velmor::storage
