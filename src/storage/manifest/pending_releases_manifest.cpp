/*
 * Validates, encodes, decodes, loads and writes the manifest of pending releases. Encoding and
 * decoding hold entries to the same limits and order, so a manifest has one accepted arrangement
 * of its entries. A write encodes the manifest, decodes those bytes again and publishes them only
 * if that succeeds; a load reads the one fixed object and runs the same decoder. Format errors
 * come from the byte-level functions, and the functions that know the object wrap them as
 * ManifestServiceError.
 */
#include "storage/manifest/pending_releases_manifest.h"

#include "storage/format/object_size_bounds.h"
#include "core/text/utf8.h"
#include "storage/names/object_layout.h"
#include "storage/base/byte_io.h"
#include "storage/manifest/manifest_header.h"
#include "storage/manifest/manifest_publication.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;
using M = ManifestServiceError;
constexpr StaticText kPendingFormat = "pending_releases_manifest";
constexpr char kPendingMagic[5] = "VMPR";
constexpr ManifestKind kPendingKind = ManifestKind::PendingReleases;
constexpr std::size_t kMaxIdentityBytes = 256;
// The largest entry takes 16 + 4 + 4096 * 260 = 1,064,980 bytes; 4096 of them plus 40 bytes of
// header and trailer make 4,362,158,120. Changing one of these limits without the shared size
// bound stops the build here.
static_assert(kLargestPendingReleasesBytes ==
              kSequencedManifestHeaderBytes + 4 +
                  kMaxPendingReleaseEntries * (16 + 4 + kMaxReleasedTableIdentities * (4 + kMaxIdentityBytes)));

// An empty list passes. The identities of an entry are checked before its place in the order, so
// an entry wrong in both ways reports the identity error.
std::expected<void, StorageFormatError> check_entries(const std::vector<PendingReleaseEntry>& entries) {
  if (entries.size() > kMaxPendingReleaseEntries) return std::unexpected(F{F::InvalidLength{"pending_releases_entry_count"}});
  const PendingReleaseEntry* previous = nullptr;
  for (const auto& entry : entries) {
    if (auto checked = validate_released_table_identities(entry.released_tables); !checked) return checked;
    // Strictly less, so a branch listed twice is refused as well as one out of order.
    if (previous != nullptr && !(previous->branch_id < entry.branch_id)) {
      return std::unexpected(F{F::InvalidValue{"pending_releases_entries_order"}});
    }
    previous = &entry;
  }
  return {};
}

// Must come before each take or u32 on the cursor; the error carries the end offset the read would
// have needed.
std::expected<void, StorageFormatError> need(const ByteCursor& cursor, std::uint64_t n) {
  if (!cursor.has(n)) return std::unexpected(F{F::InsufficientBytes{kPendingFormat, cursor.end_after(n), cursor.size()}});
  return {};
}

}  // namespace

// Checks count, then for each identity its length, its characters and its place after the one
// before. UTF-8 is not checked here but in decode_pending_releases_bytes, so an identity that is
// not UTF-8 passes build and encode and stops a write at the decoding step.
std::expected<void, StorageFormatError> validate_released_table_identities(
    const std::vector<std::string>& identities) {
  if (identities.size() > kMaxReleasedTableIdentities) {
    return std::unexpected(F{F::InvalidLength{"pending_releases_entry.released_tables_count"}});
  }
  const std::string* previous = nullptr;
  for (const auto& identity : identities) {
    if (identity.empty() || identity.size() > kMaxIdentityBytes) {
      return std::unexpected(F{F::InvalidLength{"pending_releases_entry.released_table_identity_len"}});
    }
    if (identity.find('/') != std::string::npos || identity.find('\0') != std::string::npos) {
      return std::unexpected(F{F::InvalidValue{"pending_releases_entry.released_table_identity"}});
    }
    // Equal neighbours fail too: "a", "b", "b" is refused at the third identity.
    if (previous != nullptr && !(*previous < identity)) {
      return std::unexpected(F{F::InvalidValue{"pending_releases_entry.released_tables_order"}});
    }
    previous = &identity;
  }
  return {};
}

// Sequence 0 is refused here, in the encoder and in the decoder, so sequences start at 1.
std::expected<PendingReleasesManifest, StorageFormatError> build_pending_releases_manifest(
    const DatabaseId& database_id, std::uint64_t sequence, std::vector<PendingReleaseEntry> entries) {
  if (sequence == 0) return std::unexpected(F{F::InvalidValue{"pending_releases_manifest_sequence"}});
  if (auto checked = check_entries(entries); !checked) return std::unexpected(std::move(checked.error()));
  return PendingReleasesManifest{database_id, sequence, std::move(entries)};
}

// Checks everything again, because the manifest is a plain struct that can be filled without the
// builder. The limits also make the casts to u32 lossless. One entry with a single 5-byte identity
// encodes to 40 + 16 + 4 + 4 + 5 = 69 bytes.
std::expected<Bytes, StorageFormatError> encode_pending_releases(const PendingReleasesManifest& manifest) {
  if (manifest.sequence == 0) return std::unexpected(F{F::InvalidValue{"pending_releases_manifest_sequence"}});
  if (auto checked = check_entries(manifest.entries); !checked) return std::unexpected(std::move(checked.error()));
  Bytes out;
  put_sequenced_manifest_header(out, kPendingMagic,
                                {manifest.database_id, manifest.sequence,
                                 static_cast<std::uint32_t>(manifest.entries.size())});
  for (const auto& entry : manifest.entries) {
    put_bytes(out, entry.branch_id.bytes());
    put_u32_le(out, static_cast<std::uint32_t>(entry.released_tables.size()));
    for (const auto& identity : entry.released_tables) {
      put_u32_le(out, static_cast<std::uint32_t>(identity.size()));
      put_bytes(out, view_of(identity));
    }
  }
  // Last, since the checksum covers every byte put before it.
  append_crc32(out);
  return out;
}

std::expected<PendingReleasesManifest, StorageFormatError> decode_pending_releases_bytes(BytesView bytes) {
  auto header = read_sequenced_manifest_header(bytes, kPendingMagic, kPendingFormat);
  if (!header) return std::unexpected(std::move(header.error()));
  if (header->sequence == 0) return std::unexpected(F{F::InvalidValue{"pending_releases_manifest_sequence"}});
  // The counts read from the bytes are held to their limits before the loops that trust them
  // start.
  if (header->count > kMaxPendingReleaseEntries) {
    return std::unexpected(F{F::InvalidLength{"pending_releases_entry_count"}});
  }
  PendingReleasesManifest manifest{header->database_id, header->sequence, {}};
  // The header check has proven at least 40 bytes, so taking 4 off cannot underflow. With the
  // trailer cut away, an entry that runs too far is reported as missing bytes instead of reading
  // the CRC as data.
  ByteCursor c(bytes.first(bytes.size() - 4), kSequencedManifestHeaderBytes);
  for (std::uint32_t i = 0; i < header->count; ++i) {
    PendingReleaseEntry entry;
    if (auto n = need(c, 16); !n) return std::unexpected(std::move(n.error()));
    BranchId::Bytes raw{};
    const BytesView id = c.take(raw.size());
    std::copy(id.begin(), id.end(), raw.begin());
    entry.branch_id = BranchId(raw);
    // Compared with the last entry kept, so the order is known to hold without a second pass over
    // the list.
    if (!manifest.entries.empty() && !(manifest.entries.back().branch_id < entry.branch_id)) {
      return std::unexpected(F{F::InvalidValue{"pending_releases_entries_order"}});
    }
    if (auto n = need(c, 4); !n) return std::unexpected(std::move(n.error()));
    const std::uint32_t count = c.u32();
    if (count > kMaxReleasedTableIdentities) {
      return std::unexpected(F{F::InvalidLength{"pending_releases_entry.released_tables_count"}});
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      if (auto n = need(c, 4); !n) return std::unexpected(std::move(n.error()));
      const std::uint32_t length = c.u32();
      // The limit comes before the check for enough bytes: a length of 300 is InvalidLength even
      // when 300 bytes follow.
      if (length == 0 || length > kMaxIdentityBytes) {
        return std::unexpected(F{F::InvalidLength{"pending_releases_entry.released_table_identity_len"}});
      }
      if (auto n = need(c, length); !n) return std::unexpected(std::move(n.error()));
      const std::string_view text = text_of(c.take(length));
      if (!is_valid_utf8(text)) return std::unexpected(F{F::InvalidValue{"pending_releases_entry.released_table_identity"}});
      entry.released_tables.emplace_back(text);
    }
    // Adds what the loop has not looked at: the forbidden characters and the ascending order.
    if (auto checked = validate_released_table_identities(entry.released_tables); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    manifest.entries.push_back(std::move(entry));
  }
  // The count must account for the whole body; bytes left between the last entry and the trailer
  // are an error even though the CRC matched.
  if (c.remaining() != 0) return std::unexpected(F{F::TrailingData{kPendingFormat, c.remaining()}});
  return manifest;
}

std::expected<PendingReleasesManifest, ManifestServiceError> decode_pending_releases(const ObjectName& object,
                                                                                    BytesView bytes) {
  auto decoded = decode_pending_releases_bytes(bytes);
  if (!decoded) return std::unexpected(M{M::Decode{kPendingKind, object, std::move(decoded.error())}});
  return std::move(*decoded);
}

// An empty optional means that the object does not exist, which is different from a stored
// manifest with no entries. A failed read or decode is an error and must not be taken for either.
std::expected<std::optional<PendingReleasesManifest>, ManifestServiceError> load_pending_releases(
    ObjectBackend& backend) {
  const ObjectName name = pending_releases_object_name();
  auto bytes = read_manifest_object(backend, kPendingKind, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  auto decoded = decode_pending_releases(name, **bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(*decoded);
}

// Replaces whatever the object holds. The sequence is not compared with the stored one here, so
// keeping it rising is up to the caller.
std::expected<PublishedPendingReleases, ManifestServiceError> write_pending_releases_object(
    ObjectBackend& backend, const PendingReleasesManifest& manifest) {
  const ObjectName name = pending_releases_object_name();
  auto published = publish_manifest_record(
      backend, kPendingKind, name, PublishMode::Replace, [&] { return encode_pending_releases(manifest); },
      [&](BytesView bytes) { return decode_pending_releases(name, bytes); });
  if (!published) return std::unexpected(std::move(published.error()));
  return PublishedPendingReleases{std::move(published->first), std::move(published->second)};
}

}  // namespace velmor::storage
