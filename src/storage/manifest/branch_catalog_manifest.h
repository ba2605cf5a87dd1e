#pragma once
// The branch catalog "manifest/branch-catalog": the durable list of storage
// branches with their generations and lifecycle facts, rewritten whole with a
// growing sequence on every branch create, fork, clear or delete.
//   "VMBC" | u32 version 1 | database_id (16) | u64 sequence | u32 n
//   | n entries | u32 CRC-32
// One entry: branch id (16) | u64 generation | u8 status | u8 flags (bit 0
// fork origin, bit 1 created_at, bit 2 deleted_at) | u64 epoch | then, when
// flagged, parent id (16) + u64 fork version | u64 created_at | u64 deleted_at.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/bytes.h"
#include "storage/ids/database_id.h"

namespace velmor::storage {

inline constexpr std::size_t kMaxBranchCatalogEntries = 4096;
inline constexpr std::size_t kEmptyBranchCatalogBytes = 40;

enum class BranchCatalogStatus : std::uint8_t { Active = 0, Deleted = 1 };

struct BranchForkOrigin {
  BranchId parent;
  std::uint64_t fork_version = 0;
  bool operator==(const BranchForkOrigin&) const = default;
};

struct BranchCatalogEntry {
  BranchId branch_id;
  std::uint64_t generation = 1;
  BranchCatalogStatus status = BranchCatalogStatus::Active;
  std::uint64_t epoch = 0;
  std::optional<BranchForkOrigin> fork_origin;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> deleted_at;  // only when Deleted
  bool operator==(const BranchCatalogEntry&) const = default;
};

// Entries strictly ascending by branch id.
struct BranchCatalogManifest {
  DatabaseId database_id{};
  std::uint64_t sequence = 1;
  std::vector<BranchCatalogEntry> entries;
  bool operator==(const BranchCatalogManifest&) const = default;
};

struct PublishedBranchCatalog {
  BranchCatalogManifest catalog;  // decoded back from the published bytes
  PublishOutcome outcome;
};

// The record checks of the writer, in order; nothing is encoded on failure.
std::expected<Bytes, StorageFormatError> encode_branch_catalog(const BranchCatalogManifest& catalog);
std::expected<BranchCatalogManifest, StorageFormatError> decode_branch_catalog_bytes(BytesView bytes);
// decode_branch_catalog_bytes wrapped as Decode {object, source}.
std::expected<BranchCatalogManifest, ManifestServiceError> decode_branch_catalog(const ObjectName& object,
                                                                                BytesView bytes);

// None when the catalog was never published.
std::expected<std::optional<BranchCatalogManifest>, ManifestServiceError> load_branch_catalog(ObjectBackend& backend);
// Check and encode (Encode), decode back (Decode), publish durably with
// Replace (Publish), check the outcome (InvalidPublishMetadata).
std::expected<PublishedBranchCatalog, ManifestServiceError> write_branch_catalog_object(
    ObjectBackend& backend, const BranchCatalogManifest& catalog);

}  // namespace velmor::storage
