/*
 * Recomputes the CRC-32 over all but the last four bytes and picks one of two errors by comparing
 * it with the stored trailer; there is no success result.
 */
#include "storage/format/newer_format.h"

#include "storage/base/byte_io.h"

namespace velmor::storage {

StorageFormatError newer_format_or_damage(BytesView object, StaticText version_format, StaticText checksum_format,
                                          std::uint32_t version, std::uint32_t max_supported) {
  using F = StorageFormatError;
  const std::size_t n = object.size();
  // Both offsets need n >= 4, since n is unsigned and would wrap.
  const std::uint32_t stored = get_u32_le(object.data() + n - 4);
  const std::uint32_t computed = crc32_of(object.first(n - 4));
  if (stored != computed) return F{F::ChecksumMismatch{checksum_format, stored, computed}};
  return F{F::FutureFormat{version_format, version, max_supported}};
}

}  // namespace velmor::storage
