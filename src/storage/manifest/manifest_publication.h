#pragma once
// The check every manifest publication runs on what the backend reports:
// the object name ("object"), then the size ("size_bytes"), then a Durable
// outcome ("durability"); the first difference is InvalidPublishMetadata of
// the manifest's kind.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/backend/object_backend.h"
#include "storage/errors/backend_error.h"
#include "storage/errors/manifest_store_error.h"

namespace velmor::storage {

using ManifestKind = ManifestRole;

std::expected<void, ManifestServiceError> check_publish_outcome_facts(ManifestKind kind, const ObjectName& name,
                                                                      std::uint64_t size,
                                                                      const PublishOutcome& outcome);

// Reads a manifest object whole: none when it does not exist (NotFound),
// Read {object, source} for any other backend failure.
std::expected<std::optional<Bytes>, ManifestServiceError> read_manifest_object(const ObjectBackend& backend,
                                                                               ManifestKind kind,
                                                                               const ObjectName& name);

// The durable publication step every manifest writer ends with, once its
// bytes are encoded and proven to decode: publish_object_durably with `mode`
// (a failure is Publish) and the outcome check above.
std::expected<PublishOutcome, ManifestServiceError> publish_manifest_bytes(ObjectBackend& backend, ManifestKind kind,
                                                                         const ObjectName& name, BytesView bytes,
                                                                         PublishMode mode);

}  // namespace velmor::storage
