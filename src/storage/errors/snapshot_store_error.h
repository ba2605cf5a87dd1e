#pragma once
// SnapshotStoreError: failures of the snapshot container store.

#include <cstdint>
#include <string>
#include <variant>

#include "storage/names/object_name.h"
#include "storage/errors/backend_error.h"
#include "storage/names/object_name_error.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/variant_error.h"
#include "storage/ids/database_id.h"

namespace velmor::storage {

class SnapshotStoreError final : public StorageError {
 public:
  struct InvalidSnapshotFact {  // "snapshot {snapshot_id} has invalid fact {field}"
    std::uint64_t snapshot_id = 0;
    StaticText field{};
  };
  struct UnsupportedCapability {  // "backend does not support {capability}"
    BackendCapability capability{};
  };
  struct Layout {  // "failed to build snapshot object name: {source}"
    ObjectNameError source;
  };
  struct List {  // "failed to list snapshot objects: {source}"
    BackendError source;
  };
  struct InvalidListedObject {  // "snapshot listing contains invalid object {object}: {source}"
    ObjectName object;
    BackendError source;
  };
  struct Missing {  // "snapshot {snapshot_id} object {object} is missing"
    ObjectName object;
    std::uint64_t snapshot_id = 0;
  };
  struct Read {  // "failed to read snapshot {snapshot_id} object {object}: {source}"
    ObjectName object;
    std::uint64_t snapshot_id = 0;
    BackendError source;
  };
  struct Decode {  // "failed to decode snapshot {snapshot_id} object {object}: {source}"
    ObjectName object;
    std::uint64_t snapshot_id = 0;
    StorageFormatError source;
  };
  struct Visit {  // "snapshot {snapshot_id} object {object} section visit failed: {source}"
    ObjectName object;
    std::uint64_t snapshot_id = 0;
    StorageFormatError source;
  };
  struct Encode {  // "failed to encode snapshot {snapshot_id} object {object}: {source}"
    ObjectName object;
    std::uint64_t snapshot_id = 0;
    StorageFormatError source;
  };
  struct Publish {  // "failed to publish snapshot {snapshot_id}: {source}"
    std::uint64_t snapshot_id = 0;
    PublishError source;
  };
  struct InvalidPublishMetadata {  // "snapshot {snapshot_id} object {object} has invalid publish metadata {field}"
    ObjectName object;
    std::uint64_t snapshot_id = 0;
    StaticText field{};
  };
  struct CodecMismatch {
    ObjectName object;
    std::uint64_t snapshot_id = 0;
    std::string expected{};
    std::string actual{};
  };
  struct DatabaseMismatch {
    ObjectName object;
    std::uint64_t snapshot_id = 0;
    DatabaseId expected{};
    DatabaseId actual{};
  };
  struct SnapshotIdMismatch {  // "snapshot object {object} id mismatch: expected {expected}, found {actual}"
    ObjectName object;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };

  using Variant = std::variant<InvalidSnapshotFact, UnsupportedCapability, Layout, List, InvalidListedObject, Missing,
                               Read, Decode, Visit, Encode, Publish, InvalidPublishMetadata, CodecMismatch,
                               DatabaseMismatch, SnapshotIdMismatch>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(SnapshotStoreError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

using SnapshotServiceError = SnapshotStoreError;

}  // namespace velmor::storage
