/*
 * Encodes, decodes, loads and publishes the branch catalog as one object that is replaced whole.
 * The writer checks the complete catalog before it emits a byte; the reader applies the same rules
 * field by field, with a bounds test ahead of each read. A rule changed on one side must change on
 * the other, or catalogs get written that cannot be read back.
 */
#include "storage/manifest/branch_catalog_manifest.h"

#include "storage/format/object_size_bounds.h"
#include "storage/names/object_layout.h"
#include "storage/base/byte_io.h"
#include "storage/manifest/manifest_header.h"
#include "storage/manifest/manifest_publication.h"

namespace velmor::storage {

// 74 is an entry with every optional field: 34 fixed bytes (16 + 8 + 1 + 1 + 8), 24 for the fork
// origin and 8 for each of two timestamps. The 4 is the CRC trailer. A new entry field has to
// change this sum and the shared bound together.
static_assert(kLargestBranchCatalogBytes == kSequencedManifestHeaderBytes + 4 + kMaxBranchCatalogEntries * 74);

namespace {

using F = StorageFormatError;
using M = ManifestServiceError;
constexpr StaticText kCatalogFormat = "branch_catalog_manifest";
constexpr char kCatalogMagic[5] = "VMBC";
constexpr ManifestKind kCatalogKind = ManifestKind::BranchCatalog;

// One bit each, so all three together give 7, the highest flags value the reader accepts.
constexpr std::uint8_t kForkOriginFlag = 1;
constexpr std::uint8_t kCreatedAtFlag = 2;
constexpr std::uint8_t kDeletedAtFlag = 4;

std::expected<void, StorageFormatError> check_catalog(const BranchCatalogManifest& catalog) {
  if (catalog.sequence == 0) return std::unexpected(F{F::InvalidValue{"branch_catalog_manifest_sequence"}});
  // This bound also keeps the later cast of the count to 32 bits lossless.
  if (catalog.entries.size() > kMaxBranchCatalogEntries) {
    return std::unexpected(F{F::InvalidLength{"branch_catalog_entry_count"}});
  }
  const BranchCatalogEntry* previous = nullptr;
  for (const auto& entry : catalog.entries) {
    if (entry.generation == 0) return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.generation"}});
    // A missing timestamp is an empty optional, so a present zero is refused instead of passing
    // for a missing one.
    if (entry.created_at && *entry.created_at == 0) {
      return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.created_at"}});
    }
    if (entry.deleted_at && *entry.deleted_at == 0) {
      return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.deleted_at"}});
    }
    // The rule runs one way: a deleted entry may lack its deletion time, but an active one may not
    // carry it.
    if (entry.deleted_at && entry.status != BranchCatalogStatus::Deleted) {
      return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.deleted_at_status"}});
    }
    // An enum object can hold a byte outside its named values; writing one would produce a catalog
    // the reader refuses.
    if (static_cast<std::uint8_t>(entry.status) > 1) {
      return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.status"}});
    }
    // Strict order refuses duplicates as well, and comparing neighbours is enough to make every id
    // in the list unique.
    if (previous != nullptr && !(previous->branch_id < entry.branch_id)) {
      return std::unexpected(F{F::InvalidValue{"branch_catalog_entries_order"}});
    }
    previous = &entry;
  }
  return {};
}

// A bounded reader over the body (the bytes before the trailer) whose
// overruns name the end offset they needed.
class BodyReader {
 public:
  // The body still contains the header and the cursor starts behind it, so offsets in errors count
  // from the start of the object.
  explicit BodyReader(BytesView body) : cursor_(body, kSequencedManifestHeaderBytes) {}

  // To be asked before every read: the cursor's own reads return plain values and have no way to
  // report an overrun.
  std::expected<void, StorageFormatError> need(std::uint64_t n) const {
    if (!cursor_.has(n)) return std::unexpected(F{F::InsufficientBytes{kCatalogFormat, cursor_.end_after(n), cursor_.size()}});
    return {};
  }
  ByteCursor& cursor() { return cursor_; }

 private:
  ByteCursor cursor_;
};

BranchId read_branch_id(ByteCursor& cursor) {
  BranchId::Bytes raw{};
  const BytesView view = cursor.take(raw.size());
  std::copy(view.begin(), view.end(), raw.begin());
  return BranchId(raw);
}

}  // namespace

std::expected<Bytes, StorageFormatError> encode_branch_catalog(const BranchCatalogManifest& catalog) {
  if (auto checked = check_catalog(catalog); !checked) return std::unexpected(std::move(checked.error()));
  Bytes out;
  put_sequenced_manifest_header(out, kCatalogMagic,
                                {catalog.database_id, catalog.sequence, static_cast<std::uint32_t>(catalog.entries.size())});
  for (const auto& entry : catalog.entries) {
    put_bytes(out, entry.branch_id.bytes());
    put_u64_le(out, entry.generation);
    put_u8(out, static_cast<std::uint8_t>(entry.status));
    // The flags tell the reader which optional fields follow, always in the order fork origin,
    // created_at, deleted_at. An entry with only created_at gets flags 2 and takes 34 + 8 = 42
    // bytes; one with a fork origin and deleted_at gets 5 and takes 66.
    const std::uint8_t flags = (entry.fork_origin ? kForkOriginFlag : 0) | (entry.created_at ? kCreatedAtFlag : 0) |
                               (entry.deleted_at ? kDeletedAtFlag : 0);
    put_u8(out, flags);
    put_u64_le(out, entry.epoch);
    if (entry.fork_origin) {
      put_bytes(out, entry.fork_origin->parent.bytes());
      put_u64_le(out, entry.fork_origin->fork_version);
    }
    if (entry.created_at) put_u64_le(out, *entry.created_at);
    if (entry.deleted_at) put_u64_le(out, *entry.deleted_at);
  }
  // Has to come last: the reader cuts off the final 4 bytes as the trailer.
  append_crc32(out);
  return out;
}

std::expected<BranchCatalogManifest, StorageFormatError> decode_branch_catalog_bytes(BytesView bytes) {
  auto header = read_sequenced_manifest_header(bytes, kCatalogMagic, kCatalogFormat);
  if (!header) return std::unexpected(std::move(header.error()));
  if (header->sequence == 0) return std::unexpected(F{F::InvalidValue{"branch_catalog_manifest_sequence"}});
  // Tested before the reserve below, so a damaged count cannot ask for a huge allocation.
  if (header->count > kMaxBranchCatalogEntries) return std::unexpected(F{F::InvalidLength{"branch_catalog_entry_count"}});
  BranchCatalogManifest catalog{header->database_id, header->sequence, {}};
  catalog.entries.reserve(header->count);
  // Relies on the header read having refused short input, since the subtraction would wrap for
  // fewer than 4 bytes.
  BodyReader reader(bytes.first(bytes.size() - 4));
  ByteCursor& c = reader.cursor();
  for (std::uint32_t i = 0; i < header->count; ++i) {
    BranchCatalogEntry entry;
    if (auto n = reader.need(16); !n) return std::unexpected(std::move(n.error()));
    entry.branch_id = read_branch_id(c);
    if (!catalog.entries.empty() && !(catalog.entries.back().branch_id < entry.branch_id)) {
      return std::unexpected(F{F::InvalidValue{"branch_catalog_entries_order"}});
    }
    // The header takes 36 bytes, so a first entry cut off right after its id ends at 52 and fails
    // here, naming 60 as the end it needed.
    if (auto n = reader.need(8); !n) return std::unexpected(std::move(n.error()));
    entry.generation = c.u64();
    if (entry.generation == 0) return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.generation"}});
    if (auto n = reader.need(1); !n) return std::unexpected(std::move(n.error()));
    const std::uint8_t status = c.u8();
    // Tested as a raw byte, before it becomes an enum value.
    if (status > 1) return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.status"}});
    entry.status = static_cast<BranchCatalogStatus>(status);
    if (auto n = reader.need(1); !n) return std::unexpected(std::move(n.error()));
    const std::uint8_t flags = c.u8();
    // An unknown bit, such as 8, could announce fields this reader cannot step over, so the
    // catalog is refused rather than misread.
    if (flags > 7) return std::unexpected(F{F::UnsupportedFlags{kCatalogFormat, flags}});
    if (auto n = reader.need(8); !n) return std::unexpected(std::move(n.error()));
    entry.epoch = c.u64();
    if (flags & kForkOriginFlag) {
      // One test covers both reads: 16 bytes of parent id and 8 of fork version.
      if (auto n = reader.need(24); !n) return std::unexpected(std::move(n.error()));
      BranchForkOrigin origin;
      origin.parent = read_branch_id(c);
      origin.fork_version = c.u64();
      entry.fork_origin = origin;
    }
    if (flags & kCreatedAtFlag) {
      if (auto n = reader.need(8); !n) return std::unexpected(std::move(n.error()));
      entry.created_at = c.u64();
      if (*entry.created_at == 0) return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.created_at"}});
    }
    if (flags & kDeletedAtFlag) {
      if (auto n = reader.need(8); !n) return std::unexpected(std::move(n.error()));
      entry.deleted_at = c.u64();
      if (*entry.deleted_at == 0) return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.deleted_at"}});
      if (entry.status != BranchCatalogStatus::Deleted) {
        return std::unexpected(F{F::InvalidValue{"branch_catalog_entry.deleted_at_status"}});
      }
    }
    catalog.entries.push_back(std::move(entry));
  }
  // Bytes left between the last entry and the trailer mean that the count and the body disagree.
  if (c.remaining() != 0) return std::unexpected(F{F::TrailingData{kCatalogFormat, c.remaining()}});
  return catalog;
}

std::expected<BranchCatalogManifest, ManifestServiceError> decode_branch_catalog(const ObjectName& object,
                                                                                BytesView bytes) {
  auto decoded = decode_branch_catalog_bytes(bytes);
  if (!decoded) return std::unexpected(M{M::Decode{kCatalogKind, object, std::move(decoded.error())}});
  return std::move(*decoded);
}

std::expected<std::optional<BranchCatalogManifest>, ManifestServiceError> load_branch_catalog(ObjectBackend& backend) {
  const ObjectName name = branch_catalog_object_name();
  auto bytes = read_manifest_object(backend, kCatalogKind, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The backend answered but holds no such object: a success without a catalog, distinct from a
  // read error.
  if (!*bytes) return std::nullopt;
  auto decoded = decode_branch_catalog(name, **bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(*decoded);
}

std::expected<PublishedBranchCatalog, ManifestServiceError> write_branch_catalog_object(
    ObjectBackend& backend, const BranchCatalogManifest& catalog) {
  const ObjectName name = branch_catalog_object_name();
  // The name is fixed, so each publication has to replace the previous object. The decoder passed
  // along is the one that loading uses, so the bytes are held to the same rules as on a later
  // load.
  auto published = publish_manifest_record(
      backend, kCatalogKind, name, PublishMode::Replace, [&] { return encode_branch_catalog(catalog); },
      [&](BytesView bytes) { return decode_branch_catalog(name, bytes); });
  if (!published) return std::unexpected(std::move(published.error()));
  return PublishedBranchCatalog{std::move(published->first), std::move(published->second)};
}

}  // namespace velmor::storage
