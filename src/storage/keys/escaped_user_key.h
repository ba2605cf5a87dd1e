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

// Keys are escaped a word at a time: a word without a 0x00 byte (nearly
// every word of a text key) is counted or copied whole, and only a word that
// holds one (big-endian numbers, separators) goes byte by byte.
inline std::uint64_t load_key_word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The high bit of every byte of `w` that is 0x00 and of no other: the low
// seven bits are added per byte so no carry crosses into the next one.
inline std::uint64_t zero_byte_bits(std::uint64_t w) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  return ~(((w & kLow7) + kLow7) | w | kLow7);
}

// Whether `user_key` holds a 0x00 byte, so that escaping changes it: asked
// of every key of a bulk write before its keys are made, on keys mostly a
// word or two long, so worked out inline a word at a time (the last word
// and, below eight bytes, the two halves overlapping) instead of counted.
inline bool user_key_holds_zero_byte(BytesView user_key) {
  const std::uint8_t* at = user_key.data();
  const std::size_t size = user_key.size();
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (zero_byte_bits(load_key_word(at + i)) != 0) return true;
    }
    return zero_byte_bits(load_key_word(at + size - 8)) != 0;
  }
  if (size >= 4) {
    std::uint32_t front, back;
    std::memcpy(&front, at, 4);
    std::memcpy(&back, at + size - 4, 4);
    return zero_byte_bits(std::uint64_t{front} | std::uint64_t{back} << 32) != 0;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (at[i] == 0) return true;
  }
  return false;
}

}  // namespace velmor::storage
