/*
 * Turns a database manifest into its byte record and back. Encoding validates the struct first and
 * appends a checksum last. Decoding works from the outside in: size, magic, version and checksum
 * are settled before a length or value from the body is used, and the struct is filled after the
 * last check. Absent optional numbers are stored as zero and come back as absent. The functions
 * share no state and report failures as StorageFormatError.
 */
#include "storage/manifest/database_manifest.h"

#include <cstring>

#include "storage/format/newer_format.h"
#include "storage/format/object_size_bounds.h"
#include "core/text/utf8.h"
#include "storage/base/byte_io.h"

namespace velmor::storage {

// Ties three size constants together: 64 fixed bytes plus a codec id of up to 256 give 320.
// Changing one alone stops the build.
static_assert(kLargestDatabaseManifestBytes == kMinDatabaseManifestBytes + kMaxManifestCodecIdBytes);

namespace {

using F = StorageFormatError;
constexpr StaticText kDatabaseFormat = "database_manifest";
constexpr std::uint8_t kDatabaseMagic[4] = {'V', 'M', 'R', 'M'};

std::expected<void, StorageFormatError> check_snapshot_pair(const DatabaseManifest& manifest) {
  // A present zero would be written as 0 and read back as absent, so the manifest would change
  // meaning in one round trip.
  if (manifest.snapshot_watermark && *manifest.snapshot_watermark == 0) return std::unexpected(F{F::InvalidValue{"snapshot_watermark"}});
  if (manifest.snapshot_id && *manifest.snapshot_id == 0) return std::unexpected(F{F::InvalidValue{"snapshot_id"}});
  if (manifest.snapshot_watermark.has_value() != manifest.snapshot_id.has_value()) {
    return std::unexpected(F{F::InvalidValue{"snapshot_recovery_pair"}});
  }
  return {};
}

std::optional<std::uint64_t> present_if_nonzero(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::expected<void, StorageFormatError> check_manifest_codec_id(std::string_view codec_id) {
  if (codec_id.empty() || codec_id.size() > kMaxManifestCodecIdBytes) return std::unexpected(F{F::InvalidLength{"codec_id"}});
  // A zero byte is well-formed UTF-8, so the UTF-8 test in the decoder does not stop it and this
  // search has to.
  if (codec_id.find('\0') != std::string_view::npos) return std::unexpected(F{F::InvalidUtf8{"codec_id"}});
  return {};
}

std::expected<DatabaseManifest, StorageFormatError> new_database_manifest(const DatabaseId& database_id,
                                                                          std::string codec_id) {
  if (auto checked = check_manifest_codec_id(codec_id); !checked) return std::unexpected(std::move(checked.error()));
  DatabaseManifest manifest;
  manifest.database_id = database_id;
  manifest.codec_id = std::move(codec_id);
  manifest.active_wal_segment = 1;
  return manifest;
}

std::expected<Bytes, StorageFormatError> encode_database_manifest(const DatabaseManifest& manifest) {
  if (auto checked = check_manifest_codec_id(manifest.codec_id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (manifest.active_wal_segment == 0) return std::unexpected(F{F::InvalidValue{"active_wal_segment"}});
  if (auto pair = check_snapshot_pair(manifest); !pair) return std::unexpected(std::move(pair.error()));
  Bytes out;
  out.reserve(kMinDatabaseManifestBytes + manifest.codec_id.size());
  put_bytes(out, kDatabaseMagic);
  put_u32_le(out, kDatabaseManifestVersion);
  put_bytes(out, manifest.database_id);
  put_u32_le(out, static_cast<std::uint32_t>(manifest.codec_id.size()));
  put_bytes(out, view_of(manifest.codec_id));
  put_u64_le(out, manifest.active_wal_segment);
  put_u64_le(out, manifest.snapshot_watermark.value_or(0));
  put_u64_le(out, manifest.snapshot_id.value_or(0));
  put_u64_le(out, manifest.flushed_through_commit_id.value_or(0));
  // Has to come last, because the decoder computes the checksum over everything before the final
  // four bytes.
  append_crc32(out);
  return out;
}

std::expected<DatabaseManifest, StorageFormatError> decode_database_manifest(BytesView bytes) {
  const std::uint64_t n = bytes.size();
  // After this test the reads at offsets 4 and 24 and at n - 4 stay inside the buffer, whatever
  // codec length is stored.
  if (n < kMinDatabaseManifestBytes) return std::unexpected(F{F::InsufficientBytes{kDatabaseFormat, 64, n}});
  if (std::memcmp(bytes.data(), kDatabaseMagic, 4) != 0) return std::unexpected(F{F::InvalidMagic{kDatabaseFormat}});
  const std::uint32_t version = get_u32_le(bytes.data() + 4);
  // Settled before the checksum test below, so a record with a higher version goes with its bytes
  // to newer_format_or_damage, which picks the error.
  if (version > kDatabaseManifestVersion) {
    return std::unexpected(
        newer_format_or_damage(bytes, kDatabaseFormat, kDatabaseFormat, version, kDatabaseManifestVersion));
  }
  if (version == 0 || version == 2) return std::unexpected(F{F::PreV1Format{kDatabaseFormat, version}});
  const std::uint32_t stored = get_u32_le(bytes.data() + n - 4);
  const std::uint32_t computed = crc32_of(bytes.first(n - 4));
  if (stored != computed) return std::unexpected(F{F::ChecksumMismatch{kDatabaseFormat, stored, computed}});
  // m leaves out the checksum, while offsets count from the start of the record. For the codec id
  // "identity", codec_len is 8 and the text fills bytes 28 to 35.
  const std::uint64_t m = n - 4;
  const std::uint64_t codec_len = get_u32_le(bytes.data() + 24);
  if (codec_len > kMaxManifestCodecIdBytes) return std::unexpected(F{F::InvalidLength{"codec_id"}});
  if (28 + codec_len > m) return std::unexpected(F{F::InsufficientBytes{kDatabaseFormat, 28 + codec_len, m}});
  const std::string_view codec = text_of(bytes.subspan(28, codec_len));
  if (!is_valid_utf8(codec)) return std::unexpected(F{F::InvalidUtf8{"codec_id"}});
  if (auto checked = check_manifest_codec_id(codec); !checked) return std::unexpected(std::move(checked.error()));
  // Reports the end of the first number that does not fit. With codec_len 8 and m 62, the bounds
  // 44, 52 and 60 pass and 68 fails, so the error carries 68 and 62.
  for (const std::uint64_t bound : {36 + codec_len, 44 + codec_len, 52 + codec_len, 60 + codec_len}) {
    if (bound > m) return std::unexpected(F{F::InsufficientBytes{kDatabaseFormat, bound, m}});
  }
  // The loop has shown that m is at least 60 + codec_len, so the subtraction cannot wrap.
  if (m != 60 + codec_len) return std::unexpected(F{F::TrailingData{kDatabaseFormat, m - 60 - codec_len}});
  const std::uint8_t* fields = bytes.data() + 28 + codec_len;
  const std::uint64_t active = get_u64_le(fields);
  const std::uint64_t watermark = get_u64_le(fields + 8);
  const std::uint64_t snapshot = get_u64_le(fields + 16);
  const std::uint64_t flushed = get_u64_le(fields + 24);
  if (active == 0) return std::unexpected(F{F::InvalidValue{"active_wal_segment"}});
  if ((watermark == 0) != (snapshot == 0)) return std::unexpected(F{F::InvalidValue{"snapshot_recovery_pair"}});
  DatabaseManifest manifest;
  std::memcpy(manifest.database_id.data(), bytes.data() + 8, manifest.database_id.size());
  manifest.codec_id = std::string(codec);
  manifest.active_wal_segment = active;
  manifest.snapshot_watermark = present_if_nonzero(watermark);
  manifest.snapshot_id = present_if_nonzero(snapshot);
  manifest.flushed_through_commit_id = present_if_nonzero(flushed);
  // Keeps the version that was read, so that reconcile_database_manifest_at_open can tell that a
  // version 1 record needs rewriting.
  manifest.format_version = version;
  return manifest;
}

}  // namespace velmor::storage
