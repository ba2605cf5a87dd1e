#pragma once
// The table manifest object of each branch, "tables/<branch>/manifest", and
// the listing of the "tables" family. Every failure is a
// ManifestServiceError of kind Table.

#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/names/object_layout.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/format/table_manifest.h"

namespace velmor::storage {

struct PublishedTableManifest {
  TableManifest manifest;
  PublishOutcome outcome;
};

// One listed object of the "tables" family: a branch's table manifest (with
// its decoded manifest) or a table data object.
struct TableObjectListing {
  ObjectName object;
  TableObjectRef ref;
  std::optional<TableManifest> manifest;  // BranchManifest only
};

// Decodes and checks that the manifest belongs to `branch_id` (field "branch_id").
std::expected<TableManifest, ManifestServiceError> decode_branch_table_manifest_object(const BranchId& branch_id,
                                                                                       const ObjectName& object,
                                                                                       BytesView bytes);

// None when the branch has no manifest object (NotFound or no bytes).
std::expected<std::optional<TableManifest>, ManifestServiceError> read_branch_table_manifest(
    ObjectBackend& backend, const BranchId& branch_id);
std::expected<PublishedTableManifest, ManifestServiceError> publish_branch_table_manifest(
    ObjectBackend& backend, const BranchId& branch_id, const TableManifest& manifest);
// Deleting an absent manifest is success.
std::expected<void, ManifestServiceError> remove_branch_table_manifest(ObjectBackend& backend,
                                                                       const BranchId& branch_id);
// Every object under "tables/", ascending by name.
std::expected<std::vector<TableObjectListing>, ManifestServiceError> list_table_objects(ObjectBackend& backend);
// The same names without reading any manifest (`manifest` stays empty), so
// that a caller can take each branch's manifest, and its failure, on its own.
std::expected<std::vector<TableObjectListing>, ManifestServiceError> list_table_object_names(ObjectBackend& backend);

}  // namespace velmor::storage
