/*
 * Writes and reads the 36 bytes of magic, version, database id, sequence and count that open a
 * sequenced manifest, with the reader also verifying the checksum that ends the whole record.
 */
#include "storage/manifest/manifest_header.h"

#include <cstring>

#include "storage/format/newer_format.h"
#include "storage/base/byte_io.h"

namespace velmor::storage {

// Adds no checksum: the caller has to append it after the body, because the reader looks for it in
// the last four bytes.
void put_sequenced_manifest_header(Bytes& out, const char (&magic)[5], const SequencedManifestHeader& header) {
  // The array has five chars because a string literal ends in a zero, which is not written.
  put_bytes(out, BytesView(reinterpret_cast<const std::uint8_t*>(magic), 4));
  put_u32_le(out, kSequencedManifestVersion);
  put_bytes(out, header.database_id);
  put_u64_le(out, header.sequence);
  put_u32_le(out, header.count);
}

std::expected<SequencedManifestHeader, StorageFormatError> read_sequenced_manifest_header(BytesView bytes,
                                                                                         const char (&magic)[5],
                                                                                         StaticText format) {
  using F = StorageFormatError;
  const std::uint64_t n = bytes.size();
  // The extra 4 bytes are the trailing checksum, which has to be there before the read at n - 4.
  if (n < kSequencedManifestHeaderBytes + 4) {
    return std::unexpected(F{F::InsufficientBytes{format, kSequencedManifestHeaderBytes + 4, n}});
  }
  if (std::memcmp(bytes.data(), magic, 4) != 0) return std::unexpected(F{F::InvalidMagic{format}});
  const std::uint32_t version = get_u32_le(bytes.data() + 4);
  if (version == 0) return std::unexpected(F{F::PreV1Format{format, version}});
  if (version != kSequencedManifestVersion) {
    return std::unexpected(newer_format_or_damage(bytes, format, format, version, kSequencedManifestVersion));
  }
  const std::uint32_t stored = get_u32_le(bytes.data() + n - 4);
  const std::uint32_t computed = crc32_of(bytes.first(n - 4));
  if (stored != computed) return std::unexpected(F{F::ChecksumMismatch{format, stored, computed}});
  SequencedManifestHeader header;
  std::memcpy(header.database_id.data(), bytes.data() + 8, header.database_id.size());
  header.sequence = get_u64_le(bytes.data() + 24);
  // Returned as stored; it is not compared with the length of bytes here.
  header.count = get_u32_le(bytes.data() + 32);
  return header;
}

}  // namespace velmor::storage
