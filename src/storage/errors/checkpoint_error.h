#pragma once
// CheckpointError: failures of a checkpoint, which publishes a snapshot and
// then updates the database manifest.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "storage/names/object_name.h"
#include "storage/errors/backend_error.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/errors/snapshot_store_error.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/base/variant_error.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/database_id.h"
#include "storage/ids/timestamp.h"

namespace velmor::storage {

enum class CheckpointManifestOperation : std::uint8_t { LoadCurrent = 0, PersistActiveWalSegment = 1 };
std::string_view debug_name(CheckpointManifestOperation op);
// "load current manifest", "persist active WAL segment"
std::string_view display_name(CheckpointManifestOperation op);

// The record of a snapshot that a checkpoint published.
struct CheckpointSnapshot {
  std::uint64_t snapshot_id = 0;
  CommitVersion snapshot_watermark{};
  Timestamp created_at{};
  ObjectName object;
  std::uint64_t section_count = 0;
  std::uint64_t byte_count = 0;
  PublishOutcome publish_outcome;
  std::string debug_string() const;
};

class CheckpointError final : public StorageError {
 public:
  struct Manifest {  // "checkpoint failed to {operation}: {source}"
    CheckpointManifestOperation operation{};
    std::shared_ptr<const ManifestStoreError> source{};
  };
  struct Snapshot {  // "checkpoint failed to publish snapshot: {source}"
    std::shared_ptr<const SnapshotStoreError> source{};
  };
  struct DatabaseMismatch {  // "checkpoint database mismatch: expected {expected}, found {actual}"
    DatabaseId expected{};
    DatabaseId actual{};
  };
  struct InvalidCheckpointFact {  // "checkpoint fact {field} has invalid value {value}"
    StaticText field{};
    std::uint64_t value = 0;
  };
  // "checkpoint published orphan snapshot {snapshot_id} before manifest update failed: {source}"
  struct OrphanSnapshot {
    std::shared_ptr<const CheckpointSnapshot> snapshot{};
    std::shared_ptr<const ManifestStoreError> source{};
  };
  // "checkpoint published snapshot {snapshot_id} before final manifest visibility became uncertain: {source}"
  struct FinalManifestUncertain {
    std::shared_ptr<const CheckpointSnapshot> snapshot{};
    std::shared_ptr<const ManifestStoreError> source{};
  };

  using Variant =
      std::variant<Manifest, Snapshot, DatabaseMismatch, InvalidCheckpointFact, OrphanSnapshot, FinalManifestUncertain>;
  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(CheckpointError)

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override;
};

}  // namespace velmor::storage
