/*
 * Encodes a bounded prefix as hex and adds the full length only when bytes were left out.
 */
#include "storage/base/bytes_preview.h"

#include <algorithm>

#include "storage/base/hex_text.h"

namespace velmor::storage {

std::string format_bytes_preview(BytesView bytes) {
  constexpr std::size_t kShown = 16;
  std::string out;
  const std::size_t shown = std::min(bytes.size(), kShown);
  // Two digits per byte; the 20 covers the suffix's 11 fixed characters and a nine-digit count.
  out.reserve(shown * 2 + 20);
  for (std::size_t i = 0; i < shown; ++i) append_hex_fixed(out, bytes[i], 2);
  if (bytes.size() > kShown) {
    out += "...(";
    out += std::to_string(bytes.size());
    out += " bytes)";
  }
  return out;
}

}  // namespace velmor::storage
