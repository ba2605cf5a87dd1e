/*
 * Reads and publishes manifest objects through the backend, turning backend failures into
 * ManifestServiceError values that carry the manifest's kind. A publication counts as done once
 * the durable publish has succeeded and the outcome it reports has passed the check on name, size
 * and durability.
 */
#include "storage/manifest/manifest_publication.h"

#include "storage/backend/object_publication.h"

namespace velmor::storage {

// Example: 120 bytes are handed over and the outcome reports 118 under the right name. The error
// names "size_bytes", and the durability is not looked at.
std::expected<void, ManifestServiceError> check_publish_outcome_facts(ManifestKind kind, const ObjectName& name,
                                                                      std::uint64_t size,
                                                                      const PublishOutcome& outcome) {
  StaticText field{};
  if (outcome.object != name) {
    field = "object";
  } else if (outcome.metadata.size_bytes != size) {
    field = "size_bytes";
  } else if (outcome.durability != PublishDurability::Durable) {
    field = "durability";
  } else {
    return {};
  }
  return std::unexpected(ManifestServiceError{ManifestServiceError::InvalidPublishMetadata{kind, name, field}});
}

std::expected<std::optional<Bytes>, ManifestServiceError> read_manifest_object(const ObjectBackend& backend,
                                                                               ManifestKind kind,
                                                                               const ObjectName& name) {
  auto bytes = backend.read_object(name);
  if (!bytes) {
    // Absence is a normal answer, so it is told apart before the error is moved into Read.
    if (bytes.error().kind() == BackendErrorKind::NotFound) return std::nullopt;
    return std::unexpected(ManifestServiceError{ManifestServiceError::Read{kind, name, std::move(bytes.error())}});
  }
  return std::move(*bytes);
}

std::expected<PublishOutcome, ManifestServiceError> publish_manifest_bytes(ObjectBackend& backend, ManifestKind kind,
                                                                         const ObjectName& name, BytesView bytes,
                                                                         PublishMode mode) {
  auto outcome = publish_object_durably(backend, name, bytes, mode);
  if (!outcome) return std::unexpected(ManifestServiceError{ManifestServiceError::Publish{kind, std::move(outcome.error())}});
  // The publish has already returned success here, so an error from this check does not mean that
  // the stored object is unchanged.
  if (auto facts = check_publish_outcome_facts(kind, name, bytes.size(), *outcome); !facts) {
    return std::unexpected(std::move(facts.error()));
  }
  return std::move(*outcome);
}

}  // namespace velmor::storage
