/*
 * Computes CRC-32 by the routine that suits the input's length and the processor, and joins two
 * checksums through zlib.
 */
#include "storage/base/byte_io.h"

#include <zlib.h>

#include "storage/base/crc32_fold.h"

namespace velmor::storage {

std::uint32_t crc32_update(std::uint32_t crc, BytesView bytes) {
  // Decided once: the answer cannot change while the process runs.
  static const bool folding = crc32_folding_supported();
  static const bool wide = crc32_wide_folding_supported();
  // Short inputs skip folding whatever the processor supports; for longer ones the wide form is
  // preferred, then the plain folded one, then the portable one.
  if (bytes.size() < kCrc32BytewiseBelow) return crc32_bytewise(crc, bytes);
  if (wide) return crc32_folded_wide(crc, bytes);
  return folding ? crc32_folded(crc, bytes) : crc32_portable(crc, bytes);
}

std::uint32_t crc32_of(BytesView bytes) { return crc32_update(0, bytes); }

std::uint32_t crc32_concat(std::uint32_t crc_first, std::uint32_t crc_second, std::uint64_t second_len) {
  // A narrower offset would truncate second_len in the cast below and give a wrong checksum.
  static_assert(sizeof(z_off_t) == 8, "object lengths need a 64-bit offset");
  return static_cast<std::uint32_t>(::crc32_combine(crc_first, crc_second, static_cast<z_off_t>(second_len)));
}

}  // namespace velmor::storage
