#pragma once
// InternalKey names one version of a physical key: the encoded PhysicalKey
// followed by the bitwise NOT of the commit version, 8 bytes big-endian, so
// that the versions of one key lie together with the newest first. It is
// carried as its encoded bytes; ordering and equality are byte comparisons.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/storage_format_error.h"
#include "storage/keys/physical_key.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// The shortest structurally possible internal key: 16 + 0 + 1 + 1 + 0 + 2 + 8.
inline constexpr std::size_t kMinInternalKeyLen = 28;

using InternalKey = Bytes;

struct InternalKeyParts {
  PhysicalKey key;
  std::uint64_t commit_version = 0;
};

InternalKey encode_internal_key(const PhysicalKey& key, std::uint64_t commit_version);
// Appends the 8-byte inverted version suffix.
void append_version_suffix(Bytes& buffer, std::uint64_t commit_version);

// Splits internal-key bytes into their parts without the canonical check.
std::expected<InternalKeyParts, StorageFormatError> decode_internal_key_parts(BytesView bytes);
// The same, and the parts must re-encode to exactly the input bytes
// (InvalidValue "internal_key" otherwise).
std::expected<InternalKeyParts, StorageFormatError> decode_internal_key(BytesView bytes);

// The key without its last 8 bytes; empty for a key of 8 bytes or fewer.
BytesView internal_key_physical_part(BytesView key);
// The commit version held in the last 8 bytes (key at least 8 bytes long).
std::uint64_t internal_key_commit_version(BytesView key);

// Whether `physical` lies outside the physical keys of a table whose
// smallest and largest internal keys are `first` and `last`. A range that is
// absent or too short to be one answers false: the table is asked anyway.
// The last key is compared first, since keys written in order fall above it.
bool physical_key_outside_range(BytesView physical, const std::optional<Bytes>& first,
                                const std::optional<Bytes>& last);

}  // namespace velmor::storage
