/*
 * Picks nibbles by shifting, highest first.
 */
#include "storage/base/hex_text.h"

namespace velmor::storage {

void append_hex_fixed(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // At most 16 digits: a 17th would shift by 64, which is undefined.
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(value >> (4 * i)) & 0xf];
}

}  // namespace velmor::storage
