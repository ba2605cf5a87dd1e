#pragma once
// Equality of short byte runs (a member name, a key's head, a piece of a
// known layout) compared inline a word at a time, where a call to memcmp
// costs more than the few bytes it compares. Nothing past either run is
// read, so it serves at the end of a buffer as well as inside one.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmor {

namespace same_bytes_detail {

template <typename Word>
[[gnu::always_inline]] inline bool same_word(const unsigned char* a, const unsigned char* b) {
  Word x;
  Word y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}

}  // namespace same_bytes_detail

// Whether the `size` bytes at `a` and at `b` are the same.
[[gnu::always_inline]] inline bool same_bytes(const void* a, const void* b, std::size_t size) {
  using same_bytes_detail::same_word;
  auto x = static_cast<const unsigned char*>(a);
  auto y = static_cast<const unsigned char*>(b);
  if (size >= 8) {
    for (; size > 8; x += 8, y += 8, size -= 8) {
      if (!same_word<std::uint64_t>(x, y)) return false;
    }
    // The last word overlaps the one before it, if any.
    return same_word<std::uint64_t>(x + size - 8, y + size - 8);
  }
  // Four bytes and four more, overlapping: no byte at a time.
  if (size >= 4) return same_word<std::uint32_t>(x, y) && same_word<std::uint32_t>(x + size - 4, y + size - 4);
  for (; size > 0; ++x, ++y, --size) {
    if (*x != *y) return false;
  }
  return true;
}

}  // namespace velmor
