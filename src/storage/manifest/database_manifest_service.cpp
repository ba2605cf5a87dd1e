/*
 * Reads, creates and updates the stored database manifest, adding the manifest kind and object
 * name to format errors on the way up. Updates hand a callback to DatabaseManifestWriter::update,
 * which locks, loads the record, lets the callback change it and publishes it in Replace mode. A
 * callback that returns an error stops the update before publication. The mutex orders updates
 * that share one writer; the first creation does not take it and relies on Create mode to refuse
 * an existing object.
 */
#include "storage/manifest/database_manifest_service.h"

#include "storage/names/object_layout.h"

namespace velmor::storage {
namespace {

using M = ManifestServiceError;
constexpr ManifestKind kDatabaseKind = ManifestKind::Database;

// The snapshot pair and segment checks an update runs on the manifest it
// read, before changing it: each failure is Encode with InvalidValue.
std::expected<void, ManifestServiceError> check_loaded_manifest(const ObjectName& name,
                                                                const DatabaseManifest& manifest,
                                                                bool check_active_segment) {
  // Holds the first field that fails, in the order tested. A snapshot id of 5 without a watermark
  // passes the zero tests and ends as snapshot_recovery_pair.
  StaticText field{};
  if (check_active_segment && manifest.active_wal_segment == 0) {
    field = "active_wal_segment";
  } else if (manifest.snapshot_watermark && *manifest.snapshot_watermark == 0) {
    field = "snapshot_watermark";
  } else if (manifest.snapshot_id && *manifest.snapshot_id == 0) {
    field = "snapshot_id";
  } else if (manifest.snapshot_watermark.has_value() != manifest.snapshot_id.has_value()) {
    field = "snapshot_recovery_pair";
  } else {
    return {};
  }
  return std::unexpected(M{M::Encode{kDatabaseKind, name, StorageFormatError{StorageFormatError::InvalidValue{field}}}});
}

}  // namespace

std::expected<std::optional<DatabaseManifest>, ManifestServiceError> read_database_manifest(ObjectBackend& backend) {
  const ObjectName name = database_manifest_object_name();
  auto bytes = read_manifest_object(backend, kDatabaseKind, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The outer expected carries failure and the inner optional absence, so callers have to test
  // both before using the manifest.
  if (!*bytes) return std::nullopt;
  auto manifest = decode_database_manifest(**bytes);
  if (!manifest) return std::unexpected(M{M::Decode{kDatabaseKind, name, std::move(manifest.error())}});
  return std::move(*manifest);
}

std::expected<DatabaseManifest, ManifestServiceError> load_current_database_manifest(ObjectBackend& backend) {
  auto read = read_database_manifest(backend);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(M{M::Missing{kDatabaseKind, database_manifest_object_name()}});
  return std::move(**read);
}

std::expected<PublishedDatabaseManifest, ManifestServiceError> publish_database_manifest_object(
    ObjectBackend& backend, const ObjectName& name, const DatabaseManifest& manifest, bool create) {
  // The first callback makes the bytes and the second turns bytes back into a manifest. Both refer
  // to this call's arguments, so they must not be used after it returns.
  auto published = publish_manifest_record(
      backend, kDatabaseKind, name, create ? PublishMode::Create : PublishMode::Replace,
      [&] { return encode_database_manifest(manifest); },
      [&](BytesView bytes) -> std::expected<DatabaseManifest, ManifestServiceError> {
        auto decoded = decode_database_manifest(bytes);
        if (!decoded) return std::unexpected(M{M::Decode{kDatabaseKind, name, std::move(decoded.error())}});
        return std::move(*decoded);
      });
  if (!published) return std::unexpected(std::move(published.error()));
  return PublishedDatabaseManifest{std::move(published->first), name, std::move(published->second)};
}

std::expected<PublishedDatabaseManifest, ManifestServiceError> publish_initial_database_manifest(
    ObjectBackend& backend, const DatabaseId& database_id, std::string codec_id) {
  const ObjectName name = database_manifest_object_name();
  // The codec id is checked here, before a backend call is made, so a bad one fails as Encode and
  // nothing is written.
  auto manifest = new_database_manifest(database_id, std::move(codec_id));
  if (!manifest) return std::unexpected(M{M::Encode{kDatabaseKind, name, std::move(manifest.error())}});
  return publish_database_manifest_object(backend, name, *manifest, true);
}

// Takes no lock itself: update calls it with mutex_ held, and one thread must not lock a
// std::mutex twice. For the same reason an update callback must not call update on the same
// writer.
std::expected<PublishedDatabaseManifest, ManifestServiceError> DatabaseManifestWriter::publish_locked(
    const DatabaseManifest& manifest) {
  return publish_database_manifest_object(*backend_, database_manifest_object_name(), manifest, false);
}

std::expected<DatabaseManifest, ManifestServiceError> DatabaseManifestWriter::load_locked() {
  return load_current_database_manifest(*backend_);
}

std::expected<bool, ManifestServiceError> reconcile_database_manifest_at_open(DatabaseManifestWriter& writer) {
  auto current = read_database_manifest(writer.backend());
  if (!current) return std::unexpected(std::move(current.error()));
  // An absent manifest is not an error here, and a record already at the current version is not
  // written again.
  if (!*current || (*current)->format_version == kDatabaseManifestVersion) return false;
  // An empty change is enough, because encoding writes the current version whatever format_version
  // holds. The manifest is read again under the mutex, so a change made through this writer since
  // the read above is kept.
  auto published = writer.update([](DatabaseManifest&) -> std::expected<void, ManifestServiceError> { return {}; });
  if (!published) return std::unexpected(std::move(published.error()));
  return true;
}

std::expected<PublishedDatabaseManifest, ManifestServiceError> record_flushed_through_commit(
    DatabaseManifestWriter& writer, std::uint64_t commit, const FlushWatermarkAdmission& admit) {
  const ObjectName name = database_manifest_object_name();
  if (commit == 0) return std::unexpected(M{M::InvalidRecoveryFact{kDatabaseKind, name, "flushed_through_commit_id"}});
  return writer.update([&](DatabaseManifest& manifest) -> std::expected<void, ManifestServiceError> {
    if (admit) {
      if (auto admitted = admit(manifest); !admitted) return admitted;
    }
    if (auto checked = check_loaded_manifest(name, manifest, true); !checked) return checked;
    // Assigned without looking at the old value, unlike the max in record_snapshot_recovery_pair:
    // 40 followed by 25 leaves 25.
    manifest.flushed_through_commit_id = commit;
    return {};
  });
}

std::expected<PublishedDatabaseManifest, ManifestServiceError> publish_manifest_active_wal_segment(
    DatabaseManifestWriter& writer, std::uint64_t segment_id) {
  const ObjectName name = database_manifest_object_name();
  if (segment_id == 0) return std::unexpected(M{M::InvalidRecoveryFact{kDatabaseKind, name, "active_wal_segment"}});
  return writer.update([&](DatabaseManifest& manifest) -> std::expected<void, ManifestServiceError> {
    // Passes false because the segment is about to be replaced, so its old value does not matter.
    // The snapshot fields are kept and still have to be consistent.
    if (auto checked = check_loaded_manifest(name, manifest, false); !checked) return checked;
    manifest.active_wal_segment = segment_id;
    return {};
  });
}

std::expected<PublishedDatabaseManifest, ManifestServiceError> record_snapshot_recovery_pair(
    DatabaseManifestWriter& writer, std::uint64_t snapshot_id, std::uint64_t snapshot_watermark,
    bool raise_flush_watermark, std::uint64_t commit) {
  const ObjectName name = database_manifest_object_name();
  if (snapshot_id == 0) return std::unexpected(M{M::InvalidRecoveryFact{kDatabaseKind, name, "snapshot_id"}});
  if (snapshot_watermark == 0) return std::unexpected(M{M::InvalidRecoveryFact{kDatabaseKind, name, "snapshot_watermark"}});
  return writer.update([&](DatabaseManifest& manifest) -> std::expected<void, ManifestServiceError> {
    // The old snapshot pair needs no check, since both halves are overwritten below; the segment
    // is kept, so a zero there is refused.
    if (manifest.active_wal_segment == 0) {
      return std::unexpected(
          M{M::Encode{kDatabaseKind, name, StorageFormatError{StorageFormatError::InvalidValue{"active_wal_segment"}}}});
    }
    manifest.snapshot_id = snapshot_id;
    manifest.snapshot_watermark = snapshot_watermark;
    if (raise_flush_watermark) {
      // An old value of 40 stays 40 with commit 25 and becomes 60 with commit 60; with no old
      // value the commit is taken as it is. Without the flag, commit is ignored.
      manifest.flushed_through_commit_id =
          manifest.flushed_through_commit_id ? std::max(*manifest.flushed_through_commit_id, commit) : commit;
    }
    return {};
  });
}

}  // namespace velmor::storage
