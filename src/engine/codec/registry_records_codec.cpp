/*
 * Encodes and decodes five small control rows, each a control payload opened for its family and
 * followed by a u16 version. The storage-space and capability registries carry a fixed body after
 * the version, which the decoder compares byte for byte; the other three end at the version and
 * share one reader. Errors from the payload helpers are passed on unchanged, while a version or
 * body this code does not support becomes a failed_precondition error.
 */
#include "engine/codec/registry_records_codec.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "engine/codec/control_payload.h"
#include "engine/persistence/engine_storage_space.h"

namespace velmor::engine {

namespace {

// The storage spaces that hold control rows, in the registry's order.
constexpr std::array<std::uint8_t, 4> kControlSpaceIds = {
    storage_space_id(EngineStorageSpace::BranchCatalogRows),
    storage_space_id(EngineStorageSpace::BranchControlRows),
    storage_space_id(EngineStorageSpace::RegistryRows),
    storage_space_id(EngineStorageSpace::IdentityRows),
};
// These ids are written into the registry row and compared on reading, so their values and order
// are part of the stored format. Renumbering the enumeration stops the build here, before it could
// make existing rows unreadable. The ids are not contiguous: 0x33 is not in the list.
static_assert(kControlSpaceIds == std::array<std::uint8_t, 4>{0x30, 0x31, 0x32, 0x34});

// Stored as the two bytes of the text, with neither a length nor a terminator.
constexpr std::string_view kCapabilities = "kv";

// The four-iterator form of std::equal also compares lengths. A rest of 0x30 0x31 0x32 against the
// four expected ids is therefore false, as is one with an extra byte at the end, and neither range
// is read past its end.
bool rest_equals(storage::BytesView rest, std::span<const std::uint8_t> expected) {
  return std::equal(rest.begin(), rest.end(), expected.begin(), expected.end());
}

storage::Bytes versioned_payload(std::string_view family, std::uint16_t version) {
  storage::Bytes out = begin_control_payload(family);
  put_control_u16(out, version);
  return out;
}

// A payload of one u16 version and nothing else. The end is checked before
// the version, so a damaged row reads as damage, not as an unknown version.
std::expected<std::uint16_t, EngineError> read_version_only(storage::BytesView value, std::string_view family,
                                                            std::string_view version_label,
                                                            std::string_view payload_label, std::string_view code,
                                                            std::string_view message) {
  auto reader = open_control_payload(value, family);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto version = read_control_u16(*reader, version_label);
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto end = finish_control_payload(*reader, payload_label); !end) return std::unexpected(std::move(end.error()));
  // Past this check the version can only be kLayoutVersion, so a successful result carries no
  // other value.
  if (*version != kLayoutVersion) return std::unexpected(EngineError::new_error(code, std::string(message)));
  return *version;
}

}  // namespace

storage::Bytes encode_storage_space_registry() {
  storage::Bytes out = versioned_payload(kStorageRegistryFamily, 1);
  out.insert(out.end(), kControlSpaceIds.begin(), kControlSpaceIds.end());
  return out;
}

std::expected<void, EngineError> decode_storage_space_registry(storage::BytesView value) {
  auto reader = open_control_payload(value, kStorageRegistryFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto version = read_control_u16(*reader, "storage registry version");
  if (!version) return std::unexpected(std::move(version.error()));
  // Version and body are judged together and give the same error. take_rest() hands over what
  // follows the version, so surplus bytes show up as a mismatch and no separate end check is
  // needed. The match is exact: adding a storage space to the list makes rows written with the old
  // list fail here.
  if (*version != 1 || !rest_equals(reader->take_rest(), kControlSpaceIds)) {
    return std::unexpected(EngineError::new_error("failed_precondition.engine.storage_registry",
                                                  "storage-space registry is not supported"));
  }
  return {};
}

// The version is written as given, without a check; decode_database_identity refuses the row
// unless it equals kLayoutVersion.
storage::Bytes encode_database_identity(std::uint16_t layout_version) {
  return versioned_payload(kIdentityFamily, layout_version);
}

std::expected<std::uint16_t, EngineError> decode_database_identity(storage::BytesView value) {
  return read_version_only(value, kIdentityFamily, "database identity layout version", "database identity",
                           "failed_precondition.engine.layout_version",
                           "database identity layout version is not supported");
}

// The version written here is a literal 1, while the decoder compares with kLayoutVersion, so the
// row reads back only while that constant is 1.
storage::Bytes encode_migration_registry() { return versioned_payload(kMigrationsFamily, 1); }

std::expected<void, EngineError> decode_migration_registry(storage::BytesView value) {
  auto version = read_version_only(value, kMigrationsFamily, "migration registry version", "migration registry",
                                   "failed_precondition.engine.migration_registry",
                                   "migration registry is not supported");
  // The version itself is dropped, since success already means it matched.
  if (!version) return std::unexpected(std::move(version.error()));
  return {};
}

storage::Bytes encode_capability_registry() {
  storage::Bytes out = versioned_payload(kCapabilitiesFamily, 1);
  out.insert(out.end(), kCapabilities.begin(), kCapabilities.end());
  return out;
}

std::expected<void, EngineError> decode_capability_registry(storage::BytesView value) {
  auto reader = open_control_payload(value, kCapabilitiesFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto version = read_control_u16(*reader, "capability registry version");
  if (!version) return std::unexpected(std::move(version.error()));
  // The body is compared as unsigned bytes, so the text is viewed as such without a copy; it
  // refers to a string literal and stays valid throughout.
  const auto* kv = reinterpret_cast<const std::uint8_t*>(kCapabilities.data());
  // The capability text must be the whole rest of the row: an empty rest, or `kv` followed by
  // anything more, is refused just like another version.
  if (*version != 1 || !rest_equals(reader->take_rest(), std::span<const std::uint8_t>(kv, kCapabilities.size()))) {
    return std::unexpected(EngineError::new_error("failed_precondition.engine.capability_registry",
                                                  "capability registry does not advertise KV support"));
  }
  return {};
}

storage::Bytes encode_local_instance_identity(std::uint16_t layout_version) {
  return versioned_payload(kLocalInstanceFamily, layout_version);
}

// Shares its unsupported-version code with decode_database_identity, so only the message tells
// which of the two rows was refused.
std::expected<std::uint16_t, EngineError> decode_local_instance_identity(storage::BytesView value) {
  return read_version_only(value, kLocalInstanceFamily, "local instance identity layout version",
                           "local instance identity", "failed_precondition.engine.layout_version",
                           "local instance identity layout version is not supported");
}

}  // namespace velmor::engine
