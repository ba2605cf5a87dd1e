#pragma once
// The pending releases manifest "manifest/pending-releases": per branch, the
// table identities it released (on delete or clear) that reclamation has not
// dealt with yet. Same header and trailer as the branch catalog:
//   "VMPR" | u32 version 1 | database_id (16) | u64 sequence | u32 n
//   | n entries | u32 CRC-32
// One entry: branch id (16) | u32 count | per identity u32 length + bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/bytes.h"
#include "storage/ids/database_id.h"

namespace velmor::storage {

inline constexpr std::size_t kMaxPendingReleaseEntries = 4096;
inline constexpr std::size_t kMaxReleasedTableIdentities = 4096;
inline constexpr std::size_t kEmptyPendingReleasesBytes = 40;

// Identities: 1 to 256 bytes of UTF-8 without "/" or a zero byte, strictly
// ascending in byte order.
struct PendingReleaseEntry {
  BranchId branch_id;
  std::vector<std::string> released_tables;
  bool operator==(const PendingReleaseEntry&) const = default;
};

// Entries strictly ascending by branch id.
struct PendingReleasesManifest {
  DatabaseId database_id{};
  std::uint64_t sequence = 1;
  std::vector<PendingReleaseEntry> entries;
  bool operator==(const PendingReleasesManifest&) const = default;
};

struct PublishedPendingReleases {
  PendingReleasesManifest manifest;  // decoded back from the published bytes
  PublishOutcome outcome;
};

std::expected<void, StorageFormatError> validate_released_table_identities(
    const std::vector<std::string>& identities);
std::expected<PendingReleasesManifest, StorageFormatError> build_pending_releases_manifest(
    const DatabaseId& database_id, std::uint64_t sequence, std::vector<PendingReleaseEntry> entries);

std::expected<Bytes, StorageFormatError> encode_pending_releases(const PendingReleasesManifest& manifest);
std::expected<PendingReleasesManifest, StorageFormatError> decode_pending_releases_bytes(BytesView bytes);
std::expected<PendingReleasesManifest, ManifestServiceError> decode_pending_releases(const ObjectName& object,
                                                                                    BytesView bytes);

std::expected<std::optional<PendingReleasesManifest>, ManifestServiceError> load_pending_releases(
    ObjectBackend& backend);
std::expected<PublishedPendingReleases, ManifestServiceError> write_pending_releases_object(
    ObjectBackend& backend, const PendingReleasesManifest& manifest);

}  // namespace velmor::storage
