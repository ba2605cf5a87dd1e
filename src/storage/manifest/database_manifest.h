#pragma once
// The database manifest "manifest/current", the root record of a durable
// database. Object bytes (little-endian, L = codec id length, 64 + L total):
//   "VMRM" | u32 version (3 written; 1 and 3 read) | database_id (16)
//   | u32 L | codec id (L) | u64 active_wal_segment | u64 snapshot_watermark
//   | u64 snapshot_id | u64 flushed_through_commit_id | u32 CRC-32
// A zero optional field reads back as absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "storage/errors/storage_format_error.h"
#include "storage/base/bytes.h"
#include "storage/ids/database_id.h"

namespace velmor::storage {

inline constexpr std::uint32_t kDatabaseManifestVersion = 3;
inline constexpr std::size_t kMinDatabaseManifestBytes = 64;
inline constexpr std::size_t kMaxManifestCodecIdBytes = 256;

struct DatabaseManifest {
  DatabaseId database_id{};
  std::string codec_id;
  std::uint64_t active_wal_segment = 1;
  std::optional<std::uint64_t> snapshot_watermark;
  std::optional<std::uint64_t> snapshot_id;
  std::optional<std::uint64_t> flushed_through_commit_id;
  // The version the record was decoded from (1 or 3); built records carry 3.
  std::uint32_t format_version = kDatabaseManifestVersion;
  bool operator==(const DatabaseManifest&) const = default;
};

// 1 to 256 bytes (InvalidLength "codec_id") without a zero byte (InvalidUtf8 "codec_id").
std::expected<void, StorageFormatError> check_manifest_codec_id(std::string_view codec_id);

// The manifest of a new database: active segment 1, no snapshot pair, no
// flush watermark; the codec id is checked.
std::expected<DatabaseManifest, StorageFormatError> new_database_manifest(const DatabaseId& database_id,
                                                                          std::string codec_id);

std::expected<Bytes, StorageFormatError> encode_database_manifest(const DatabaseManifest& manifest);
std::expected<DatabaseManifest, StorageFormatError> decode_database_manifest(BytesView bytes);

}  // namespace velmor::storage
