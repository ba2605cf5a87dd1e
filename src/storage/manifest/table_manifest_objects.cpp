/*
 * Turns branch ids into manifest object names and moves table manifests between memory and the
 * object backend: read, publish, remove, and list the whole tables family. No state is kept
 * between calls, so the caller supplies any ordering or locking. Reading, publishing and listing
 * share one decode step that ties a manifest's content to the branch it is stored under. Each
 * layer's error is wrapped as a ManifestServiceError and returned to the caller.
 */
#include "storage/manifest/table_manifest_objects.h"

#include <algorithm>

#include "storage/manifest/manifest_publication.h"

namespace velmor::storage {
namespace {

using M = ManifestServiceError;
constexpr ManifestKind kTableKind = ManifestKind::Table;

std::expected<ObjectName, ManifestServiceError> manifest_name(const BranchId& branch_id) {
  auto name = table_manifest_object_name(branch_id.to_string());
  if (!name) return std::unexpected(M{M::Layout{kTableKind, std::move(name.error())}});
  return std::move(*name);
}

}  // namespace

// Bytes that decode well are still refused when they name another branch: a manifest of branch A
// found under B's name gives InvalidRecoveryFact "branch_id", so B never takes over A's table
// list.
std::expected<TableManifest, ManifestServiceError> decode_branch_table_manifest_object(const BranchId& branch_id,
                                                                                       const ObjectName& object,
                                                                                       BytesView bytes) {
  auto decoded = decode_table_manifest(bytes);
  if (!decoded) return std::unexpected(M{M::Decode{kTableKind, object, std::move(decoded.error())}});
  if (decoded->branch_id != branch_id) return std::unexpected(M{M::InvalidRecoveryFact{kTableKind, object, "branch_id"}});
  return std::move(*decoded);
}

std::expected<std::optional<TableManifest>, ManifestServiceError> read_branch_table_manifest(
    ObjectBackend& backend, const BranchId& branch_id) {
  auto name = manifest_name(branch_id);
  if (!name) return std::unexpected(std::move(name.error()));
  auto bytes = read_manifest_object(backend, kTableKind, *name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing object and a zero-length one both mean "no manifest yet", which is a success with
  // nullopt, not an error.
  if (!*bytes || (*bytes)->empty()) return std::nullopt;
  auto decoded = decode_branch_table_manifest_object(branch_id, *name, **bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(*decoded);
}

std::expected<PublishedTableManifest, ManifestServiceError> publish_branch_table_manifest(
    ObjectBackend& backend, const BranchId& branch_id, const TableManifest& manifest) {
  auto name = manifest_name(branch_id);
  if (!name) return std::unexpected(std::move(name.error()));
  // Checked before anything is written, because Replace would otherwise put another branch's table
  // list over this branch's manifest.
  if (manifest.branch_id != branch_id) return std::unexpected(M{M::InvalidRecoveryFact{kTableKind, *name, "branch_id"}});
  // The decode callback applies the same branch check to the bytes it is handed. Both callbacks
  // capture locals by reference, so they must not outlive this call.
  auto published = publish_manifest_record(
      backend, kTableKind, *name, PublishMode::Replace, [&] { return encode_table_manifest(manifest); },
      [&](BytesView bytes) { return decode_branch_table_manifest_object(branch_id, *name, bytes); });
  if (!published) return std::unexpected(std::move(published.error()));
  return PublishedTableManifest{std::move(published->first), std::move(published->second)};
}

// Deletes the manifest object alone; the table objects it listed stay in the backend.
std::expected<void, ManifestServiceError> remove_branch_table_manifest(ObjectBackend& backend,
                                                                       const BranchId& branch_id) {
  auto name = manifest_name(branch_id);
  if (!name) return std::unexpected(std::move(name.error()));
  auto deleted = backend.delete_object(*name);
  if (!deleted) return std::unexpected(M{M::Delete{kTableKind, std::move(deleted.error())}});
  return {};
}

namespace {

// All or nothing: one unparsable name or undecodable manifest fails the whole listing, so a caller
// never mistakes a partial list for a full one.
std::expected<std::vector<TableObjectListing>, ManifestServiceError> list_table_family(ObjectBackend& backend,
                                                                                     bool read_manifests) {
  auto prefix = family_prefix(ObjectFamily::Tables);
  if (!prefix) return std::unexpected(M{M::Layout{kTableKind, std::move(prefix.error())}});
  auto names = backend.list_prefix(*prefix);
  if (!names) return std::unexpected(M{M::List{kTableKind, *prefix, std::move(names.error())}});
  // Sorted by name, so the result does not depend on the backend's listing order.
  std::sort(names->begin(), names->end());
  std::vector<TableObjectListing> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    auto parsed = parse_table_object_name(name.view());
    if (!parsed) return std::unexpected(M{M::Layout{kTableKind, std::move(parsed.error())}});
    if (!*parsed) continue;  // not below "tables/": the listing prefix rules it out
    // `name` is copied, not moved, since the manifest steps below still need it.
    TableObjectListing entry{name, std::move(**parsed), std::nullopt};
    if (entry.ref.kind == TableObjectRef::Kind::BranchManifest) {
      auto branch = parse_branch_id(entry.ref.branch);
      // Checked even when manifests are not read, so a bad branch id in a manifest's name fails
      // both kinds of listing.
      if (!branch) return std::unexpected(M{M::InvalidRecoveryFact{kTableKind, name, "branch_id"}});
      if (read_manifests) {
        auto bytes = read_manifest_object(backend, kTableKind, name);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (!*bytes) continue;  // removed since the listing
        // Only a vanished object is skipped above; an empty one reaches the decoder, unlike in
        // read_branch_table_manifest.
        auto decoded = decode_branch_table_manifest_object(*branch, name, **bytes);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        entry.manifest = std::move(*decoded);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::expected<std::vector<TableObjectListing>, ManifestServiceError> list_table_objects(ObjectBackend& backend) {
  return list_table_family(backend, true);
}

// Reads no manifest content, so `manifest` stays nullopt in every entry, even those of kind
// BranchManifest.
std::expected<std::vector<TableObjectListing>, ManifestServiceError> list_table_object_names(ObjectBackend& backend) {
  return list_table_family(backend, false);
}

}  // namespace velmor::storage
