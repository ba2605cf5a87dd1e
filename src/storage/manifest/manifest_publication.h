#pragma once
// The check every manifest publication runs on what the backend reports:
// the object name ("object"), then the size ("size_bytes"), then a Durable
// outcome ("durability"); the first difference is InvalidPublishMetadata of
// the manifest's kind.

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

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

// A manifest record published safely: `encode()` gives its bytes (a format
// failure is Encode and nothing is written), `decode(bytes)` must read them
// back (its error is returned unchanged: bytes that do not read back are
// never published), then publish_manifest_bytes. Gives the record as decoded
// back and the outcome.
template <class Encode, class Decode>
auto publish_manifest_record(ObjectBackend& backend, ManifestKind kind, const ObjectName& name, PublishMode mode,
                             Encode&& encode, Decode&& decode)
    -> std::expected<std::pair<typename std::invoke_result_t<Decode, BytesView>::value_type, PublishOutcome>,
                     ManifestServiceError> {
  auto bytes = encode();
  if (!bytes) return std::unexpected(ManifestServiceError{ManifestServiceError::Encode{kind, name, std::move(bytes.error())}});
  auto decoded = decode(BytesView(*bytes));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto outcome = publish_manifest_bytes(backend, kind, name, *bytes, mode);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::pair{std::move(*decoded), std::move(*outcome)};
}

}  // namespace velmor::storage
