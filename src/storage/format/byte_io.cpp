#include "storage/format/byte_io.h"

#include <zlib.h>

namespace velmor::storage {

std::uint32_t crc32_update(std::uint32_t crc, BytesView bytes) {
  uLong c = crc;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const uInt chunk = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    c = ::crc32(c, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32_of(BytesView bytes) { return crc32_update(0, bytes); }

}  // namespace velmor::storage
