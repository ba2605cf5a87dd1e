#pragma once
// A user key escaped as in the physical key encoding (each 0x00 written
// 0x00 0x01), written straight into memory the caller has sized: for a
// writer that makes many keys in one buffer of its own (a bulk commit),
// with nothing allocated or zeroed per key.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "storage/base/bytes.h"

namespace velmor::storage {

// Writes `user_key` escaped at `out`, which has room for it
// (escaped_user_key_size(user_key) bytes). Returns the end of what was
// written. The key is read once, its 0x00 bytes not counted first: a
// group's keys were counted once already when it was sized, and an event's
// keys all hold some.
std::uint8_t* write_escaped_user_key_uncounted(BytesView user_key, std::uint8_t* out);

// Whether `user_key` holds a 0x00 byte, so that escaping changes it: asked
// of every key of a bulk write before its keys are made, on keys mostly a
// word or two long, so worked out inline a word at a time (the last word
// and, below eight bytes, the two halves overlapping) instead of counted.
inline bool user_key_holds_zero_byte(BytesView user_key) {
  const std::uint8_t* at = user_key.data();
  const std::size_t size = user_key.size();
  // Nonzero exactly when some byte of `w` is 0x00.
  const auto zero_in = [](std::uint64_t w) { return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0; };
  if (size >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      std::memcpy(&w, at + i, 8);
      if (zero_in(w)) return true;
    }
    std::memcpy(&w, at + size - 8, 8);
    return zero_in(w);
  }
  if (size >= 4) {
    std::uint32_t front, back;
    std::memcpy(&front, at, 4);
    std::memcpy(&back, at + size - 4, 4);
    return zero_in(std::uint64_t{front} | std::uint64_t{back} << 32);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (at[i] == 0) return true;
  }
  return false;
}

}  // namespace velmor::storage
