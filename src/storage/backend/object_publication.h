#pragma once
// The three operations every durable writer builds on the backend: the
// durable publication gate, an existence test, and the check of a
// publication's outcome.

#include <cstdint>
#include <expected>

#include "storage/backend/object_backend.h"
#include "storage/base/static_text.h"
#include "storage/errors/table_object_errors.h"

namespace velmor::storage {

// Refuses before touching the backend unless it offers durable publication
// and durable sync (each refusal a PublishError of kind unsupported naming
// the capability); otherwise publishes with `mode` and returns its result.
std::expected<PublishOutcome, PublishError> publish_object_durably(ObjectBackend& backend, const ObjectName& name,
                                                                   BytesView bytes, PublishMode mode);

// true when the metadata call succeeds, false on NotFound, otherwise the
// table object store's metadata failure.
std::expected<bool, TableObjectStoreError> object_exists(const ObjectBackend& backend, const ObjectName& name);

// The failure of verify_object_metadata: the expected object and the field
// that did not match ("object", "size_bytes" or "durability").
struct PublishMetadataMismatch {
  ObjectName object;
  StaticText field;
};

std::expected<void, PublishMetadataMismatch> verify_object_metadata(const ObjectName& expected_name,
                                                                    std::uint64_t expected_size,
                                                                    const PublishOutcome& outcome);

}  // namespace velmor::storage
