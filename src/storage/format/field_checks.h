#pragma once
// Constructors through which a value enters a storage record only after the
// rule that governs it has been checked. Each takes ownership of the texts it
// is given, returns the finished value or the one error naming the offending
// field, and reports only the first rule broken.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "storage/names/object_name.h"
#include "storage/names/object_name_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/ids/database_id.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// An object name holding a fresh copy of `bytes`, checked as a full name.
// Several components (tables/a/b) pass; single-component callers check "/".
std::expected<ObjectName, ObjectNameViolation> owned_object_name_component(BytesView bytes);
std::expected<ObjectName, ObjectNameViolation> object_name_from_owned_text(std::string text);

// A table identity: non-empty ("must not be empty") and one opaque component
// without "/" or NUL ("must be an opaque single component"), field
// "table_identity". Any other byte passes, ".." included.
std::expected<std::string, TableRuntimeError> check_table_identity_text(std::string text);

// The snapshot record the recovery-source assembly at open builds.
struct SnapshotRecoveryPair {
  std::uint64_t snapshot_id = 0;
  std::uint64_t watermark = 0;
  std::uint64_t commit_bound = 0;
  DatabaseId database_id{};
  std::string codec_id;
  bool operator==(const SnapshotRecoveryPair&) const = default;
};

// snapshot_id nonzero (InvalidValue "snapshot_id"), codec id 1 to 255 bytes
// (InvalidLength "codec_id") without NUL (InvalidUtf8 "codec_id").
std::expected<SnapshotRecoveryPair, StorageFormatError> new_snapshot_recovery_pair(std::uint64_t snapshot_id,
                                                                                   std::uint64_t watermark,
                                                                                   std::uint64_t commit_bound,
                                                                                   const DatabaseId& database_id,
                                                                                   std::string codec_id);

}  // namespace velmor::storage
