#include "storage/format/byte_io.h"

#include "storage/format/crc32_fold.h"

namespace velmor::storage {

std::uint32_t crc32_update(std::uint32_t crc, BytesView bytes) {
  // Decided once: the answer cannot change while the process runs.
  static const bool folding = crc32_folding_supported();
  return folding ? crc32_folded(crc, bytes) : crc32_portable(crc, bytes);
}

std::uint32_t crc32_of(BytesView bytes) { return crc32_update(0, bytes); }

}  // namespace velmor::storage
