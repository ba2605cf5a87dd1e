#pragma once
// A 64-bit finalizer that spreads every input bit over the whole word: the
// last step of the hashes behind open-addressing tables and filters, where
// the low bits pick a slot and must not repeat the input's patterns.

#include <cstdint>

namespace velmor {

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace velmor
