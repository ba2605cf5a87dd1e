/*
 * Supplies what a backend gets for the operations it does not override. Some defaults are built
 * from other virtual calls: ranged reads go through read_range, a copy through read_object and
 * publish_object, and batches loop over the single-item operation, so overriding that one changes
 * the batch too. Others refuse with an error. Pruning, mapping and opening an appender instead
 * succeed with an empty answer, which callers must tell apart from a refusal.
 */
#include "storage/backend/object_backend.h"

namespace velmor::storage {

std::uint64_t ObjectBackend::prune_empty_directories(const ObjectPrefix&) { return 0; }

std::expected<void, BackendError> ObjectBackend::read_range_into(const ObjectName& name, std::uint64_t offset,
                                                                 std::uint64_t length, Bytes& out) const {
  // `out` is assigned only after the read succeeds, so a failed read leaves its old contents in
  // place. The move swaps in the buffer read_range allocated; reusing the memory of `out` takes an
  // override.
  auto bytes = read_range(name, offset, length);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out = std::move(*bytes);
  return {};
}

std::expected<std::unique_ptr<WriterLockGuard>, BackendError> ObjectBackend::acquire_writer_lock(const ObjectName&) {
  return std::unexpected(BackendError::unsupported(BackendCapability::SingleWriterLock));
}

std::expected<SharedObjectBytes, BackendError> ObjectBackend::shared_object_view(const ObjectName&) const {
  return std::unexpected(BackendError(BackendErrorKind::UnsupportedOperation, "backend does not offer shared object views"));
}

std::expected<std::optional<MappedObjectRange>, BackendError> ObjectBackend::map_range(const ObjectName&,
                                                                                     std::uint64_t,
                                                                                     std::uint64_t) const {
  // An empty optional inside a successful result: the caller tests the expected first, then the
  // optional.
  return std::optional<MappedObjectRange>();
}

std::expected<BackendMetadata, BackendError> ObjectBackend::append_object(const ObjectName&, BytesView) {
  return std::unexpected(BackendError::unsupported(BackendCapability::AppendObject));
}

std::expected<void, BackendError> ObjectBackend::durable_sync(const ObjectName&) {
  return std::unexpected(BackendError::unsupported(BackendCapability::DurableSync));
}

std::expected<void, BackendError> ObjectBackend::durable_sync_all(std::span<const ObjectName> names) {
  for (const ObjectName& name : names) {
    // On a failure the names before this one are already synced and the later ones are not
    // attempted. An empty span succeeds.
    if (auto synced = durable_sync(name); !synced) return synced;
  }
  return {};
}

std::expected<std::unique_ptr<ObjectAppender>, BackendError> ObjectBackend::open_append(const ObjectName&,
                                                                                        std::uint64_t) {
  // Success with a null pointer, so a caller must test the pointer as well before appending.
  return std::unique_ptr<ObjectAppender>{};
}

std::expected<BackendMetadata, BackendError> ObjectBackend::create_object_if_absent(const ObjectName&, BytesView) {
  return std::unexpected(BackendError::unsupported(BackendCapability::ConditionalCreate));
}

std::expected<BackendMetadata, BackendError> ObjectBackend::update_object_if_match(const ObjectName&, BytesView,
                                                                                   const BackendFence&) {
  return std::unexpected(BackendError::unsupported(BackendCapability::ConditionalUpdate));
}

std::expected<PublishOutcome, PublishError> ObjectBackend::link_object(const ObjectName&, const ObjectName& target) {
  // The error carries the target, the name that would have been created, not the source.
  return std::unexpected(PublishError::unsupported(target, BackendCapability::DurableLink));
}

std::expected<PublishOutcome, PublishError> ObjectBackend::publish_durable_copy(const ObjectName& source,
                                                                             const ObjectName& target) {
  auto bytes = read_object(source);
  // Nothing has been published yet, so the target cannot have become visible through this call.
  if (!bytes) return std::unexpected(PublishError(target, PublishErrorKind::FailedBeforeVisibility, std::move(bytes.error())));
  // The whole source stays in memory until the publication returns, and its result is passed on
  // unchanged.
  return publish_object(target, *bytes, PublishMode::Create);
}

std::vector<std::expected<PublishOutcome, PublishError>> ObjectBackend::publish_durable_copies(
    std::span<const ObjectCopy> copies) {
  std::vector<std::expected<PublishOutcome, PublishError>> out;
  out.reserve(copies.size());
  // A failure is stored as that copy's answer and the loop goes on: if the second of three copies
  // fails, the third is still tried and out[1] holds the error.
  for (const ObjectCopy& copy : copies) out.push_back(publish_durable_copy(copy.source, copy.target));
  return out;
}

std::vector<std::expected<DeleteOutcome, DeleteError>> ObjectBackend::delete_objects(std::span<const ObjectName> names) {
  std::vector<std::expected<DeleteOutcome, DeleteError>> out;
  out.reserve(names.size());
  // As with the copies, out[i] answers names[i] even when earlier deletes failed.
  for (const ObjectName& name : names) out.push_back(delete_object(name));
  return out;
}

std::expected<void, BackendError> ObjectAppender::reserve(std::uint64_t, std::uint64_t, Space) {
  return std::unexpected(BackendError(BackendErrorKind::UnsupportedOperation, "append handle cannot reserve space"));
}

std::expected<void, BackendError> ObjectAppender::cut(std::uint64_t) {
  return std::unexpected(BackendError(BackendErrorKind::UnsupportedOperation, "append handle cannot shorten its object"));
}

BackendHandle borrow_backend(ObjectBackend& backend) {
  // The deleter does nothing, so the count never ends the backend's life: its owner must keep it
  // alive until the last copy of the handle is gone.
  return BackendHandle(&backend, [](ObjectBackend*) {});
}

}  // namespace velmor::storage
