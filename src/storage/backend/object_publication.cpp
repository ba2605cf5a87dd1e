/*
 * Puts checks around a backend's publication and metadata calls. A writer publishes through the
 * capability gate, then can hand the outcome to verify_object_metadata, which compares it with the
 * name and size the writer expected. The functions keep no state of their own.
 */
#include "storage/backend/object_publication.h"

namespace velmor::storage {

std::expected<PublishOutcome, PublishError> publish_object_durably(ObjectBackend& backend, const ObjectName& name,
                                                                   BytesView bytes, PublishMode mode) {
  const CapabilityMask capabilities = backend.capabilities();
  if (!has_capability(capabilities, BackendCapability::DurablePublish)) {
    return std::unexpected(PublishError::unsupported(name, BackendCapability::DurablePublish));
  }
  if (!has_capability(capabilities, BackendCapability::DurableSync)) {
    return std::unexpected(PublishError::unsupported(name, BackendCapability::DurableSync));
  }
  // Both capabilities are present here; the outcome is returned as the backend gave it, without
  // checking its durability field.
  return backend.publish_object(name, bytes, mode);
}

std::expected<bool, TableObjectStoreError> object_exists(const ObjectBackend& backend, const ObjectName& name) {
  auto metadata = backend.object_metadata(name);
  if (metadata) return true;
  // Only NotFound proves absence. Any other error leaves the question open, so it must not be read
  // as false.
  if (metadata.error().kind() == BackendErrorKind::NotFound) return false;
  return std::unexpected(TableObjectStoreError::Metadata{name, std::move(metadata.error())});
}

std::expected<void, PublishMetadataMismatch> verify_object_metadata(const ObjectName& expected_name,
                                                                    std::uint64_t expected_size,
                                                                    const PublishOutcome& outcome) {
  // The first mismatch wins: an outcome with both a wrong size and a non-durable state reports
  // "size_bytes".
  if (outcome.object != expected_name) return std::unexpected(PublishMetadataMismatch{expected_name, "object"});
  if (outcome.metadata.size_bytes != expected_size) {
    return std::unexpected(PublishMetadataMismatch{expected_name, "size_bytes"});
  }
  if (outcome.durability != PublishDurability::Durable) {
    return std::unexpected(PublishMetadataMismatch{expected_name, "durability"});
  }
  return {};
}

}  // namespace velmor::storage
