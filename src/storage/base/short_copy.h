#pragma once
// Copies of short byte strings (key suffixes, user keys: mostly a word or
// two long) as fixed-size stores that overlap where the length is not
// theirs, instead of a call to copy a length known only at run time.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "storage/base/bytes.h"

namespace velmor::storage {

// `bytes` copied to `out`; returns the end of the copy.
[[gnu::always_inline]] inline std::uint8_t* copy_short_bytes(BytesView bytes, std::uint8_t* out) {
  const std::size_t n = bytes.size();
  const std::uint8_t* in = bytes.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(out + i, in + i, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  }
  return out + n;
}

}  // namespace velmor::storage
