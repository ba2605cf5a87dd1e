#pragma once
// The frame the branch catalog and the pending releases share: a 36-byte
// header ("magic" | u32 version 1 | database_id | u64 sequence | u32 count)
// and a CRC-32 trailer over every byte before it.

#include <cstdint>
#include <expected>

#include "storage/errors/storage_format_error.h"
#include "storage/base/static_text.h"
#include "storage/base/bytes.h"
#include "storage/ids/database_id.h"

namespace velmor::storage {

inline constexpr std::size_t kSequencedManifestHeaderBytes = 36;
inline constexpr std::uint32_t kSequencedManifestVersion = 1;

struct SequencedManifestHeader {
  DatabaseId database_id{};
  std::uint64_t sequence = 0;
  std::uint32_t count = 0;
};

void put_sequenced_manifest_header(Bytes& out, const char (&magic)[5], const SequencedManifestHeader& header);

// Checks length (40 at least), magic, version and CRC in that order and reads
// the header; the body lies between offset 36 and the trailer.
std::expected<SequencedManifestHeader, StorageFormatError> read_sequenced_manifest_header(BytesView bytes,
                                                                                         const char (&magic)[5],
                                                                                         StaticText format);

}  // namespace velmor::storage
