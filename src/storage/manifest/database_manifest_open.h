#pragma once
// The database manifest at durable open: load it, or create it for a
// directory that holds no durable object yet, and check it against what the
// open asks for. A directory whose manifest is missing or damaged while
// durable objects exist is refused; it is never treated as a new database.

#include <expected>
#include <optional>
#include <string>

#include "storage/backend/object_backend.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/ids/database_id.h"
#include "storage/manifest/database_manifest.h"

namespace velmor::storage {

// What a durable open asks of the database manifest.
struct DatabaseManifestRequest {
  // The codec the manifest must name (the WAL codec, "identity").
  std::string codec_id;
  // The identity the manifest must carry; none accepts the stored one (a
  // plain open of a directory does not know it in advance).
  std::optional<DatabaseId> expected_database_id;
  // The identity of a database created by this open; none draws 16 random
  // bytes.
  std::optional<DatabaseId> new_database_id;
};

struct LoadedDatabaseManifest {
  DatabaseManifest manifest;
  // true when read from the directory (also when another opener created it
  // first), false when this call created it.
  bool existed = false;
};

// 16 bytes from the system's secure random source.
DatabaseId draw_database_id();

// Whether any durable object exists in the probed families, in order
// "wal", "meta", "tables", "snapshots", "quarantine" ("manifest", "timeline",
// "tmp" and "locks" are not probed).
std::expected<bool, LifecycleError> durable_objects_exist(ObjectBackend& backend);

// Reads manifest/current (a read or decode failure is the database manifest
// error); when it is absent, refuses a directory holding durable objects
// (RecoveryCorruption "database manifest is missing while durable objects
// exist") and otherwise publishes the initial manifest with Create. A
// creation that loses the race to another opener loads that one instead.
std::expected<LoadedDatabaseManifest, LifecycleError> load_or_create_database_manifest(
    ObjectBackend& backend, const DatabaseManifestRequest& request);

// Database id first, then codec id: InvalidOpenPlan "database manifest id does
// not match durable open request" / "database manifest codec does not match
// durable open request". An unset expected id accepts any.
std::expected<void, LifecycleError> check_database_manifest_identity(const DatabaseManifest& manifest,
                                                                     const DatabaseManifestRequest& request);

}  // namespace velmor::storage
