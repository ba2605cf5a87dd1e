/*
 * Settles which manifest a durable open works with: the stored one, or a first one published now.
 * Creation is tried after a listing of the probed families finds nothing, since a new identity
 * would not belong to existing data. Another opener may act between two backend calls, so absence
 * is checked again once objects are found, and a lost creation turns into a load. Comparing the
 * result with the request is a separate step, check_database_manifest_identity.
 */
#include "storage/manifest/database_manifest_open.h"

#include <sys/random.h>

#include <cerrno>

#include "core/panic.h"
#include "storage/names/object_layout.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/manifest/database_manifest_service.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

constexpr ObjectFamily kProbedFamilies[] = {ObjectFamily::Wal, ObjectFamily::Meta, ObjectFamily::Tables,
                                            ObjectFamily::Snapshots, ObjectFamily::Quarantine};

// A manifest that is there but cannot be decoded will not decode on a retry:
// the open reports it as damage (the decode error stays its source, so a
// pre-V1 or future format is still recognised), not as a passing failure of
// the layer below.
LifecycleError manifest_read_failure(ManifestStoreError error) {
  if (error.is<ManifestStoreError::Decode>()) {
    return L{L::RecoveryCorruption{"database manifest failed to decode while opening the database",
                                   share_error(std::move(error))}};
  }
  return lifecycle_error_from_database_manifest_error(std::move(error));
}

}  // namespace

DatabaseId draw_database_id() {
  DatabaseId id{};
  std::size_t filled = 0;
  while (filled < id.size()) {
    // A call may return fewer bytes than asked, so the loop goes on from filled: after 10 of 16
    // bytes the next call asks for 6 at offset 10.
    const ssize_t n = ::getrandom(id.data() + filled, id.size() - filled, 0);
    if (n < 0) {
      // An interrupted call filled nothing, so it is repeated from the same place. Other errors
      // panic, because there is no error result to return and a partly filled id must not be used.
      if (errno == EINTR) continue;
      velmor::panic("secure random source failed while drawing a database identity");
    }
    filled += static_cast<std::size_t>(n);
  }
  return id;
}

std::expected<bool, LifecycleError> durable_objects_exist(ObjectBackend& backend) {
  for (const ObjectFamily family : kProbedFamilies) {
    auto prefix = family_prefix(family);
    if (!prefix) return std::unexpected(lifecycle_error_from_layout_error(std::move(prefix.error())));
    auto listed = backend.list_prefix(*prefix);
    if (!listed) {
      return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Backend, "backend failed", std::move(listed.error())));
    }
    // One hit decides the answer, so later families are not listed; false needs a successful
    // listing of all five.
    if (!listed->empty()) return true;
  }
  return false;
}

std::expected<LoadedDatabaseManifest, LifecycleError> load_or_create_database_manifest(
    ObjectBackend& backend, const DatabaseManifestRequest& request) {
  auto read = read_database_manifest(backend);
  if (!read) return std::unexpected(manifest_read_failure(std::move(read.error())));
  if (*read) return LoadedDatabaseManifest{std::move(**read), true};

  auto exist = durable_objects_exist(backend);
  if (!exist) return std::unexpected(std::move(exist.error()));
  if (*exist) {
    // Another opener may have created the manifest and its first objects after the read above and
    // before the listing. Reading again tells that race from a manifest that is really gone.
    auto again = read_database_manifest(backend);
    if (!again) return std::unexpected(manifest_read_failure(std::move(again.error())));
    if (*again) return LoadedDatabaseManifest{std::move(**again), true};
    const ObjectName name = database_manifest_object_name();
    return std::unexpected(L{L::RecoveryCorruption{
        "database manifest is missing while durable objects exist",
        share_error(ManifestServiceError{ManifestServiceError::Missing{ManifestKind::Database, name}})}});
  }

  const DatabaseId id = request.new_database_id.value_or(draw_database_id());
  auto created = publish_initial_database_manifest(backend, id, request.codec_id);
  if (created) return LoadedDatabaseManifest{std::move(created->manifest), false};
  const auto* publish = created.error().get_if<ManifestServiceError::Publish>();
  // Create does not replace an existing object, so this failure means a manifest appeared since
  // the read above. The id chosen here is dropped and the winner's record is returned with existed
  // true.
  if (publish != nullptr && publish->source.kind() == PublishErrorKind::PreconditionFailed) {
    auto loaded = load_current_database_manifest(backend);
    if (!loaded) return std::unexpected(lifecycle_error_from_database_manifest_error(std::move(loaded.error())));
    return LoadedDatabaseManifest{std::move(*loaded), true};
  }
  return std::unexpected(lifecycle_error_from_database_manifest_error(std::move(created.error())));
}

std::expected<void, LifecycleError> check_database_manifest_identity(const DatabaseManifest& manifest,
                                                                     const DatabaseManifestRequest& request) {
  // An unset expected id skips this test; the codec id below has no such exception and must match
  // byte for byte.
  if (request.expected_database_id && *request.expected_database_id != manifest.database_id) {
    return std::unexpected(L{L::InvalidOpenPlan{"database manifest id does not match durable open request"}});
  }
  if (manifest.codec_id != request.codec_id) {
    return std::unexpected(L{L::InvalidOpenPlan{"database manifest codec does not match durable open request"}});
  }
  return {};
}

}  // namespace velmor::storage
