/*
 * Builds internal keys from a physical key and a commit version, and takes them apart again.
 * Encoding writes the physical key, then the suffix. Decoding relies on that fixed 8-byte tail to
 * find the split, and the range test strips it to compare physical keys alone.
 */
#include "storage/keys/internal_key.h"

#include "storage/keys/byte_order.h"

namespace velmor::storage {

// Inverting makes larger versions sort first: version 1 ends in byte FE and version 2 in FD, so 2
// precedes 1.
void append_version_suffix(Bytes& buffer, std::uint64_t commit_version) { append_u64_be(buffer, ~commit_version); }

InternalKey encode_internal_key(const PhysicalKey& key, std::uint64_t commit_version) {
  InternalKey out;
  // Exactly: a user key's 0x00 bytes are written as two, and a short
  // reserve would move the whole key again to append the version.
  out.reserve(encoded_physical_key_size(key) + 8);
  write_physical_key(key, out);
  append_version_suffix(out, commit_version);
  return out;
}

std::expected<InternalKeyParts, StorageFormatError> decode_internal_key_parts(BytesView bytes) {
  // Checked first, so that size() - 8 below cannot wrap.
  if (bytes.size() < kMinInternalKeyLen) {
    return std::unexpected(StorageFormatError::InsufficientBytes{"internal_key", kMinInternalKeyLen, bytes.size()});
  }
  // The user key's terminator must end right before the suffix; bytes left between them fail as
  // TrailingData.
  auto key = decode_physical_key(bytes.first(bytes.size() - 8));
  if (!key) return std::unexpected(key.error());
  return InternalKeyParts{std::move(*key), ~read_u64_be(bytes.data() + bytes.size() - 8)};
}

std::expected<InternalKeyParts, StorageFormatError> decode_internal_key(BytesView bytes) {
  auto parts = decode_internal_key_parts(bytes);
  if (!parts) return parts;
  if (!bytes_equal(encode_internal_key(parts->key, parts->commit_version), bytes)) {
    return std::unexpected(StorageFormatError::InvalidValue{"internal_key"});
  }
  return parts;
}

BytesView internal_key_physical_part(BytesView key) {
  return key.size() <= 8 ? BytesView() : key.first(key.size() - 8);
}

std::uint64_t internal_key_commit_version(BytesView key) { return ~read_u64_be(key.data() + key.size() - 8); }

bool physical_key_outside_range(BytesView physical, const std::optional<Bytes>& first,
                                const std::optional<Bytes>& last) {
  if (!first || !last || first->size() < kMinInternalKeyLen || last->size() < kMinInternalKeyLen) return false;
  // The bounds lose their versions here, so a key equal to either one counts as inside.
  return compare_bytes(physical, internal_key_physical_part(*last)) > 0 ||
         compare_bytes(physical, internal_key_physical_part(*first)) < 0;
}

}  // namespace velmor::storage
