#pragma once
// The check every manifest publication runs on what the backend reports:
// the object name ("object"), then the size ("size_bytes"), then a Durable
// outcome ("durability"); the first difference is InvalidPublishMetadata of
// the manifest's kind.

#include <cstdint>
#include <expected>

#include "storage/errors/backend_error.h"
#include "storage/errors/manifest_store_error.h"

namespace velmor::storage {

using ManifestKind = ManifestRole;

std::expected<void, ManifestServiceError> check_publish_outcome_facts(ManifestKind kind, const ObjectName& name,
                                                                      std::uint64_t size,
                                                                      const PublishOutcome& outcome);

}  // namespace velmor::storage
