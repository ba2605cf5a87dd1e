#pragma once
// The database manifest object service: reading "manifest/current", the safe
// publication (encode, decode the bytes back, publish durably, check what the
// backend reports) and the updates the runtime makes to it. Every error is a
// ManifestServiceError of kind Database.
//
// Updates read, change and replace the whole object. They run through a
// DatabaseManifestWriter, whose mutex serializes every writer of
// manifest/current in the process, and each update is applied to the
// manifest read under that mutex, so two updates never lose one another.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "storage/backend/object_backend.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/manifest/database_manifest.h"
#include "storage/manifest/manifest_publication.h"

namespace velmor::storage {

struct PublishedDatabaseManifest {
  DatabaseManifest manifest;  // as decoded back from the published bytes
  ObjectName object;
  PublishOutcome outcome;
};

// None when there is no manifest (NotFound); Read or Decode otherwise.
std::expected<std::optional<DatabaseManifest>, ManifestServiceError> read_database_manifest(ObjectBackend& backend);
// An absent manifest is Missing "database manifest object manifest/current is missing".
std::expected<DatabaseManifest, ManifestServiceError> load_current_database_manifest(ObjectBackend& backend);

// `create` publishes with PublishMode Create (the first manifest of a new
// database) instead of Replace.
std::expected<PublishedDatabaseManifest, ManifestServiceError> publish_database_manifest_object(
    ObjectBackend& backend, const ObjectName& name, const DatabaseManifest& manifest, bool create);

// The first manifest of a new database, published with Create under
// manifest/current; an existing one makes it fail with Publish of kind
// precondition_failed. The codec id is checked first (Encode).
std::expected<PublishedDatabaseManifest, ManifestServiceError> publish_initial_database_manifest(
    ObjectBackend& backend, const DatabaseId& database_id, std::string codec_id);

// Serializes every writer of manifest/current of one database. Owned by the
// durable runtime beside its backend handle; the backend must outlive it.
class DatabaseManifestWriter {
 public:
  explicit DatabaseManifestWriter(BackendHandle backend) : backend_(std::move(backend)) {}
  DatabaseManifestWriter(const DatabaseManifestWriter&) = delete;
  DatabaseManifestWriter& operator=(const DatabaseManifestWriter&) = delete;

  ObjectBackend& backend() const { return *backend_; }
  const BackendHandle& handle() const { return backend_; }

  // Reads the current manifest, applies `update` to it and publishes the
  // result with Replace, all under the writer's mutex. `update` returns the
  // error that refuses the change (nothing is published then).
  template <class Update>
  std::expected<PublishedDatabaseManifest, ManifestServiceError> update(Update&& update);

 private:
  std::expected<PublishedDatabaseManifest, ManifestServiceError> publish_locked(const DatabaseManifest& manifest);
  std::expected<DatabaseManifest, ManifestServiceError> load_locked();

  BackendHandle backend_;
  std::mutex mutex_;
};

// Republishes a version-1 manifest in the current version; true when it did.
std::expected<bool, ManifestServiceError> reconcile_database_manifest_at_open(DatabaseManifestWriter& writer);

// Judges the manifest read under the writer's mutex before the flush
// watermark changes; an error refuses the change and nothing is published.
using FlushWatermarkAdmission = std::function<std::expected<void, ManifestServiceError>(const DatabaseManifest&)>;

// Sets the flush watermark (it may go down: the caller decides). Commit 0 is
// refused before anything is read. `admit`, when given, sees the manifest
// the change is made to first, so a caller's checks and the write are one
// step that no other writer of manifest/current runs between.
std::expected<PublishedDatabaseManifest, ManifestServiceError> record_flushed_through_commit(
    DatabaseManifestWriter& writer, std::uint64_t commit, const FlushWatermarkAdmission& admit = {});

// Sets the active WAL segment on the manifest read under the writer's mutex
// (never on a caller's stale copy). Segment 0 is refused.
std::expected<PublishedDatabaseManifest, ManifestServiceError> publish_manifest_active_wal_segment(
    DatabaseManifestWriter& writer, std::uint64_t segment_id);

// Sets the snapshot recovery pair; with `raise_flush_watermark` the flush
// watermark becomes the larger of its old value and `commit`.
std::expected<PublishedDatabaseManifest, ManifestServiceError> record_snapshot_recovery_pair(
    DatabaseManifestWriter& writer, std::uint64_t snapshot_id, std::uint64_t snapshot_watermark,
    bool raise_flush_watermark, std::uint64_t commit);

template <class Update>
std::expected<PublishedDatabaseManifest, ManifestServiceError> DatabaseManifestWriter::update(Update&& update) {
  std::lock_guard lock(mutex_);
  auto current = load_locked();
  if (!current) return std::unexpected(std::move(current.error()));
  std::expected<void, ManifestServiceError> changed = update(*current);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return publish_locked(*current);
}

}  // namespace velmor::storage
